// The "media" feature's setup, for the daemon's feature registry: the media service over the data
// folder, whose tool locator replaces the daemon's own in the shared Env (so the engine and every
// later feature find the tools it installs); its downloader; the capabilities "ytdlp" and "ffmpeg",
// asked anew at each engine information request; the service "media.convert"; the component
// routes. The closer closes the service. Fails only when the service cannot be built.
#pragma once

#include "feature/registry.h"

namespace dovrik::media {

inline constexpr int kFeatureOrder = 14;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::media
