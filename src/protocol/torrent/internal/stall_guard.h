// A peer connection that moves nothing gives way. The library keeps a connection as long as
// messages flow, and waits a minute for a request to time out; a peer that unchoked us, holds
// pieces we want and has our requests, yet sends (next to) nothing, then holds the task for that
// long. Over uTP it is often the transport, not the peer: another implementation's uTP was seen
// to crawl at bytes per second against the library's while its TCP sent at full speed. So after
// `after` with less than a block received in that state, the connection is closed; a uTP one is
// marked for TCP first, so the library's next attempt at that peer goes over TCP, and the freed
// slot lets it try the other peers meanwhile. Before that, a stall with only a download's last
// few blocks outstanding asks the same peer for them again: a peer that dropped a request is
// asked again at once, where a new connection would wait for the peer's next unchoke.
#pragma once

#include <libtorrent/extensions.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace dovrik::torrent {

// Told of every connection that gave way (its peer, and whether it was uTP), on the library's
// network thread: it must not block.
using OnGiveWay = std::function<void(const libtorrent::tcp::endpoint& peer, bool utp)>;

// The extension for lt::session::add_extension.
std::shared_ptr<libtorrent::torrent_plugin> NewStallGuardPlugin(const libtorrent::torrent_handle& h,
                                                                std::chrono::milliseconds after,
                                                                OnGiveWay on_give_way);

}  // namespace dovrik::torrent
