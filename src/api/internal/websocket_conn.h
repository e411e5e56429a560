// A server-side WebSocket connection taken over from the HTTP layer after the upgrade request of a
// route. The library behind it (Boost.Beast) stays in websocket_conn.cc.
//
// Thread-safety: one thread may read, one may write, and any may Ping, Close or CloseNow at the
// same time; each operation blocks its caller until it ends. Every bounded operation takes a
// context: when the context ends first the connection is cut (CloseNow) and the operation fails,
// which also ends every other operation in progress.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal/exchange.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::api {

struct WebSocketMessage {
  bool text = false;
  std::string data;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // The subprotocol selected in the handshake; empty when none was.
  virtual std::string_view Subprotocol() const = 0;
  // Sends each message as one text message, in order: each within limit, and within grace once
  // parent has ended (whichever comes first); past that the connection is cut and the write
  // fails. The bound lives on the connection's own timer, so a write costs no context of its own;
  // a batch costs one hand-over to the I/O thread.
  virtual core::Result<void> WriteTexts(const core::Context& parent,
                                        std::span<const std::string> messages,
                                        core::Duration limit, core::Duration grace) = 0;
  // Sends a ping and waits until its pong arrives; a read must be in progress for the pong to be
  // seen.
  virtual core::Result<void> Ping(const core::Context& ctx) = 0;
  // The next data message; control frames are answered inside. Fails when the peer closes, a
  // message exceeds the read limit, or the connection breaks.
  virtual core::Result<WebSocketMessage> Read(const core::Context& ctx) = 0;
  // The close handshake: sends a close frame with code and reason and waits for the peer's.
  virtual core::Result<void> Close(const core::Context& ctx, int code, std::string_view reason) = 0;
  // Closes the socket at once, without a handshake; harmless when already closed.
  virtual void CloseNow() = 0;
};

struct WebSocketAcceptOptions {
  // Offered subprotocols are matched against these without regard to case; the first match is
  // selected, none when nothing matches.
  std::vector<std::string> subprotocols;
  // Each message read may be at most this long.
  size_t read_limit = 64 * 1024;
};

// Completes the upgrade of request: on success the connection has been taken from the HTTP layer,
// which sends nothing more on it. A request that is no valid upgrade is answered by the WebSocket
// layer (the connection is taken as well) and the error tells why.
[[nodiscard]] core::Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(
    ServerRequest& request, const WebSocketAcceptOptions& options);

}  // namespace dovrik::api
