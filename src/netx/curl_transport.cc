/*
 * Carries HTTP requests over curl: each round trip takes an idle session or makes one, configures
 * it afresh, starts it and waits for the response head. The session then moves into the response
 * body, which hands it back to the pool once the answer has ended and the connection can serve
 * again; on failure it is destroyed with its connection. The pool and the shared curl state are
 * held by shared pointers, since a body may outlive its transport. For a remote caller, names and
 * sockets are also checked against this machine's own addresses before anything is sent to them.
 */
#include "netx/curl_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <deque>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "core/text.h"
#include "netx/curl_session.h"
#include "netx/diagnose.h"
#include "netx/dialer.h"
#include "netx/own_machine.h"
#include "netx/resolver.h"

namespace dovrik::netx {
namespace {

using curlx::Session;
using SessionPtr = std::unique_ptr<Session>;
using SteadyClock = std::chrono::steady_clock;

const core::Error ErrBodyClosed = core::Error::New("http: read on closed response body");

// Must run before the first curl handle is made; concurrent callers wait in call_once until it is
// done. Ignoring SIGPIPE holds for the whole process, not just for curl.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // With CURLOPT_NOSIGNAL curl leaves SIGPIPE alone, and a write to a connection the peer closed
    // would end the process; the failed write is reported as EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Idle sessions by key (scheme, host, port, proxy, protocol), the oldest first in each list.
class Pool {
 public:
  // max_idle bounds the sessions of all keys together, per_key those of one key. Zero for either
  // turns pooling off.
  Pool(size_t max_idle, size_t per_key, core::Duration timeout)
      : max_idle_(max_idle), per_key_(per_key), timeout_(timeout) {}

  // Null when no live session has this key. Expired sessions are pruned first, so none is handed
  // out, and the newest is taken, being the least likely to have been closed by the server.
  SessionPtr Take(const std::string& key) {
    std::vector<SessionPtr> dead;
    SessionPtr out;
    {
      std::lock_guard l(mu_);
      Prune(SteadyClock::now(), dead);
      auto it = idle_.find(key);
      if (it != idle_.end()) {
        out = std::move(it->second.back());
        it->second.pop_back();
        --total_;
        // No empty list may stay in the map: DropOldest calls front() on each list it finds.
        if (it->second.empty()) idle_.erase(it);
      }
    }
    return out;
  }

  // Stores a session whose exchange has ended. With per_key 2 and a list of A, B, adding C drops A
  // and leaves B, C, so the total goes 2, 1, 2. The total limit is applied afterwards, across all
  // keys.
  void Put(SessionPtr s) {
    std::vector<SessionPtr> dead;
    std::lock_guard l(mu_);
    // Read under the lock, so sessions are appended in time order; Prune and DropOldest rely on
    // the front being the oldest.
    auto now = SteadyClock::now();
    Prune(now, dead);
    if (per_key_ == 0 || max_idle_ == 0) {
      dead.push_back(std::move(s));
      return;
    }
    s->idle_since = now;
    auto& list = idle_[s->key()];
    // per_key_ is not zero here, so a full list has a front to drop.
    if (list.size() >= per_key_) {
      dead.push_back(std::move(list.front()));
      list.pop_front();
      --total_;
    }
    list.push_back(std::move(s));
    ++total_;
    while (total_ > max_idle_) DropOldest(dead);
  }

  // Closes idle sessions only. One in use belongs to its body and may still come back through Put
  // later. The swap keeps the lock short, as the connections close after it is released.
  void CloseAll() {
    std::map<std::string, std::deque<SessionPtr>> dead;
    std::lock_guard l(mu_);
    dead.swap(idle_);
    total_ = 0;
  }

 private:
  // Sessions leave through `dead`, so their connections are closed after the lock is released
  // (the vector is destroyed after the lock guard of the caller).
  void Prune(SteadyClock::time_point now, std::vector<SessionPtr>& dead) {
    // Stops in each list at the first session still fresh, since those behind it are younger. An
    // idle time equal to the timeout already counts as expired, so a timeout of zero lets nothing
    // be reused.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front()->idle_since >= timeout_) {
        dead.push_back(std::move(list.front()));
        list.pop_front();
        --total_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  // Needs at least one idle session; Put calls it only while total_ exceeds max_idle_, which
  // guarantees that. Comparing the fronts is enough, because each is the oldest of its key.
  void DropOldest(std::vector<SessionPtr>& dead) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (oldest == idle_.end() || it->second.front()->idle_since < oldest->second.front()->idle_since) {
        oldest = it;
      }
    }
    dead.push_back(std::move(oldest->second.front()));
    oldest->second.pop_front();
    --total_;
    if (oldest->second.empty()) idle_.erase(oldest);
  }

