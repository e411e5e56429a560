// The HTTP/1.1 server under the API: one TCP listener whose connections wait on one I/O thread and
// whose requests run on a bounded pool of worker threads, the handler chain called once per
// request with a ServerRequest and ServerResponse. Its library (Boost.Beast) stays in
// internal/beast_*.h and http_*.cc; this header names none of it.
//
// A connection reads a request's header within the header time-out (a TLS handshake within the
// same bound, at most 64 unfinished at once), then a worker calls the chain, and sends the answer
// (buffered; Content-Length set from the body unless the chain set one for a HEAD answer), or, for
// a streamed answer, sends each chunk as the producer writes it, every write bounded by the idle
// time-out. Between requests a connection waits at most the idle time-out. A body has no time-out
// unless body_deadline or the request (ServerRequest::SetBodyDeadline) sets one; writing a
// buffered answer has none. A handler may take the
// connection over for a protocol upgrade (ServerRequest::TakeConnection): the worker is then the
// handler's until it returns, and Shutdown waits for it like for any busy connection. A closed
// connection gives its descriptor back at once.
// Serve, Shutdown and Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/internal/exchange.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace dovrik::api {

// A loaded certificate and key with the listener's TLS rules: TLS 1.2 or newer, ALPN offering
// only "http/1.1".
struct TLSContext;
[[nodiscard]] core::Result<std::shared_ptr<TLSContext>> LoadTLSContext(
    const std::string& cert_file, const std::string& key_file);

struct ListenerOptions {
  std::function<void(ServerRequest&, ServerResponse&)> handler;
  // Parent of every request's context.
  core::Context base = core::Context::Background();
  core::Logger log;  // the library's own complaints, at debug level
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};
  uint32_t max_header_bytes = 256 * 1024;
  // Set: every connection starts with a TLS handshake, bounded by header_timeout. A connection
  // taken over is then lent, not given (ServerRequest::TakenConnection).
  std::shared_ptr<TLSContext> tls;
  // What ServerRequest::ListenerStreams gives every request.
  std::optional<core::Context> streams;
  // Above 0: at most this many connections are open at once. A further client pushes out the
  // connection that has waited longest without a request being served; when every one is being
  // served, it waits in the kernel's backlog until one closes.
  size_t max_conns = 0;
  // A body of at most 64 KiB declared with its length is read before the request goes to a
  // worker (the connection counts as waiting meanwhile). When body_deadline gives a time for the
  // request's method and path, the body must have arrived by then from the end of its head;
  // null or none: no bound.
  std::function<std::optional<std::chrono::milliseconds>(std::string_view method,
                                                         std::string_view path)>
      body_deadline;
  // Threads that run the handler; a request waits for a free one.
  size_t max_workers = 96;
};

// Returned by Serve after Shutdown or Close.
extern const core::Error ErrServerClosed;

class HTTPListener {
 public:
  // Binds host:port (port 0: a free one) and starts listening; serving starts with Serve.
  [[nodiscard]] static core::Result<std::unique_ptr<HTTPListener>> Listen(const std::string& host,
                                                                          int port,
                                                                          ListenerOptions options);
  virtual ~HTTPListener() = default;

  virtual int Port() const = 0;
  // Accepts and serves until Shutdown or Close; then ErrServerClosed, or the accept failure.
  virtual core::Result<void> Serve() = 0;
  // Stops accepting, closes idle connections and waits until the busy ones have answered; when ctx
  // ends first, gives its error (the connections stay; call Close).
  [[nodiscard]] virtual core::Result<void> Shutdown(const core::Context& ctx) = 0;
  // Stops accepting and closes every connection at once; waits for their threads.
  virtual void Close() = 0;
};

}  // namespace dovrik::api
