// The "organize" feature's setup, for the daemon's feature registry: the organize service over the
// settings, the task store, the engine and the per-user folders, with scanners built from the
// antivirus settings and the daemon's tool locator, and the automation rules (the service
// "automation.rules") as its preview preparer when automation provides them (logged once when
// not). It plugs the organize preparer into the engine, starts the service's maintenance and closes
// it at shutdown. Fails when the service cannot be built or started.
#pragma once

#include "feature/registry.h"

namespace dovrik::organize {

inline constexpr int kFeatureOrder = 30;

core::Error SetupFeature(const core::Context& ctx, feature::Deps& deps, feature::Hooks& hooks,
                         feature::FeatureHandle& handle);

}  // namespace dovrik::organize
