#include "protocol/s3/feature.h"

#include "protocol/s3/downloader.h"

namespace dovrik::s3 {

void SetupFeature(std::shared_ptr<core::Downloader> http,
                  const std::function<void(std::shared_ptr<core::Downloader>)>& register_fn) {
  register_fn(std::make_shared<Downloader>(Options{.http = std::move(http)}));
}

}  // namespace dovrik::s3
