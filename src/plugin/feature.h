// The "plugin" feature's setup, for the daemon's feature registry: the plugin host over the
// daemon's settings (watched for changes), registered with the engine as the preparer and finalizer
// "plugins", one downloader per protocol plugin, the allower of the schemes enabled plugins were
// granted, and the capability "plugins". Its module is the plugin routes behind a router that
// registers the downloaders again after every route that may change them; its closer closes the
// host.
#pragma once

#include <string_view>
#include <vector>

#include "feature/registry.h"
#include "plugin/internal/host.h"

namespace dovrik::plugin {

inline constexpr int kFeatureOrder = 16;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

// Whether an enabled plugin of list was granted "protocol:<scheme>" (scheme compared lower-cased).
bool PluginScheme(const std::vector<PluginInfo>& list, std::string_view scheme);

}  // namespace dovrik::plugin
