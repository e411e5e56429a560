// The features built into this executable. main registers them with the process registry before
// the command line runs, so that `dovrik daemon` sets them up in their order; each feature's setup
// lives in its own package.
#pragma once

#include "feature/registry.h"

namespace dovrik::daemon {

void RegisterBuiltinFeatures(feature::FeatureRegistry& registry);

}  // namespace dovrik::daemon
