// The "assistant" feature's setup, for the daemon's feature registry: the assistant service over
// the engine, the settings, the credential store and the network's HTTP client factory. The
// service is the feature's API module and its closer. Fails only when the service cannot be built.
#pragma once

#include "feature/registry.h"

namespace dovrik::assistant {

inline constexpr int kFeatureOrder = 40;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::assistant
