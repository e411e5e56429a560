// Peers that choked this client because it wanted nothing of them. A magnet's torrent runs wanting
// nothing while its metadata comes and its payload's place is decided, and the library tells
// every peer so: it sends "not interested" once the metadata is in. rTorrent, which had unchoked
// the connection, chokes it then, and when the torrent says "interested" again a moment later it
// unchokes it only at its next choking round, up to half a minute on (a 32 MiB magnet took
// 29.6 s from rTorrent against 0.3 s for its .torrent), while a connection that is interested
// from its start is unchoked at once. This session extension closes, once, a connection whose
// peer choked it while it was not interested and still chokes it a second or two after it asked
// again; the library dials the peer again within a second or two, interested from the start.
// Peers that never unchoked it (Transmission rechokes every ten seconds, and refuses a peer that
// comes back too soon) are left alone.
#pragma once

#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <memory>

namespace dovrik::torrent {

// The extension for lt::session::add_extension.
std::shared_ptr<libtorrent::torrent_plugin> NewChokedRejoinPlugin(const libtorrent::torrent_handle& h,
                                                                   libtorrent::client_data_t);

}  // namespace dovrik::torrent
