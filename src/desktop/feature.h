// The desktop feature, registered as "osint", for the daemon's feature registry. Its setup: the
// desktop integration (registrations, browser state, the follower of general.startOnLogin on a
// thread of its own) as the feature's API module, and the desktop notifier over the engine's
// events. The closer stops the follower (it cancels its context, ends the settings subscription
// and joins it), then closes the notifier. It cannot fail.
#pragma once

#include "feature/registry.h"

namespace dovrik::desktop {

inline constexpr int kFeatureOrder = 70;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

// Its provide: Open, Reveal and Power as the desktop's actions of deps (open_path, reveal_path,
// power).
void ProvideActions(feature::Deps& deps);

}  // namespace dovrik::desktop
