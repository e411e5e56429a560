// The "importer" feature's setup, for the daemon's feature registry: the import and export routes
// over the engine (duplicates looked up in the task store), and the service "importer.parse" that
// turns a link file into add requests (automation's watched folders use it). Holds nothing to
// close.
#pragma once

#include "feature/registry.h"

namespace dovrik::importer {

inline constexpr int kFeatureOrder = 12;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::importer
