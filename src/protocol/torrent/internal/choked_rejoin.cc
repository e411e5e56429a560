/*
 * Attaches a small state machine to each BitTorrent connection of a torrent: the choke callbacks
 * note why the peer choked, and the library's tick decides whether to drop the connection.
 */
#include "protocol/torrent/internal/choked_rejoin.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection_handle.hpp>

#include <utility>

namespace dovrik::torrent {

namespace {

namespace lt = libtorrent;

// Ticks (one a second) such a peer may go on choking the connection once it is asked again.
constexpr int kGraceTicks = 2;

class ChokedRejoinPeer final : public lt::peer_plugin {
 public:
  explicit ChokedRejoinPeer(lt::peer_connection_handle pc) : pc_(std::move(pc)) {}

  lt::string_view type() const override { return "dovrik_choked_rejoin"; }

  // Interest is read at the moment of the choke, since it may change later. Returning false lets
  // the library handle the message as usual.
  bool on_choke() override {
    if (!pc_.is_interesting()) choked_for_no_interest_ = true;
    return false;
  }

  bool on_unchoke() override {
    choked_for_no_interest_ = false;
    waited_ = 0;
    return false;
  }

  void tick() override {
    if (done_ || !choked_for_no_interest_ || pc_.is_disconnecting()) return;
    // The wait must be unbroken: losing interest or being unchoked starts it again.
    if (!pc_.is_interesting() || !pc_.has_peer_choked()) {
      waited_ = 0;
      return;
    }
    // The first qualifying tick brings the count to 1 and returns; the second reaches 2 and
    // disconnects.
    if (++waited_ < kGraceTicks) return;
    done_ = true;
    pc_.disconnect(lt::errors::timed_out_no_interest, lt::operation_t::bittorrent);
  }

 private:
  lt::peer_connection_handle pc_;
  bool choked_for_no_interest_ = false;
  int waited_ = 0;
  bool done_ = false;
};

class ChokedRejoinTorrent final : public lt::torrent_plugin {
 public:
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    // Web seed connections get no plugin.
    if (pc.type() != lt::connection_type::bittorrent) return nullptr;
    return std::make_shared<ChokedRejoinPeer>(pc);
  }
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> NewChokedRejoinPlugin(const lt::torrent_handle&,
                                                           lt::client_data_t) {
  return std::make_shared<ChokedRejoinTorrent>();
}

}  // namespace dovrik::torrent
