/*
 * Registers one shared Downloader whose only option set here is the http one from deps; success is
 * the sole result.
 */
#include "protocol/webdav/feature.h"

#include <memory>

#include "protocol/webdav/downloader.h"

namespace dovrik::webdav {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle&) {
  hooks.RegisterDownloader(std::make_shared<Downloader>(Options{.http = deps.http}));
  return {};
}

}  // namespace dovrik::webdav
