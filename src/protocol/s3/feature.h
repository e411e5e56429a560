// The "s3" feature's setup, for the daemon's feature registry: one S3 downloader around the
// daemon's own HTTP downloader, handed to the engine's downloader registration. It cannot fail
// and keeps nothing to close.
#pragma once

#include <functional>
#include <memory>

#include "core/contracts.h"

namespace dovrik::s3 {

inline constexpr int kFeatureOrder = 20;

// Builds the downloader with http (the daemon's HTTP downloader) and passes it to register_fn
// (the engine's RegisterDownloader).
void SetupFeature(std::shared_ptr<core::Downloader> http,
                  const std::function<void(std::shared_ptr<core::Downloader>)>& register_fn);

}  // namespace dovrik::s3
