/*
 * Registers one new Downloader through the hooks, as a shared pointer, and leaves the context,
 * dependencies and handle untouched.
 */
#include "protocol/ftpdl/feature.h"

#include <memory>

#include "protocol/ftpdl/downloader.h"

namespace dovrik::ftpdl {

core::Result<void> SetupFeature(const core::Context&, feature::Deps&, feature::Hooks& hooks,
                                feature::FeatureHandle&) {
  hooks.RegisterDownloader(std::make_shared<Downloader>());
  return {};
}

}  // namespace dovrik::ftpdl