  const size_t max_idle_, per_key_;
  const core::Duration timeout_;
  std::mutex mu_;  // guards idle_ and total_
  std::map<std::string, std::deque<SessionPtr>> idle_;
  size_t total_ = 0;
};

// Owns the session while the body is open. Once s_ is null, err_ or ended_ tells why: a failed or
// closed body repeats its error, while a body read to its end keeps returning 0, even after Close.
class CurlBody final : public core::HTTPBody {
 public:
  CurlBody(SessionPtr s, std::shared_ptr<Pool> pool) : s_(std::move(s)), pool_(std::move(pool)) {}
  ~CurlBody() override { Close(); }

  core::Result<size_t> Read(std::span<char> buf) override {
    if (!s_) {
      if (err_) return core::Fail(err_);
      return ended_ ? core::Result<size_t>(0) : core::Fail(ErrBodyClosed);
    }
    auto n = s_->Read(buf);
    if (!n) {
      err_ = n.error();
      // A session that failed is destroyed, never pooled, as its connection is in an unknown
      // state.
      s_.reset();
      return n;
    }
    // Zero bytes mean the end only if there was room for some; an empty buffer gives 0 at any
    // point.
    if (*n == 0 && !buf.empty()) {
      ended_ = true;
      // Moved to a local first, so that s_ is null whatever Finish says. When it says false, the
      // local destroys the session on leaving the block.
      SessionPtr s = std::move(s_);
      if (s->Finish()) pool_->Put(std::move(s));
    }
    return n;
  }

  // Does nothing after the end or an error, so the first outcome stands. Otherwise the session is
  // kept only if the answer turns out to be complete already; a body abandoned midway costs its
  // connection.
  void Close() override {
    if (!s_) return;
    err_ = ErrBodyClosed;
    SessionPtr s = std::move(s_);
    if (s->FinishIfComplete()) pool_->Put(std::move(s));
  }

