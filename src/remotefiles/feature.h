// The "sftp" feature's setup, for the daemon's feature registry: the SFTP downloader, and the
// remote-files routes over it and over a second FTP downloader (with TLS sessions of its own) used
// only for listings. It lives here, where FTP and SFTP meet, because protocols never include each
// other. It cannot fail and keeps nothing to close.
#pragma once

#include "feature/registry.h"

namespace dovrik::remotefiles {

inline constexpr int kFeatureOrder = 10;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

}  // namespace dovrik::remotefiles
