#include "protocol/torrent/internal/keep_alive.h"

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

#include <optional>

namespace dovrik::torrent {

namespace {

namespace lt = libtorrent;
using KeepAliveClock = std::chrono::steady_clock;

// A keep-alive is a message of length zero.
constexpr char kKeepAlive[4] = {0, 0, 0, 0};
// Blocks of one read arrive within microseconds of each other: one message per read is enough.
constexpr auto kBatchGap = std::chrono::milliseconds(1);

class KeepAlivePeer final : public lt::peer_plugin {
 public:
  KeepAlivePeer(lt::peer_connection_handle pc, std::chrono::seconds idle)
      : pc_(std::move(pc)), idle_(idle) {}

  lt::string_view type() const override { return "dovrik_keep_alive"; }

  bool on_piece(const lt::peer_request&, lt::span<char const>) override {
    if (!utp_) {
      // Asked here, not when the connection is made: the library's peer information of a
      // connection that has no metadata yet cannot be read.
      lt::peer_info info;
      pc_.get_peer_info(info);
      utp_ = (info.flags & lt::peer_info::utp_socket) != 0;
    }
    if (*utp_) Send(kBatchGap);
    return false;
  }

  void tick() override { Send(idle_); }

 private:
  void Send(KeepAliveClock::duration after) {
    auto now = KeepAliveClock::now();
    if (now - last_ < after) return;
    if (pc_.is_connecting() || pc_.is_disconnecting() || pc_.in_handshake()) return;
    last_ = now;
    pc_.send_buffer(kKeepAlive, sizeof kKeepAlive);
  }

  lt::peer_connection_handle pc_;
  std::optional<bool> utp_;
  const std::chrono::seconds idle_;
  KeepAliveClock::time_point last_ = KeepAliveClock::now();
};

class KeepAliveTorrent final : public lt::torrent_plugin {
 public:
  explicit KeepAliveTorrent(std::chrono::seconds idle) : idle_(idle) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    if (pc.type() != lt::connection_type::bittorrent) return nullptr;
    return std::make_shared<KeepAlivePeer>(pc, idle_);
  }

 private:
  const std::chrono::seconds idle_;
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> NewKeepAlivePlugin(const lt::torrent_handle&,
                                                        std::chrono::seconds idle) {
  return std::make_shared<KeepAliveTorrent>(idle);
}

}  // namespace dovrik::torrent