 private:
  SessionPtr s_;
  // Shared with the transport, so a body closed after the transport is gone still has a pool to
  // put its session in.
  std::shared_ptr<Pool> pool_;
  bool ended_ = false;
  core::Error err_;
};

// curl calls this for each new TLS context, after its own setup and before the handshake. Any
// result but CURLE_OK fails the connection, so a store that cannot be installed never leads to a
// handshake without the roots.
CURLcode AddRoots(CURL* easy, void* ssl_ctx, void* user) {
  auto* shared = static_cast<curlx::Shared*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // A TLS stream that ends without close-notify is a cut stream, not the end of the body.
  SSL_CTX_clear_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  Session::Watch(easy, ctx);
  if (!shared->trust->InstallInto(ctx)) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

bool IsLiteral(std::string_view host) { return ParseIPLiteral(host).has_value(); }

// Concurrent round trips share just the constant configuration, the shared curl state and the
// pool; each has a session to itself.
class CurlTransport final : public core::HTTPTransport {
 public:
  CurlTransport(TransportConfig cfg, std::shared_ptr<curlx::Shared> shared)
      : cfg_(std::move(cfg)),
        shared_(std::move(shared)),
        pool_(std::make_shared<Pool>(cfg_.max_idle, cfg_.max_idle_per_host, cfg_.idle_timeout)) {}

  ~CurlTransport() override { pool_->CloseAll(); }

  core::Result<core::HTTPResponse> RoundTrip(const core::HTTPRequest& req) override;
  void CloseIdleConnections() override { pool_->CloseAll(); }

 private:
  // "host:port:addr,addr" entries for the names curl must resolve itself.
  core::Result<curl_slist*> Resolve(const core::Context& ctx, const std::optional<ProxySpec>& proxy,
                                    const std::string& host, const std::string& port) const;
  core::Result<void> Configure(Session& s, const core::HTTPRequest& req,
                               const std::optional<ProxySpec>& proxy, curl_slist* resolve) const;

  const TransportConfig cfg_;
  std::shared_ptr<curlx::Shared> shared_;
  std::shared_ptr<Pool> pool_;
};

// Null means that curl needs no entries: it resolves the names itself, or they are all literal
// addresses. Otherwise the caller owns the list. Any name left without a usable address fails the
// whole call.
core::Result<curl_slist*> CurlTransport::Resolve(const core::Context& ctx,
                                                 const std::optional<ProxySpec>& proxy,
                                                 const std::string& host,
                                                 const std::string& port) const {
  // Through a SOCKS5 proxy that takes addresses, curl would resolve the target and send the proxy
  // an address no socket of ours connects to: for a remote caller we resolve it and keep only the
  // addresses it may reach.
  bool pin_target = ctx.ForRemoteCaller() && proxy && proxy->scheme == "socks5";
  if (!cfg_.resolve && !pin_target) return nullptr;
  auto lookup = [&](std::string_view name) -> core::Result<std::vector<IP>> {
    if (cfg_.resolve) return cfg_.resolve(ctx, name);
    // Reached only when pin_target holds and no resolver is configured.
    auto [hop, cancel] = core::WithLocalHop(ctx);
    auto ips = SystemResolver()->LookupIP(hop, "ip", name);
    cancel();
    return ips;
  };
  struct Name {
    std::string host, port;
    bool is_proxy;
  };
  std::vector<Name> names;
  // With any other proxy scheme the target's name goes to the proxy, so only the proxy's own name
  // needs looking up.
  if (!proxy || proxy->scheme == "socks5") names.push_back({host, port, false});
  if (proxy) {
    if (auto hp = SplitHostPort(proxy->addr)) names.push_back({hp->first, hp->second, true});
  }
  curl_slist* list = nullptr;
  for (const Name& name : names) {
    // curl uses a literal address as it stands.
    if (IsLiteral(name.host)) continue;
    auto ips = lookup(name.host);
    std::string entry;
    bool refused = false;
    if (ips) {
      for (const IP& ip : *ips) {
        if ((cfg_.ip_mode == "ipv4" && !ip.Is4()) || (cfg_.ip_mode == "ipv6" && ip.Is4())) continue;
        // One refused address does not fail the name as long as another is left. The proxy's
        // addresses are not filtered here; where they need checking, RefuseOwnMachine does so as
        // the socket opens.
        if (!name.is_proxy && RefusedFor(ctx, ip)) {
          refused = true;
          continue;
        }
        if (!entry.empty()) entry += ',';
        entry += ip.Is4() ? ip.String() : "[" + ip.String() + "]";
      }
    }
    // The order decides which error is seen: an ended context first, then a refusal, then the
    // lookup's own error or the lack of an address in the wanted family. Entries built for earlier
    // names are freed before any of them.
    if (!ips || entry.empty()) {
      curl_slist_free_all(list);
      if (auto done = ctx.Err()) return core::Fail(done);
      if (refused) return core::Fail(OwnMachineRefusalError(name.host));
      core::Error err =
          ips ? NetErr("dial tcp", "",
                       core::Error(std::make_shared<AddrError>("no suitable address found", name.host)))
              : ips.error();
      return core::Fail(name.is_proxy ? ProxyError(ctx, *proxy, err) : err);
    }
    // Host Web on port 8080 with one IPv4 address a and one IPv6 address b gives web:8080:a,[b].
    list = curl_slist_append(list, (core::AsciiLower(name.host) + ":" + name.port + ":" + entry).c_str());
  }
  return list;
}

// Sets every option anew for each exchange, on fresh and reused sessions alike, because Prepare
// resets the handle. It takes over resolve, which the session then frees.
core::Result<void> CurlTransport::Configure(Session& s, const core::HTTPRequest& req,
                                            const std::optional<ProxySpec>& proxy,
                                            curl_slist* resolve) const {
  CURL* e = s.easy();
  s.Prepare(cfg_.receive_buffer);
  s.Keep(resolve);
  core::URL target = req.url;
  target.user.reset();  // credentials travel only as the request's own headers
  target.fragment.clear();
  target.raw_fragment.clear();
  std::string url = target.String();
  // curl copies string options, so locals such as url may go out of scope; lists and the POST body
  // are not copied and must be kept by the session.
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are returned to the caller as ordinary responses.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Compressed bodies are passed on still encoded, so their bytes agree with the Content-Length
  // and Content-Encoding headers.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Keeps dot segments: /a/../b is sent as written.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Whole seconds only: an idle timeout of 1500 ms becomes 1.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg_.idle_timeout).count()));
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  long ipr = cfg_.ip_mode == "ipv4" ? CURL_IPRESOLVE_V4
             : cfg_.ip_mode == "ipv6" ? CURL_IPRESOLVE_V6
                                      : CURL_IPRESOLVE_WHATEVER;
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ipr);
  // curl has one limit for connecting and the TLS handshake together, hence the sum: 10 s and 5 s
  // give 15000 ms.
  auto connect = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.connect_timeout +
                                                                       cfg_.tls_handshake_timeout);
  // At least 1 ms, because curl reads 0 as its own long default.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(connect.count(), 1)));
  // HTTP/2 is offered over TLS only; plain http stays at HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   cfg_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);

