#include "protocol/webdav/feature.h"

#include "protocol/webdav/downloader.h"

namespace dovrik::webdav {

void SetupFeature(std::shared_ptr<core::Downloader> http,
                  const std::function<void(std::shared_ptr<core::Downloader>)>& register_fn) {
  register_fn(std::make_shared<Downloader>(Options{.http = std::move(http)}));
}

}  // namespace dovrik::webdav
