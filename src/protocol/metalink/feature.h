// The "metalink" feature's setup, for the daemon's feature registry: the Metalink preparer in the
// engine, over the shared Env and the engine's task operations; the closer closes the preparer. It
// cannot fail.
#pragma once

#include "feature/registry.h"

namespace dovrik::metalink {

inline constexpr int kFeatureOrder = 25;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::metalink