  // A minimum, not a fixed version: TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The roots come from the transport's one store (AddRoots), never from curl's own reading.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddRoots);
  // A raw pointer, so the Shared must live as long as the handle can connect. The session was
  // given a shared pointer to the same object for that.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, shared_.get());

  // Always set, so curl never reads the proxy environment itself: the route already decided.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (proxy) {
    std::string purl = proxy->scheme + "://" + proxy->addr;
    curl_easy_setopt(e, CURLOPT_PROXY, purl.c_str());
    if (proxy->auth) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->pass.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    // Keeps the proxy's CONNECT answer out of the header callback, where its lines would mix with
    // those of the real response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The request's headers, credentials among them, are not put into the CONNECT request; the
    // proxy gets only those listed in CURLOPT_PROXYHEADER.
    curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    if (!cfg_.user_agent.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXYHEADER,
                       s.Keep(curl_slist_append(nullptr, ("User-Agent: " + cfg_.user_agent).c_str())));
    }
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);

  // Exactly the request's headers: curl's own Accept, Expect and form Content-Type are removed.
  curl_slist* headers = nullptr;
  for (const auto& [name, values] : req.header) {
    // curl frames the body itself from the size set below; a copied header could contradict it.
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const std::string& v : values) {
      // In curl's syntax a name with a semicolon sends an empty header, while a bare colon removes
      // it. Values 1 and empty for X-A thus give "X-A: 1" and "X-A;".
      headers = curl_slist_append(headers, (v.empty() ? name + ";" : name + ": " + v).c_str());
    }
  }
  if (!req.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
  if (!req.header.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!req.body.empty() && !req.header.Has("Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.Keep(headers));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);

  const std::string& m = req.method;
  // NOBODY also tells curl to expect no body; HEAD as a mere custom method would leave it waiting
  // for one. A body in the request is not sent.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || m == "POST") {
    // curl reads the body from this memory while sending, so the copy in the session must not
    // change until the exchange ends. The explicit size lets it contain zero bytes. A POST without
    // a body comes here too and sends length 0.
    s.body() = req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body().size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body().data());
    // POSTFIELDS turns the request into a POST; this restores the real method, for example PUT or
    // a GET with a body.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return {};
}

// Returns 0 for statuses that have no body, -1 when the length is unknown, else the header's
// value. Chunked coding overrides Content-Length, except for HEAD, where a stated 120 is reported
// as 120 although no body follows.
int64_t ContentLength(const core::HTTPRequest& req, int status, const core::Header& h) {
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return 0;
  if (req.method != "HEAD" && core::AsciiLower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    return -1;
  }
  std::string v(core::TrimSpace(h.Get("Content-Length")));
  // Eighteen digits stay below 10^18 and so fit int64_t, which lets the loop skip overflow checks.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    // Signs and lists such as "5, 5" also count as unknown.
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Returns once the head is complete; the body is still to be read through the session. Every
// failure after the session is taken destroys it instead of pooling it.
core::Result<core::HTTPResponse> CurlTransport::RoundTrip(const core::HTTPRequest& req) {
  if (auto err = req.ctx.Err()) return core::Fail(err);
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return core::Fail(core::Errorf("unsupported protocol scheme {}", core::Quote(req.url.scheme)));
  }
  std::string host = req.url.Hostname();
  if (host.empty()) return core::Fail(core::Errorf("http: no Host in request URL"));
  std::optional<ProxySpec> proxy;
  if (cfg_.proxy_for) {
    auto p = cfg_.proxy_for(req.url);
    if (!p) return core::Fail(p.error());
    proxy = std::move(*p);
  }
  std::string port = DefaultPort(req.url);
  // For a remote caller every connection is checked as it opens, except the one to the proxy of
  // the settings, the local user's own choice: through it the target's name is all there is.
  bool remote = req.ctx.ForRemoteCaller();
  bool check_sockets = remote && (!proxy || proxy->from_option);
  // Through a proxy our sockets lead to the proxy, so the target can only be judged by its name
  // here.
  if (remote && proxy && OwnMachineName(host)) return core::Fail(OwnMachineRefusalError(host));
  // The list has no owner until Configure hands it to the session, so no return may come between
  // the two without freeing it.
  auto resolve = Resolve(req.ctx, proxy, host, port);
  if (!resolve) return core::Fail(resolve.error());

  // Connections opened unchecked never serve a remote caller.
  std::string key = req.url.scheme + "|" + core::AsciiLower(host) + "|" + port + "|" +
                    ProxyKey(proxy) + (cfg_.http2 ? "|h2" : "|h1") +
                    (check_sockets ? "|checked" : remote ? "|remote" : "");
  // The key holds everything that decides which connection is right, since a reused one keeps its
  // old route and checks.
  SessionPtr s = pool_->Take(key);
  if (!s) s = std::make_unique<Session>(shared_, key);
  if (auto ok = Configure(*s, req, proxy, *resolve); !ok) return core::Fail(ok.error());
  // Must follow Configure, whose Prepare resets the session.
  if (check_sockets) s->RefuseOwnMachine();
  curlx::Failure f;
  f.host = host;
  f.host_port = JoinHostPort(host, port);
  f.proxy = proxy;
  s->set_failure_context(std::move(f));
  if (auto ok = s->Start(req.ctx, cfg_.response_header_timeout); !ok) return core::Fail(ok.error());
  if (auto ok = s->AwaitHeaders(); !ok) return core::Fail(ok.error());

  core::HTTPResponse resp;
  resp.status = s->status();
  resp.proto = s->proto();
  for (const std::string& line : s->head_lines()) {
    size_t colon = line.find(':');
    // Splits at the first colon only, so "Location: a:b" keeps a:b whole. Add keeps repeated
    // headers.
    if (colon == std::string::npos || colon == 0) continue;
    resp.header.Add(core::CanonicalHeaderKey(core::TrimSpace(line.substr(0, colon))),
                    std::string(core::TrimSpace(std::string_view(line).substr(colon + 1))));
  }
  resp.content_length = ContentLength(req, resp.status, resp.header);
  // True when the end of the body can be told without the connection closing. An https HTTP/1.1
  // answer of status 200 with neither length nor chunked coding is not framed, so only
  // close-notify tells its end from a cut.
  bool framed = resp.content_length >= 0 || resp.proto == "HTTP/2" || req.method == "HEAD" ||
                core::AsciiLower(resp.header.Get("Transfer-Encoding")).find("chunked") != std::string::npos;
  s->set_ends_with_tls_stream(req.url.scheme == "https" && !framed);
  resp.request = req;
  // From here the body alone decides when the session returns to the pool, so anything needed from
  // s must be read or set before.
  resp.body = std::make_unique<CurlBody>(std::move(s), pool_);
  return resp;
}

}  // namespace

std::shared_ptr<curlx::TrustStore> NewTrustStore(std::string_view extra_ca_pem) {
  // Certificates that do not parse add nothing; the factory checks the file before.
  auto certs = curlx::ParseCertificates(extra_ca_pem);
  return std::make_shared<curlx::TrustStore>(certs ? std::move(*certs)
                                                   : std::vector<std::shared_ptr<X509>>{});
}

std::shared_ptr<core::HTTPTransport> NewCurlTransport(TransportConfig cfg) {
  GlobalInit();
  auto shared = std::make_shared<curlx::Shared>();
  // A store given in cfg lets several transports share one set of parsed roots. Read before cfg is
  // moved away below.
  shared->trust = cfg.trust ? cfg.trust : NewTrustStore(cfg.extra_ca_pem);
  return std::make_shared<CurlTransport>(std::move(cfg), std::move(shared));
}

}  // namespace dovrik::netx
