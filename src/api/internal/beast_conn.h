// One connection of the listener: its phases on the I/O thread and its requests on workers.
#pragma once

#include "api/internal/beast_io.h"
#include "api/internal/http_listener.h"
#include "api/internal/lent_tls.h"

namespace dovrik::api::beastio {

// Unfinished TLS handshakes at once; a further one pushes out the oldest.
constexpr size_t kMaxHandshakes = 64;
// A declared body up to this size is read on the I/O thread before a worker takes the request.
constexpr uint64_t kPreReadBytes = 64 * 1024;

class BeastListener;

// Where a connection stands. Only the I/O thread reads or changes it.
enum class Phase {
  kHandshake,  // TLS handshake
  kWaiting,    // between requests, or reading a request's head or small body
  kBusy,       // a worker serves a request
  kClosed,     // the socket is closed
};

// What a worker leaves of a connection once a request was served.
enum class After { kKeepAlive, kClose, kLinger, kTaken };

// One connection: its waiting phases run asynchronously on the listener's I/O thread, each
// request on a worker thread. Owned by the operations and the job in progress: it ends, and gives
// its socket back, when the last of them is done.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(BeastListener& owner, tcp::socket socket, uint64_t serial);
  ~Conn();

  uint64_t serial() const { return serial_; }
  Phase phase() const { return phase_; }
  // I/O thread: the next request, or the handshake first.
  void Start();
  // I/O thread: closes the socket at once; pending operations end with operation_aborted.
  void CloseSocket();
  // I/O thread: no further request; the socket closes now unless a request is being served.
  void Retire() {
    closing_ = true;
    if (phase_ != Phase::kBusy) CloseSocket();
  }

 private:
  const ListenerOptions& options() const;
  template <class Stream>
  Stream& Layer();
  void ReadHead();
  void ParseHead();
  void PreReadBody();
  void Dispatch();
  // On a worker: serves the request whose head the parser holds.
  template <class Stream>
  After Serve(Stream& stream);
  // I/O thread: after a request.
  void Continue(After after);
  // I/O thread: answers a request that the parser refused, then lingers.
  void Refuse(http::status status, const char* text);
  // I/O thread: stops sending and discards what the client still sends, for a bounded time and
  // amount, so that closing does not reset the connection before the client read the answer.
  void Linger();
  void Drain(size_t drained);

  BeastListener& owner_;
  const uint64_t serial_;
  beast::tcp_stream stream_;
  std::optional<TLSStream> tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> refusal_;
  std::array<char, 16 * 1024> sink_{};
  Phase phase_ = Phase::kWaiting;
  bool first_ = true;
  bool closing_ = false;
  bool pre_reading_ = false;  // the small body's bound is set
  int local_port_ = 0;
  std::string local_text_, peer_text_;
};

}  // namespace dovrik::api::beastio
