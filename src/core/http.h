// HTTP messages and the client that follows redirects, shared by the network layer (which makes the
// transports, over libcurl) and every protocol that speaks HTTP (downloads, probes, DoH checks,
// updates). A transport makes one exchange; HTTPClient follows redirects hop by hop through its
// policy, so the policy decides which headers each hop carries. Response bodies are pulled
// (Read(buffer)), so callers apply their bandwidth limiter and stall timers per piece.
//
// Thread-safety: HTTPClient and transports may be used by many threads at once; one request or
// response belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/url.h"

namespace dovrik::core {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case, the
// rest lower case. Names holding a space or a byte outside visible ASCII are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether c may appear in an HTTP token (a header name, a method, an auth scheme): a letter, a
// digit or one of ! # $ % & ' * + - . ^ _ ` | ~.
bool IsTokenChar(char c);
// Whether name is a header name: a non-empty token.
bool ValidHeaderName(std::string_view name);
// Whether value may be sent as a header value: no control byte but the tab (no NUL, CR, LF or DEL).
// Bytes of 0x80 and above pass (obsolete text, UTF-8 in practice).
bool ValidHeaderValue(std::string_view value);

// Header fields by canonical name, several values per name in the order they were added.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  const Map& map() const { return fields_; }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

 private:
  Map fields_;
};

// One request. The context ends the exchange (connect, headers, body reads) when it ends.
struct HTTPRequest {
  std::string method = "GET";
  URL url;
  Header header;
  std::string body;  // sent as is; empty: no body
  Context ctx = Context::Background();
  // The caller's own value, carried unchanged to every redirected request of the chain.
  std::shared_ptr<void> tag;

  // The value of the Host line: url.host.
  std::string Host() const { return url.host; }
};

// A response body, read piece by piece.
class HTTPBody {
 public:
  virtual ~HTTPBody() = default;
  // Up to buf.size() bytes; 0 once the body has ended completely. Fails when the body cannot be
  // read to its announced or framed end: a cut connection, a missing last chunk, a TLS stream cut
  // without close-notify, the request's context ending (its error is returned).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Stops the exchange; a connection whose body was not read to its end is not reused. Idempotent;
  // the destructor closes too.
  virtual void Close() = 0;
};

struct HTTPResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Header header;
  int64_t content_length = -1;  // -1: unknown
  std::unique_ptr<HTTPBody> body;  // never null in a response handed out
  HTTPRequest request;             // the request this answers (the last hop of a redirect chain)

  // Reads the whole body, failing past limit bytes; the body is closed afterwards.
  Result<std::string> ReadAll(size_t limit);
};

// One exchange with a server: no redirect is followed.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual Result<HTTPResponse> RoundTrip(const HTTPRequest& request) = 0;
  virtual void CloseIdleConnections() = 0;
};

// Returned by a redirect policy to hand the redirect response itself back to the caller.
extern const Error ErrUseLastResponse;  // "use last response"

// Called before a redirect is followed with the next request, which already carries the headers of
// the request before it, and the requests of the chain so far, the first first. It may change the
// next request; a failure stops the chain (ErrUseLastResponse: the redirect response is the result;
// any other error fails the request with exactly that error).
using RedirectPolicy =
    std::function<Result<void>(HTTPRequest& next, std::span<const HTTPRequest> via)>;

// The policy used when a client has none: ten redirects are followed, the eleventh refused with
// "stopped after 10 redirects".
Result<void> DefaultRedirectPolicy(HTTPRequest& next, std::span<const HTTPRequest> via);

// An HTTP client: a transport, an overall time limit, a redirect policy. Cheap to copy; copies share
// the transport and its connection pool.
class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<HTTPTransport> transport, Duration timeout = Duration{0},
                      RedirectPolicy policy = nullptr);

  // Sends the request and follows redirects (301, 302, 303, 307, 308 with a Location). 301 and 302
  // after POST, and 303 after anything but HEAD, continue as GET without body; 307 and 308 keep
  // the method and body. Each hop carries the previous hop's headers, with a Referer naming the
  // previous URL unless that would go from https to http. A redirect without Location, or one the
  // policy hands back, is the result. With a time limit, it covers the headers and the body.
  Result<HTTPResponse> Do(HTTPRequest request) const;

  const std::shared_ptr<HTTPTransport>& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }
  const RedirectPolicy& policy() const { return policy_; }

  HTTPClient WithTimeout(Duration timeout) const;
  HTTPClient WithPolicy(RedirectPolicy policy) const;

  void CloseIdleConnections() const;

 private:
  std::shared_ptr<HTTPTransport> transport_;
  Duration timeout_;
  RedirectPolicy policy_;
};

}  // namespace dovrik::core
