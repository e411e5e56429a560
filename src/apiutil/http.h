// The small HTTP surface that route handlers see: a request view, a response writer, and the two
// interfaces through which a feature module mounts its routes on the API server.
//
// The API server implements Request, ResponseWriter and Router over its HTTP library; handlers and
// the answer helpers of this package know only these interfaces, so they build and test without it
// (apiutil/testing/http_testing.h has in-memory forms for tests). A request and its writer belong
// to the one thread that runs the handler; Router registration happens before the server starts
// serving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::apiutil {

// Who is calling, as the server determined it after authentication.
struct Access {
  bool remote = false;  // the request came over the remote listener
  std::string client;   // the caller's client name ("cli", "web", "extension", "remote", ...)
  std::string session;  // the remote session that authenticated the request; empty otherwise
  std::string peer;     // the connection's far end, "host:port" ("[v6]:port"); empty when unknown
  std::string local;    // the connection's own end, same form
};

// Reading a body past its request's BodyLimit fails with this ("request body too large");
// WriteError answers it 413.
extern const core::Error ErrBodyTooLarge;

// A request body, read front to back.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes into buffer; 0 at the end of the body. Blocks until at least
  // one byte, the end or a failure (a body above the server's limit, a cancelled request).
  virtual core::Result<size_t> Read(std::span<char> buffer) = 0;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;
  // The path as sent, without the query.
  virtual std::string_view Path() const = 0;
  // Every value given for the query parameter, decoded, in the order sent; empty when absent.
  virtual std::vector<std::string> QueryValues(std::string_view name) const = 0;
  // The path segment the route pattern names {name}; empty when the pattern has none.
  virtual std::string PathValue(std::string_view name) const = 0;
  // The first value of the header (names compare without case), empty when absent. A header sent
  // more than once is not joined into one value: HeaderValues gives each, in the order sent.
  virtual std::string_view Header(std::string_view name) const = 0;
  virtual std::vector<std::string> HeaderValues(std::string_view name) const = 0;
  // The body as sent (no decoding of its content), or null when the request has none. It gives at
  // most BodyLimit() bytes: reading further fails with ErrBodyTooLarge.
  virtual BodyReader* Body() = 0;
  virtual uint64_t BodyLimit() const = 0;
  // Ends when the caller goes away or the server shuts down.
  virtual core::Context Context() const = 0;
  // Who is calling; the zero Access on public routes before authentication.
  virtual const Access& Caller() const = 0;
};

// Who is calling, or the zero Access (not remote, no client, no session).
inline const Access& AccessFrom(const Request& request) { return request.Caller(); }

// Where the producer of a streamed answer writes its body.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Sends data as one chunk (empty data sends nothing) and returns once the connection took it, so
  // a producer never runs ahead of a slow client. Fails when the client went away or read nothing
  // for the server's idle time-out: the producer should then stop and return the error.
  [[nodiscard]] virtual core::Result<void> Write(std::string_view data) = 0;
};

// Makes the body of a streamed answer, on the handler's thread; an error ends the answer broken.
using Producer = std::function<core::Result<void>(ChunkWriter&)>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header of the answer, replacing any value of the same name (names compare without case).
  // Has no effect once the status was sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status and the headers; later calls have no effect.
  virtual void WriteHeader(int status) = 0;
  // Writes part of the body, sending status 200 first when no status was sent. The server holds
  // the whole body until the handler returns: large or slow bodies go through Stream.
  virtual core::Result<void> Write(std::string_view data) = 0;
  // Answers with status, the headers set so far and a body that producer makes and the server
  // sends as it comes, in chunks (Transfer-Encoding: chunked), holding one chunk at a time. Nothing
  // is sent before the producer's first Write. Gives the producer's error, or the connection's.
  // When the producer fails before its first Write, nothing was sent: the handler may still answer
  // (WriteError). A later failure cuts the connection without the last chunk, so the client sees
  // a broken answer, never a short one that looks whole. A HEAD request gets the status and
  // headers; its producer does not run. Once per answer, instead of WriteHeader and Write.
  [[nodiscard]] virtual core::Result<void> Stream(int status, const Producer& producer) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Implemented by the API server.
class Router {
 public:
  virtual ~Router() = default;
  // Serves the route on the local listener and on the remote listener. pattern is a path whose
  // segments may be {name} (read with Request::PathValue).
  virtual void Handle(std::string_view method, std::string_view pattern, Handler handler) = 0;
  // Serves the route on the local listener only; the remote listener refuses it.
  virtual void HandleLocal(std::string_view method, std::string_view pattern, Handler handler) = 0;
  // As Handle, for a route whose body names folders of this machine: its handler refuses, for a
  // remote caller, every such folder outside the download folders (CheckRemoteDir of
  // remote_guard.h) before it changes anything. The API server refuses a route that its
  // description says takes a folder from the body unless it comes this way or through HandleLocal.
  virtual void HandleCheckingFolders(std::string_view method, std::string_view pattern,
                                     Handler handler) {
    Handle(method, pattern, std::move(handler));
  }
};

// Implemented by each feature module that offers routes.
class Module {
 public:
  virtual ~Module() = default;
  virtual void RegisterRoutes(Router& router) = 0;
};

}  // namespace dovrik::apiutil
