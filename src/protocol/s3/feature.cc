/*
 * Wraps the HTTP downloader from deps in an S3 downloader and registers it; no step here returns
 * an error.
 */
#include "protocol/s3/feature.h"

#include <memory>

#include "protocol/s3/internal/downloader.h"

namespace dovrik::s3 {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle&) {
  hooks.RegisterDownloader(std::make_shared<Downloader>(Options{.http = deps.http}));
  return {};
}

}  // namespace dovrik::s3
