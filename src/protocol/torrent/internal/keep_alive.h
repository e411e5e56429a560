// Keep-alive messages that this client sends itself, on every BitTorrent peer connection. The
// library sends one only after half its peer timeout without a message (a minute), and a shorter
// timeout would also make it drop peers that stay quiet a few seconds; so the timeout stays and a
// session extension sends the messages:
// - after `idle` without one, on every connection;
// - on a uTP connection, after every batch of blocks received. The library's uTP tells the sender
//   how much room the receiving side has only in the packets it sends; when the receiving side
//   read a full buffer at once (as it does under a download limit, once the limit lets it) and
//   then had nothing to send, the sender kept waiting for room that was already there until the
//   next message went out: a minute with the library's own keep-alive. The short message carries
//   the news that the room is free again.
#pragma once

#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <chrono>
#include <memory>

namespace dovrik::torrent {

// The extension for lt::session::add_extension.
std::shared_ptr<libtorrent::torrent_plugin> NewKeepAlivePlugin(const libtorrent::torrent_handle& h,
                                                                std::chrono::seconds idle);

}  // namespace dovrik::torrent
