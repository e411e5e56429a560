// The features built into this executable. main registers them with the process registry before
// the command line runs, so that `dovrik daemon` sets them up in their order.
#pragma once

#include "daemon/features.h"

namespace dovrik::daemon {

// Orders of the features among the others (lower sets up earlier).
inline constexpr int kFTPFeatureOrder = 10;
inline constexpr int kSFTPFeatureOrder = 10;
inline constexpr int kTorrentFeatureOrder = 10;
inline constexpr int kMediaFeatureOrder = 14;
inline constexpr int kMetalinkFeatureOrder = 25;

void RegisterBuiltinFeatures(FeatureRegistry& registry);

// The ftp feature: the FTP downloader, with a TLS session cache of its own.
core::Error SetupFTP(const core::Context& ctx, Deps& deps, Hooks& hooks, FeatureHandle& handle);
// The sftp feature: the SFTP downloader, and the remote-files routes over it and over a second FTP
// downloader (its own TLS sessions) used only for listings.
core::Error SetupSFTP(const core::Context& ctx, Deps& deps, Hooks& hooks, FeatureHandle& handle);
// The torrent feature: the torrent service in the data folder's "torrents", its downloader, and a
// task that forgets the torrent state of removed tasks; the closer stops that task, then the
// service.
core::Error SetupTorrent(const core::Context& ctx, Deps& deps, Hooks& hooks, FeatureHandle& handle);
// The media feature: the media service over the data folder, whose tool locator replaces the
// daemon's own; the capabilities "ytdlp" and "ffmpeg" (asked anew each time), the named service
// "media.convert", the component routes; the closer closes the service.
core::Error SetupMedia(const core::Context& ctx, Deps& deps, Hooks& hooks, FeatureHandle& handle);
// The metalink feature: the Metalink preparer in the engine, closed with the feature.
core::Error SetupMetalink(const core::Context& ctx, Deps& deps, Hooks& hooks,
                          FeatureHandle& handle);

}  // namespace dovrik::daemon
