// The features built into this executable. main registers them with the process registry before
// the command line runs, so that `dovrik daemon` sets them up in their order.
#pragma once

#include "daemon/features.h"

namespace dovrik::daemon {

// Order of the metalink feature among the others (lower sets up earlier).
inline constexpr int kMetalinkFeatureOrder = 25;

void RegisterBuiltinFeatures(FeatureRegistry& registry);

// The metalink feature: the Metalink preparer in the engine, closed with the feature.
core::Error SetupMetalink(const core::Context& ctx, Deps& deps, Hooks& hooks,
                          FeatureHandle& handle);

}  // namespace dovrik::daemon
