// The "torrent" feature's setup, for the daemon's feature registry: the torrent service in the
// data folder's "torrents", started under the run context; its downloader; and a thread, owned by
// the feature, that forgets the torrent state of removed tasks (those removed while the daemon was
// down at each subscription, the others by their removal event). The closer stops and joins that
// thread, then closes the service. Fails only when the service cannot be built.
#pragma once

#include "feature/registry.h"

namespace dovrik::torrent {

inline constexpr int kFeatureOrder = 10;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::torrent
