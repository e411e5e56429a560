// The "ftp" feature's setup, for the daemon's feature registry: the FTP downloader, with a TLS
// session cache of its own. It cannot fail and keeps nothing to close.
#pragma once

#include "feature/registry.h"

namespace dovrik::ftpdl {

inline constexpr int kFeatureOrder = 10;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::ftpdl
