// The "webdav" feature's setup, for the daemon's feature registry: one WebDAV downloader around the
// daemon's own HTTP downloader. It cannot fail and keeps nothing to close.
#pragma once

#include "feature/registry.h"

namespace dovrik::webdav {

inline constexpr int kFeatureOrder = 20;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::webdav
