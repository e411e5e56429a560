// One request and its answer as the server's handler chain sees them: the request view and writer
// of apiutil, plus what only the chain needs (the target, the connection's port, the body limit,
// the access record, the recorded status). The HTTP layer (internal/beast_request.h and
// beast_response.h) implements both; everything above it knows only these interfaces. Both belong
// to the one thread that serves the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/http.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::api {

// A TLS connection lent for a protocol upgrade (internal/lent_tls.h; only the Beast files see it).
struct LentTLS;

class ServerRequest : public apiutil::Request {
 public:
  // The request target as sent (path and query).
  virtual std::string_view Target() const = 0;
  // The declared Content-Length, if any.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // The local port of the connection that carried the request; 0 when unknown.
  virtual int LocalPort() const = 0;
  // The connection's ends as "host:port" ("[v6]:port"); empty when unknown.
  virtual std::string PeerAddress() const { return {}; }
  virtual std::string LocalAddress() const { return {}; }
  // The stream context of the listener that accepted the connection (event streams end with it);
  // none when the listener has no context of its own.
  virtual std::optional<core::Context> ListenerStreams() const { return std::nullopt; }
  // Sets BodyLimit; reading past it also closes the connection after the answer.
  virtual void SetBodyLimit(uint64_t limit) = 0;
  // Reading the rest of the body fails once at has passed; an error when that cannot be set.
  [[nodiscard]] virtual core::Result<void> SetBodyDeadline(std::chrono::steady_clock::time_point at) {
    (void)at;
    return core::Fail(core::Error::New("the connection has no read deadline"));
  }
  virtual void SetAccess(apiutil::Access access) = 0;
  virtual void SetPathValues(std::map<std::string, std::string, std::less<>> values) = 0;

  // The connection that carried the request, handed over for a protocol upgrade: its socket (now
  // owned by the caller) and the bytes read past the request's header. The HTTP layer then sends
  // nothing more on it, ignores the response writer and ends the connection's loop when the
  // handler returns. A TLS connection keeps its session with the HTTP layer: it is lent (tls set,
  // fd -1) until the handler returns, and whoever borrows it must be done with it by then.
  struct TakenConnection {
    int fd = -1;
    LentTLS* tls = nullptr;
    std::string buffered;
  };
  virtual core::Result<TakenConnection> TakeConnection() = 0;
};

class ServerResponse : public apiutil::ResponseWriter {
 public:
  // The value set for the header so far, empty when none.
  virtual std::string HeaderValue(std::string_view name) const = 0;
  // Whether the status has been sent.
  virtual bool Sent() const = 0;
  // The first status of 200 or more (or 101) sent; 200 when none was.
  virtual int Status() const = 0;
  // Body bytes accepted so far.
  virtual uint64_t BytesWritten() const = 0;
  // The connection is closed once the answer is out.
  virtual void CloseAfter() = 0;
  // Runs fn on the connection's thread once the answer was written to the connection (or the write
  // failed); fn must not block. One callback per answer; a second replaces the first.
  virtual void AfterSent(std::function<void()> fn) = 0;
  // A JSON answer held whole (not streamed) of kMinGzipBody bytes or more is then sent gzip
  // compressed when accepted, and says that it varies with Accept-Encoding either way.
  virtual void OfferGzip(bool accepted) { (void)accepted; }
};

// Below this many bytes an answer costs more to compress than it saves.
inline constexpr size_t kMinGzipBody = 1024;

// The gzip stream (RFC 1952) of data; nothing when zlib fails.
std::optional<std::string> GzipText(std::string_view data);

}  // namespace dovrik::api
