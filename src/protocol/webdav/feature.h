// The "webdav" feature's setup, for the daemon's feature registry: one WebDAV downloader around
// the daemon's own HTTP downloader, with no durations of its own, handed to the engine's
// downloader registration. It cannot fail and keeps nothing to close.
#pragma once

#include <functional>
#include <memory>

#include "core/contracts.h"

namespace dovrik::webdav {

inline constexpr int kFeatureOrder = 20;

void SetupFeature(std::shared_ptr<core::Downloader> http,
                  const std::function<void(std::shared_ptr<core::Downloader>)>& register_fn);

}  // namespace dovrik::webdav
