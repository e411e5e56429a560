// The "updater" feature's setup, for the daemon's feature registry: the updater built from the
// trusted key of the build, the settings, the network client factory, the daemon's folders and
// version, started on the daemon's context. An update found by an automatic check is announced on
// the engine's event bus as a notification. The closer closes the updater. A key that does not
// parse fails this feature only.
#pragma once

#include <functional>
#include <string_view>

#include "feature/registry.h"
#include "updater/trusted_key.h"
#include "updater/updater.h"

namespace dovrik::updater {

inline constexpr int kFeatureOrder = 90;

// The setup with the key text given and the options adjusted before the updater is built (tests
// shorten its delays).
core::Result<void> SetupFeatureWithKey(std::string_view key,
                                       const std::function<void(Options&)>& adjust,
                                       const core::Context& ctx, feature::Deps& deps,
                                       feature::FeatureHandle& handle);

// The setup with the build's trusted key. Inline, so that only the program that registers the
// feature needs a key library linked in, not every user of the updater package.
inline core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                       feature::Hooks&, feature::FeatureHandle& handle) {
  return SetupFeatureWithKey(TrustedPublicKey(), nullptr, ctx, deps, handle);
}

}  // namespace dovrik::updater
