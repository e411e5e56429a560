#include "protocol/torrent/internal/stall_guard.h"

#include <libtorrent/bt_peer_connection.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_peer.hpp>
#include <libtorrent/aux_/socket_type.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace dovrik::torrent {

namespace {

namespace lt = libtorrent;
using StallClock = std::chrono::steady_clock;

// Less than one block in the whole wait is nothing: a crawl of bytes per second counts as a stall.
constexpr int64_t kStallBytes = 16384;
// The tail of a download: this few blocks outstanding and none of them coming for kAskAgainAfter
// means requests the peer dropped. Transmission drops those beyond its request queue without a
// word when the queue is full (at the peer's own reqq, which the library fills), and the library
// never asks a peer again for a block it timed out there; with one peer left only closing the
// connection freed the block, and Transmission unchokes a new connection only at its next
// rechoke, up to 10 s later.
constexpr size_t kTailBlocks = 8;
constexpr auto kAskAgainAfter = std::chrono::seconds(2);

// The library's own test of this is not exported.
bool IsUTP(const lt::aux::socket_type& s) {
  return boost::get<lt::aux::utp_stream>(&s) != nullptr ||
         boost::get<lt::ssl_stream<lt::aux::utp_stream>>(&s) != nullptr;
}

// The library's next attempt at the connection's peer goes over TCP; false when it already would.
bool NoMoreUTP(lt::peer_connection& conn) {
  lt::torrent_peer* tp = conn.peer_info_struct();
  // A uTP connection that once worked is tried again over uTP whatever the first flag says.
  if (!tp || (!tp->supports_utp && !tp->confirmed_supports_utp)) return false;
  tp->supports_utp = false;
  tp->confirmed_supports_utp = false;
  return true;
}

struct RequestOrder {
  bool operator()(const lt::peer_request& a, const lt::peer_request& b) const {
    return std::tie(a.piece, a.start, a.length) < std::tie(b.piece, b.start, b.length);
  }
};

class StallGuardPeer final : public lt::peer_plugin {
 public:
  StallGuardPeer(lt::peer_connection_handle pc, std::chrono::milliseconds after,
                 std::shared_ptr<const OnGiveWay> on_give_way)
      : pc_(std::move(pc)), after_(after), on_give_way_(std::move(on_give_way)) {}

  lt::string_view type() const override { return "dovrik_stall_guard"; }

  bool on_handshake(lt::span<char const>) override {
    handshaken_ = true;
    return true;
  }

  // A uTP attempt that ends before the peer's handshake is retried over TCP. The library does so
  // only when the uTP connect itself fails; a peer whose uTP lost track of us (Transmission,
  // after we paused and came back) answers the new connect and then times out every attempt.
  void on_disconnect(const lt::error_code&) override {
    if (handshaken_ || !pc_.is_outgoing()) return;
    auto conn = pc_.native_handle();
    if (!conn || !IsUTP(conn->get_socket())) return;
    if (NoMoreUTP(*conn) && *on_give_way_) (*on_give_way_)(pc_.remote(), true);
  }

  // The requests this connection has out, as the wire tells them.
  void sent_request(const lt::peer_request& r) override { outstanding_.insert(r); }
  void sent_cancel(const lt::peer_request& r) override { outstanding_.erase(r); }
  bool on_piece(const lt::peer_request& r, lt::span<char const>) override {
    outstanding_.erase(r);
    return false;
  }
  bool on_reject(const lt::peer_request& r) override {
    outstanding_.erase(r);
    return false;
  }
  bool on_choke() override {
    outstanding_.clear();
    return false;
  }

  void tick() override {
    auto now = StallClock::now();
    // The library's peer information of a connection without metadata cannot be read.
    if (pc_.is_connecting() || pc_.in_handshake() || pc_.is_disconnecting() ||
        !pc_.has_metadata()) {
      since_.reset();
      return;
    }
    lt::peer_info info;
    pc_.get_peer_info(info);
    const bool waiting =
        pc_.is_interesting() && !pc_.has_peer_choked() && info.download_queue_length > 0;
    if (!waiting || !since_ || info.total_download - base_ >= kStallBytes) {
      since_ = waiting ? std::optional(now) : std::nullopt;
      asked_again_ = false;
      base_ = info.total_download;
      return;
    }
    if (!asked_again_ && now - *since_ >= kAskAgainAfter) {
      asked_again_ = true;
      if (AskAgain()) return;
    }
    if (now - *since_ < after_) return;
    const bool utp = (info.flags & lt::peer_info::utp_socket) != 0;
    if (utp) {
      if (auto conn = pc_.native_handle()) NoMoreUTP(*conn);
    }
    since_.reset();
    if (*on_give_way_) (*on_give_way_)(pc_.remote(), utp);
    pc_.disconnect(lt::errors::timed_out_inactivity, lt::operation_t::bittorrent);
  }

 private:
  // Sends the outstanding requests again when they are a download's tail, on the network thread
  // (tick); false when they are not.
  bool AskAgain() {
    if (outstanding_.empty() || outstanding_.size() > kTailBlocks) return false;
    auto conn = pc_.native_handle();
    if (!conn) return false;
    auto& bt = static_cast<lt::bt_peer_connection&>(*conn);
    for (const lt::peer_request& r : outstanding_) bt.write_request(r);
    return true;
  }

  lt::peer_connection_handle pc_;
  const std::chrono::milliseconds after_;
  std::shared_ptr<const OnGiveWay> on_give_way_;
  std::optional<StallClock::time_point> since_;
  bool handshaken_ = false;
  bool asked_again_ = false;  // in this stall
  std::set<lt::peer_request, RequestOrder> outstanding_;
  int64_t base_ = 0;
};

class StallGuardTorrent final : public lt::torrent_plugin {
 public:
  StallGuardTorrent(std::chrono::milliseconds after, OnGiveWay on_give_way)
      : after_(after), on_give_way_(std::make_shared<const OnGiveWay>(std::move(on_give_way))) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    if (pc.type() != lt::connection_type::bittorrent) return nullptr;
    return std::make_shared<StallGuardPeer>(pc, after_, on_give_way_);
  }

 private:
  const std::chrono::milliseconds after_;
  std::shared_ptr<const OnGiveWay> on_give_way_;
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> NewStallGuardPlugin(const lt::torrent_handle&,
                                                        std::chrono::milliseconds after,
                                                        OnGiveWay on_give_way) {
  return std::make_shared<StallGuardTorrent>(after, std::move(on_give_way));
}

}  // namespace dovrik::torrent
