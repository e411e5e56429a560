// A scriptable HTTP/HTTPS server on loopback for tests of the HTTP client and the downloaders.
// Include as "support/http_test_server.h" (the test program links dovrik_testsupport, which adds
// tests/ to the include path). The server is a Python 3 child process (http_test_server.py beside
// this file) in a process group of its own; it is controlled over a pipe, never over the network,
// so control calls neither show up in the request log nor count as connections. When the object
// goes (or the test process dies) the child goes too.
//
// A test author's guide:
//
//   auto server = testsupport::HTTPTestServer::Start();        // 127.0.0.1, port 0, plain HTTP
//   ASSERT_TRUE(server) << server.error().Message();
//   auto& srv = **server;
//   srv.SetRoute({{"path", "/big"}, {"generate", {{"seed", 7}, {"size", 64 << 20}}},
//                 {"etag", "\"v1\""}});
//   ... download srv.Url("/big") ...
//   EXPECT_EQ(*testsupport::FileSHA256(out), testsupport::GeneratedSHA256(7, 0, 64 << 20));
//   auto log = srv.Log("/big");   // every request: connection, method, headers, Range, status...
//
// HTTPS: Start({.tls = true}) makes a CA and a certificate for 127.0.0.1, 127.0.0.2, ::1 and
// localhost; trust CAFile() as a custom CA. {.tls = true, .cert = {.expired = true}} serves an
// expired certificate. A second host for cross-host redirects: Start({.host = "127.0.0.2"}).
//
// Route fields (a JSON object, written as a RouteValue or an nlohmann::json; unknown fields are
// refused, so a typo fails the test):
//   path             exact path matched (the query is ignored); with "prefix": true, a prefix
//   status           default 200 (302 with "redirect"); "reason" overrides the reason phrase
//   body | body_b64 | generate {seed, size} | file "<path on disk>"   the representation;
//                    none: a short "status N" text (empty for 1xx/204/304/3xx)
//   content_type     default application/octet-stream
//   headers          {"Name": "value"} or [["Name", "value"], ...] (repeats allowed), sent last,
//                    as UTF-8; headers_b64 (same forms, values base64) sends exact bytes (a
//                    Latin-1 or invalid UTF-8 file name)
//   etag, last_modified, content_disposition, retry_after, redirect (Location)   common headers
//   repr_digest      ["sha-256", "sha-512"]: Repr-Digest of the whole representation
//   content_md5      true: Content-MD5 of the whole representation
//   ranges           default true: single ranges answered 206 + Content-Range, unsatisfiable ones
//                    416 with "bytes */N"; multi-range requests get the whole body (200);
//                    false: Range ignored, no Accept-Ranges
//   range_shift N    a single range is answered N bytes later (or earlier, N < 0) than asked,
//                    with a Content-Range that says so: a server that misplaces ranges
//   if_range         default true: If-Range honoured (a strong ETag compared strongly, else the
//                    exact Last-Modified date; a mismatch sends the whole body, 200); false: a
//                    server that ignores If-Range and serves the range anyway
//   next_after, next after next_after requests on this route (every request it answered, HEAD
//                    and 401 included), the fields of "next" replace the route's (chains nest):
//                    content changing mid-download, 403/410 expiry
//   truncate_after N send N body bytes of a longer declared length, then close cleanly
//   truncate_half    true: send half the body bytes of every answer (of more than one byte),
//                    then close cleanly
//   reset_after N    send N body bytes, then close with a TCP reset
//   stall_after N, stall_seconds S   send N bytes, then pause S seconds (default 3600; ends when
//                    the client closes)
//   delay S          wait S seconds before the response head
//   chunked          Transfer-Encoding: chunked in pieces of chunk_size (default 65536);
//                    omit_last_chunk: true closes without the final zero chunk
//   no_length        no Content-Length: the body ends when the connection closes
//   close            Connection: close after this response
//   rate             bytes per second per connection
//   max_concurrent N at most N requests of this route at once; the ones over it get over_status
//                    (default 503) with over_headers (e.g. {"Retry-After": "1"}), or a reset when
//                    over_reset is true; over_delay S waits S seconds before refusing (the
//                    accepted requests are then surely under way) and serves the request if a
//                    slot is free by then
//   head_status      the status of HEAD requests (e.g. 405); otherwise HEAD gets the GET head
//   no_close_notify  TLS: end the connection without close_notify
//   auth             {"scheme": "basic", user, password, realm, charset: true}
//                    {"scheme": "digest", user, password, realm (default "test"),
//                     algorithms: ["MD5", "SHA-256", "SHA-512-256", "MD5-sess", ...] (one
//                     challenge each, in order; default ["MD5"]), qop: "auth" (default; "" for
//                     the old form), opaque, stale_after: N (successful uses of a nonce, then
//                     stale=true), nextnonce: true (Authentication-Info nextnonce), userhash: true,
//                     charset: true, nc: "exact" (nc must be the last one + 1; default: only
//                     rising), auth_info: false (no Authentication-Info)}
//                    Replayed or falling nonce counts, unknown nonces, a wrong uri, realm or
//                    opaque all get a fresh 401 challenge.
// Connections are persistent (HTTP/1.1 keep-alive) unless the client or the route closes them.
// Unknown paths get 404. "Expect: 100-continue" is answered.
//
// Speed: generated bodies go out at a few hundred MB/s per server (the generator runs in Python);
// for hundreds of MiB write the bytes once with WriteGeneratedFile and serve them with "file",
// which plain HTTP sends with sendfile (GB/s) unless rate, stall or chunked need the bytes.
//
// Thread-safety: every method may be called from any thread; control calls are serialized.
// Control failures (a refused route, a dead server) are reported to GoogleTest as a failure of the
// current test and returned as the error, so call sites may ignore the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/generated_content.h"
#include "support/route_value.h"
#include "support/test_certs.h"

