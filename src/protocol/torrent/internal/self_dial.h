// Dialing this client's own listener. A tracker names every peer that announced, this client
// among them (on loopback, and on the machine's own addresses when it listens there too). The
// library's far end of such a connection sees its own peer id and drops it, but the dialing end
// sees only the connection closed: the address stays a peer to try, it is dialed again every few
// seconds for as long as the torrent runs, and a torrent that has no other peer never counts as
// having none left. This extension closes an outgoing connection that reached one of the
// client's own listen ports on this machine as soon as it is made, as a failed one, so the
// library gives the address up after its few tries.
#pragma once

#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <memory>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace dovrik::torrent {

// The ports the client listens on, as the library reports them; safe from any thread.
class OwnPorts {
 public:
  void Add(int port) EXCLUDES(mu_);
  bool Has(int port) const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::vector<int> ports_ GUARDED_BY(mu_);
};

// The extension for lt::session::add_extension.
std::shared_ptr<libtorrent::torrent_plugin> NewSelfDialPlugin(std::shared_ptr<const OwnPorts> own);

}  // namespace dovrik::torrent
