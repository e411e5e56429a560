// The "automation" feature's setup, for the daemon's feature registry: the automation service over
// the engine, the settings and the task store's key-value table, with the desktop's opener (the
// platform's until the desktop integration gives its own), its power actions when it has any, the
// daemon's stop request as "quit", and the services "media.convert" and "importer.parse" when their
// features provide them (each missing one is logged once). The closer closes the service. Fails
// when the service cannot be built or started.
#pragma once

#include "feature/registry.h"

namespace dovrik::automation {

inline constexpr int kFeatureOrder = 28;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::automation
