/*
 * Closes outgoing connections that lead back to this client. NewSelfDialPlugin makes the torrent's
 * plugin, which gives each outgoing BitTorrent connection a peer plugin, and that one makes its
 * check once the connection is up. All of them share one OwnPorts object and read it at that
 * moment, so a port added after they were made still counts.
 */
#include "protocol/torrent/internal/self_dial.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection_handle.hpp>

#include <algorithm>
#include <utility>

namespace dovrik::torrent {

namespace {

namespace lt = libtorrent;

class SelfDialPeer final : public lt::peer_plugin {
 public:
  SelfDialPeer(lt::peer_connection_handle pc, std::shared_ptr<const OwnPorts> own)
      : pc_(std::move(pc)), own_(std::move(own)) {}

  lt::string_view type() const override { return "dovrik_self_dial"; }

  void on_connected() override {
    // The far end is on this machine when the system chose the same address for this end; only
    // this client listens there on its own port.
    const lt::tcp::endpoint& far = pc_.remote();
    // Both tests are needed: another machine may listen on the same port number, and another
    // program on this machine may listen on another port.
    if (!own_->Has(far.port()) || pc_.local_endpoint().address() != far.address()) return;
    pc_.disconnect(lt::errors::self_connection, lt::operation_t::connect,
                   lt::peer_connection_interface::failure);
  }

 private:
  lt::peer_connection_handle pc_;
  std::shared_ptr<const OwnPorts> own_;
};

class SelfDialTorrent final : public lt::torrent_plugin {
 public:
  explicit SelfDialTorrent(std::shared_ptr<const OwnPorts> own) : own_(std::move(own)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    // A null result attaches no plugin, so incoming connections and those of other types, such as
    // web seeds, go on unchecked.
    if (pc.type() != lt::connection_type::bittorrent || !pc.is_outgoing()) return nullptr;
    return std::make_shared<SelfDialPeer>(pc, own_);
  }

 private:
  std::shared_ptr<const OwnPorts> own_;
};

}  // namespace

void OwnPorts::Add(int port) {
  core::MutexLock lock(mu_);
  // A port reported more than once, as when several addresses listen on it, is kept once.
  if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ports_.push_back(port);
}

bool OwnPorts::Has(int port) const {
  core::MutexLock lock(mu_);
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

std::shared_ptr<lt::torrent_plugin> NewSelfDialPlugin(std::shared_ptr<const OwnPorts> own) {
  return std::make_shared<SelfDialTorrent>(std::move(own));
}

}  // namespace dovrik::torrent