namespace dovrik::testsupport {

struct HTTPTestServerOptions {
  std::string host = "127.0.0.1";  // any 127.x.y.z, or "::1"
  int port = 0;                    // 0: a free port chosen by the system
  bool tls = false;
  CertOptions cert;  // for tls
  // tls with an existing certificate set (several servers trusting one CA file); empty: new ones.
  std::optional<TestCertificates> certificates;
  // The interpreter: a path, or a name looked up in PATH. Empty: the system's /usr/bin/python3
  // when present (wrappers earlier in PATH, such as version managers, can take a second to
  // start), else python3 from PATH.
  std::string python;
};

// One request as the server saw it. The entry appears when the request head has arrived; status
// is 0 until the response head is sent (-1 for a reset instead of an answer), bytes_sent grows as
// body bytes go out, complete turns true once the response ended (or the reset was made).
struct LoggedRequest {
  int64_t seq = 0;         // 1, 2, ... in arrival order since the start (not reset by ClearLog)
  int64_t connection = 0;  // 1, 2, ... per accepted connection: equal ids mean a reused one
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, bytes as sent
  std::string range;  // the Range header, "" when none
  int status = 0;
  int64_t bytes_sent = 0;    // body bytes
  int64_t body_length = 0;   // request body bytes read
  std::string body;          // the first 64 KiB of the request body, bytes as sent
  bool complete = false;
  std::string route;  // the path of the route that answered; "" for 404
  double time = 0;    // Unix time of arrival, seconds

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

class HTTPTestServer {
 public:
  // Starts the server and waits until it listens. Errors: "testsupport: python3 not found in
  // PATH (scripts/setup installs it)" (with the name asked for), certificate or start failures, a
  // server that did not come up.
  [[nodiscard]] static core::Result<std::unique_ptr<HTTPTestServer>> Start(
      HTTPTestServerOptions options = {});
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  bool TLS() const { return tls_; }
  // "http://127.0.0.1:PORT" or "https://..." (IPv6 hosts in brackets).
  std::string Origin() const;
  // Origin() + path; path starts with '/'.
  std::string Url(std::string_view path) const;
  // The CA that signed the server certificate (PEM); empty without TLS.
  const std::string& CAFile() const { return certs_.ca_file; }
  const TestCertificates& Certificates() const { return certs_; }

  // Sets or replaces the route of route["path"].
  core::Result<void> SetRoute(const RouteValue& route);
  // Merges fields into an existing route (changing ETag, content or status between requests).
  core::Result<void> UpdateRoute(std::string_view path, const RouteValue& fields);
  core::Result<void> RemoveRoute(std::string_view path);
  core::Result<void> ClearRoutes();

  // Every request since the start or the last ClearLog, in arrival order.
  std::vector<LoggedRequest> Log();
  // The requests whose path is path.
  std::vector<LoggedRequest> Log(std::string_view path);
  // How many requests arrived for path.
  size_t RequestCount(std::string_view path) { return Log(path).size(); }
  core::Result<void> ClearLog();
  // Waits until at least n requests for path have arrived (they may still be in progress).
  bool WaitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // TCP connections: accepted since the start (with or without a request; a failed TLS handshake
  // counts) and open now.
  struct Connections {
    int64_t accepted = 0;
    int64_t open = 0;
  };
  Connections ConnectionStats();

  // Stops the server now (the destructor does it otherwise).
  void Stop();

 private:
  HTTPTestServer() = default;
  // Sends one command and returns its reply (without "ok").
  core::Result<nlohmann::json> Call(const nlohmann::json& command);
  // A failed reply as a test failure (with its message) and as the error returned.
  core::Result<void> Report(const core::Result<nlohmann::json>& reply);

  // Set at construction.
  std::string host_;
  int port_ = 0;
  bool tls_ = false;
  TestCertificates certs_;
  std::unique_ptr<platform::ScopedTempDir> dir_;

  std::mutex mu_;  // guards child_ (one control exchange at a time)
  std::optional<ChildProcess> child_;
};

// The path of http_test_server.py in the source tree.
std::string HTTPTestServerScript();

}  // namespace dovrik::testsupport
