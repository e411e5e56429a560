/*
 * Builds and sends the HTTP requests of one download run and decides, for each request and each
 * redirect, which credentials and secret headers may travel. NewRequester prepares the settings
 * and client; after that Send puts a deadline on Do, and Do runs Build and the client's call
 * within the source's authentication turn. The client calls back into RedirectHop for a redirect,
 * so the rules of Build are applied again to the new address. An AuthStamp carried as the
 * request's tag links such a hop to its source. Failures leave through NetErr, TransportErr or
 * StatusError, which give them a kind and say whether a retry makes sense.
 */
#include "protocol/httpdl/requester.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <tuple>

#include "core/classify.h"
#include "core/host.h"
#include "core/text.h"
#include "core/timer_service.h"
#include "platform/public_suffix.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/errors.h"
#include "security/redact.h"

namespace dovrik::httpdl {

namespace {

// Build and RedirectHop both use this text under one key, so a requester logs it once, whichever
// meets the case first.
constexpr std::string_view kCredHTTPWarning =
    "credential not sent over plain HTTP (security.requireHttpsForCredentials)";
// Appended to a refusal when the header the task gave was the one withheld, so that the user
// learns why their login did not count, not only the log.
constexpr std::string_view kAuthWithheldNote =
    "the Authorization header was not sent over plain HTTP "
    "(security.requireHttpsForCredentials): use https:// or disable the setting";

// Schemes compare without case. The two tests are not opposites: a scheme that is neither http nor
// https fails both.
bool IsHTTPS(const core::URL& u) { return core::EqualFoldAscii(u.scheme, "https"); }
bool IsHTTP(const core::URL& u) { return core::EqualFoldAscii(u.scheme, "http"); }

// Removes the headers known by name as secret, whoever set them. Names the task alone declared
// secret are not covered; RedirectHop removes those through secret_.
void DelSecretHeaders(core::Header& h) {
  for (std::string_view name : security::SecretHeaderNames()) h.Del(name);
}

// The one place that makes timeout errors, so that they are all retryable and carry the host.
std::shared_ptr<core::TaskError> Timeout(std::string_view op, std::string_view host,
                                         std::string message, const core::Error& cause) {
  auto te = core::NewError(core::ErrorKind::kTimeout, std::string(op), std::move(message), cause);
  te->host = std::string(host);
  te->retryable = true;
  return te;
}

}  // namespace

// Fails with an internal error when the environment has no client factory or the factory gives a
// null client; an error from the factory itself is classified like a network error.
core::Result<std::unique_ptr<Requester>> Downloader::NewRequester(
    const core::Context&, const core::Env& env, const core::Task& task,
    std::shared_ptr<core::Reporter> report) {
  if (!env.http) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "connect",
                                     "no HTTP client factory"));
  }
  RunConfig cfg = ResolveConfig(env, task);
  core::ClientOptions copts;
  copts.proxy = task.options.proxy;
  copts.max_redirects = 10;
  copts.disable_http2 = !opts_.allow_http2;
  auto client = env.http->Client(copts);
  if (!client) return core::Fail(core::ClassifyNetError(client.error(), "connect", ""));
  if (!*client) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "connect",
                                     "the HTTP client factory gave no client"));
  }
  // The client is passed by value: the constructor changes the timeout and redirect policy on its
  // own copy and leaves the factory's alone.
  return std::make_unique<Requester>(*this, env, task, std::move(report), std::move(cfg),
                                     **client);
}

// Sorts the task's headers into base_, which goes with each request, and secret_, which Build adds
// only for the task's own host. The client's general timeout is set to zero; waiting for headers
// is limited per request by Send.
Requester::Requester(const Downloader& d, core::Env env, core::Task task,
                     std::shared_ptr<core::Reporter> report, RunConfig cfg,
                     core::HTTPClient factory_client)
    : d_(d),
      env_(std::move(env)),
      task_(std::move(task)),
      report_(std::move(report)),
      cfg_(std::move(cfg)),
      client_(factory_client.WithTimeout(core::Duration{0})) {
  // The factory's policy decides first whether to follow. RedirectHop runs after it because it
  // gives back secrets that policy has removed. The callback holds this, so the requester must
  // stay at its address and outlive its requests.
  client_ = client_.WithPolicy(
      [this, factory = factory_client.policy()](core::HTTPRequest& next,
                                                 std::span<const core::HTTPRequest> via) {
        auto go_on = factory ? factory(next, via) : core::DefaultRedirectPolicy(next, via);
        if (go_on) RedirectHop(next, via);
        return go_on;
      });

  // Paired with Leave in Close().
  d_.transport_users().Join(client_.transport().get());
  // If the URL does not parse, task_host_ stays empty and Build then sends the task's secrets
  // nowhere.
  if (auto u = core::ParseURL(task_.url)) task_host_ = core::AsciiLower(u->Hostname());

  for (const auto& [name, value] : task_.options.headers) {
    (security::IsSecretHeader(name) ? secret_ : base_).Set(name, value);
  }
  // A user agent set as an option beats a User-Agent header; without either, the configured one
  // fills the gap.
  if (!task_.options.user_agent.empty() || !base_.Has("User-Agent")) {
    base_.Set("User-Agent", cfg_.user_agent);
  }
  // A Referer among the task's headers wins over the task's referer field.
  if (!task_.referer.empty() && !base_.Has("Referer")) base_.Set("Referer", task_.referer);
  // Set replaces, so stored secrets override a secret header from the options, and stored cookies
  // override a Cookie header from both.
  if (task_.secrets) {
    for (const auto& [name, value] : task_.secrets->headers) secret_.Set(name, value);
    if (!task_.secrets->cookies.empty()) secret_.Set("Cookie", task_.secrets->cookies);
  }
}

Requester::~Requester() { Close(); }

// Can be called early; the destructor's call then does nothing. Idle connections are closed only
// when Leave says so, since other requesters may have joined the same transport.
void Requester::Close() {
  if (std::exchange(closed_, true)) return;
  if (d_.transport_users().Leave(client_.transport().get())) client_.CloseIdleConnections();
}

void Requester::Logf(core::Level level, std::string_view message, const core::StringMap& attrs) {
  // The reporter, when there is one, gets the record at any level; the level check below concerns
  // the process log alone.
  if (report_) report_->Log(static_cast<int>(level), message, attrs);
  // Each run logs its probe at debug level: a record the process log drops is not built.
  if (!env_.logger.Enabled(level)) return;
  std::vector<core::Attr> list;
  list.reserve(attrs.size());
  for (const auto& [k, v] : attrs) list.emplace_back(k, core::Value(v));
  env_.logger.Log(level, fmt::format("httpdl: {}", message), std::move(list));
}

void Requester::NoteRetry(const core::TaskError& err, core::Duration delay, int attempt,
                          std::string_view host) {
  Logf(core::Level::kWarn, "retrying",
       {{"host", std::string(host)},
        {"attempt", std::to_string(attempt)},
        {"delayMs", core::DelayMsText(delay)},
        {"error", err.Message()}});
  // The log line above is for reading; this call hands over the error and delay as values.
  if (report_) report_->Retrying(err, delay);
}

void Requester::WarnOnceKey(std::string_view key, std::string_view message,
                            const core::StringMap& attrs) {
  {
    // The lock covers just the set, so the reporter and logger are not called while it is held.
    // Only the first message of a key is logged: a second host withheld under the same key stays
    // silent.
    std::lock_guard lock(warn_mu_);
    if (!warned_.emplace(key).second) return;
  }
  Logf(core::Level::kWarn, message, attrs);
}

// Later steps override earlier ones: base headers, the task's secrets, the source's headers, then
// the hook. Only after these are credentials removed where the address does not allow them, so
// nothing added before slips past. The computed Authorization and the source's prepare function
// come last.
core::Result<core::HTTPRequest> Requester::Build(const core::Context& ctx, Source& src,
                                                 std::string_view method, std::string_view url,
                                                 const HeaderHook& hook) {
  auto parsed = core::ParseURL(url);
  if (!parsed) {
    return core::Fail(core::NewError(core::ErrorKind::kInvalidInput, "connect", "invalid URL",
                                     parsed.error()));
  }
  // Travels as the request's tag for RedirectHop to find. It holds a plain pointer, so the source
  // must outlive the request.
  auto stamp = std::make_shared<AuthStamp>();
  stamp->src = &src;
  core::HTTPRequest req;
  req.method = std::string(method);
  req.url = std::move(*parsed);
  req.ctx = ctx;
  req.tag = stamp;

  for (const auto& [name, values] : base_) {
    for (const auto& v : values) req.header.Add(name, v);
  }
  // Judged against the source's original address: a source that began on HTTPS sends no secrets to
  // a plain HTTP address it was led to.
  bool downgrade = IsHTTPS(src.orig) && !IsHTTPS(req.url);
  // A sub-domain of the task's host counts as its own: redirects keep the secrets there, so the
  // requests to the URL such a redirect led to carry them too.
  bool same_host = !task_host_.empty() && IsDomainOrSubdomain(req.url.Hostname(), task_host_);
  if (same_host && !downgrade) {
    for (const auto& [name, values] : secret_) {
      req.header.Del(name);
      for (const auto& v : values) req.header.Add(name, v);
    }
  }
  // These belong to the source and do not depend on the task's host; the downgrade step below
  // still takes out the secret ones.
  if (src.given.header) {
    for (const auto& [name, values] : *src.given.header) {
      req.header.Del(name);
      for (const auto& v : values) req.header.Add(name, v);
    }
  }
  // Ranges and lengths must count the file's own bytes, not those of a compressed form. Set after
  // the given headers so that none of them can bring compression back.
  req.header.Set("Accept-Encoding", "identity");
  if (hook) hook(req.header);

  if (cfg_.https_creds && !IsHTTPS(req.url)) {
    // Remembered for StatusError, which explains a later 401 or 403 with it. User information in
    // the URL is dropped too but does not set the flag.
    if (req.header.Has("Authorization")) auth_withheld_ = true;
    if (req.header.Has("Authorization") || req.url.user) {
      WarnOnceKey("cred-http", kCredHTTPWarning, {{"host", req.url.Hostname()}});
    }
    req.header.Del("Authorization");
    req.url.user.reset();
  }
  if (downgrade) {
    DelSecretHeaders(req.header);
    req.url.user.reset();
    WarnOnceKey("downgrade",
                "redirected from HTTPS to plain HTTP: credentials and session secrets are not sent",
                {{"host", req.url.Hostname()}});
  } else {
    // An empty value leaves a header set by the earlier steps in place; any other replaces it, and
    // the stamp records which generation was used.
    auto [value, gen] = auth_.Authorization(src, req.method, req.url);
    if (!value.empty()) {
      req.header.Set("Authorization", std::move(value));
      stamp->Authorized(gen);
    }
  }

  // Runs last, so it sees the request as it will be sent. A TaskError from it is passed on as it
  // is; another error becomes an authentication failure.
  if (src.given.prepare) {
    if (core::Error err = src.given.prepare(req)) {
      if (core::As<core::TaskError>(err)) return core::Fail(err);
      return core::Fail(core::NewError(core::ErrorKind::kAuthRequired, "connect",
                                       "request preparation failed: " + err.Message(), err));
    }
  }
  return req;
}

core::Result<core::HTTPResponse> Requester::Do(const core::Context& ctx, Source& src,
                                               std::string_view method, std::string_view url,
                                               const HeaderHook& hook) {
  // Build runs inside the turn that Enter grants, and the turn has to be given back on each way
  // out after this. If Enter fails there is nothing to give back.
  auto leave = src.auth.Enter(ctx);
  if (!leave) return core::Fail(leave.error());
  auto req = Build(ctx, src, method, url, hook);
  if (!req) {
    (*leave)();
    return core::Fail(req.error());
  }
  auto resp = client_.Do(std::move(*req));
  // Recorded before the turn ends. Any HTTP status counts as an answer here; a transport failure
  // does not.
  if (resp) src.auth.Answered(*resp);
  (*leave)();
  return resp;
}

// The deadline runs until the headers of the final answer arrive, redirects and the wait for the
// authentication turn included; it does not limit the body. A zero timeout sets no timer. On
// success the caller owns the returned cancel function and must keep the request's context alive
// while it reads the body.
core::Result<Sent> Requester::Send(const core::Context& ctx, Source& src, std::string_view method,
                                   std::string_view url, const HeaderHook& hook,
                                   core::Duration header_timeout) {
  auto [req_ctx, cancel_cause] = core::WithCancelCause(ctx);
  // 0 running, 1 fired, 2 stopped: whichever of the timer and the answer comes first wins.
  std::atomic<int> timer_state = 0;
  core::TimerService::Timer timer;
  if (header_timeout > core::Duration{0}) {
    const core::Clock& clock = *d_.options().clock;
    timer = clock.Timers().NewTimer([&timer_state, cancel = cancel_cause] {
      int running = 0;
      if (timer_state.compare_exchange_strong(running, 1)) cancel(ErrHeaderTimeout);
    });
    timer.ResetAt(clock.Steady() + header_timeout);
  }

  auto resp = Do(req_ctx, src, method, url, hook);

  int running = 0;
  // If the answer came first the state goes from 0 to 2, and a late timer finds 2 and cancels
  // nothing, so the body is not cut off. If the exchange fails, the timer had already set 1.
  bool fired = !timer_state.compare_exchange_strong(running, 2);
  timer = core::TimerService::Timer();  // waits for a firing in progress, which uses timer_state

  core::Error err;
  // The answer arrived just after the timer fired. Its context is already cancelled, so the body
  // could not be read: close it and report the timeout.
  if (resp && fired) {
    resp->body->Close();
    err = ErrHeaderTimeout;
  } else if (!resp) {
    err = resp.error();
  }
  if (err) {
    // Releases the request's context on failure as well. If the timer had cancelled it before,
    // ErrHeaderTimeout remains the cause that NetErr looks for.
    cancel_cause(core::Error());
    return core::Fail(NetErr(req_ctx, ctx, err, &src, "connect"));
  }
  return Sent{std::move(*resp), [cancel = cancel_cause] { cancel(core::Error()); }};
}

core::Error Requester::NetErr(const core::Context& req_ctx, const core::Context& ctx,
                              const core::Error& err, const Source* src,
                              std::string_view op) const {
  // The client may report merely that the context was cancelled, so the cause is checked as well
  // as the error. The caller's ctx is passed on, not req_ctx, so that Send's own cancel is not
  // taken for the end of the run.
  bool header_timeout = core::Is(req_ctx.Cause(), ErrHeaderTimeout) || core::Is(err, ErrHeaderTimeout);
  return TransportErr(ctx, err, src, op, false, header_timeout);
}

// The order of the checks decides what the user sees: the end of the run, then a stall, then a
// header timeout, and only then the network error itself.
core::Error Requester::TransportErr(const core::Context& ctx, const core::Error& err,
                                    const Source* src, std::string_view op, bool stalled,
                                    bool header_timeout) const {
  // A cancelled run also breaks its connections; the cancellation is reported, not the broken
  // connection, even if a timer fired too.
  if (core::Error done = ctx.Err()) return done;
  std::string host = src ? src->acquire_host : std::string();
  if (stalled) {
    return Timeout(op, host,
                   "transfer stalled: no data received for " + core::FormatDuration(cfg_.stall),
                   err);
  }
  if (header_timeout) return Timeout(op, host, "timed out waiting for the server response", err);
  if (core::As<core::TaskError>(err)) return err;
  auto te = core::ClassifyNetError(err, op, host);
  if (!te) return err;
  // Network errors can quote the URL, so its sensitive parts are taken out of the message.
  return te->With([](core::TaskError& e) { e.message = security::RedactURLsInStrict(e.message); });
}

std::shared_ptr<core::TaskError> Requester::StatusError(const core::HTTPResponse& resp,
                                                        const Source& src,
                                                        std::string_view op) const {
  auto te = core::HTTPStatusError(resp.status, resp.header.Get("Retry-After"), src.acquire_host, op);
  // The configured statuses can only add to what is retryable; they do not turn a retryable status
  // off.
  if (cfg_.retry_on.contains(resp.status)) te->retryable = true;
  bool noted = false;
  if (resp.status == 401) {
    // With both notes the message reads "status text: refusal; the Authorization header was not
    // sent", hence the changing separator.
    if (std::string reason = src.auth.Refusal(); !reason.empty()) {
      te->message += ": " + reason;
      noted = true;
    }
  }
  if ((resp.status == 401 || resp.status == 403) && auth_withheld_) {
    te->message += (noted ? "; " : ": ") + std::string(kAuthWithheldNote);
  }
  return te;
}

// Edits the next request after a redirect was accepted. via holds the requests made so far, and
// its first entry names the origin that the secrets belong to.
void Requester::RedirectHop(core::HTTPRequest& next, std::span<const core::HTTPRequest> via) {
  if (via.empty()) return;
  std::string origin = via.front().url.Hostname();
  bool cross_host = !IsDomainOrSubdomain(next.url.Hostname(), origin);
  bool https_seen = false;
  // The whole chain counts, not just the last hop: a redirect from host A to a foreign host B and
  // back to A stays without secrets, as B chose that address. In the same way, HTTPS anywhere
  // before makes a plain HTTP hop a downgrade.
  for (const auto& r : via) {
    if (!IsDomainOrSubdomain(r.url.Hostname(), origin)) cross_host = true;
    if (IsHTTPS(r.url)) https_seen = true;
  }
  bool to_http = IsHTTP(next.url);
  bool strip = cross_host || (https_seen && to_http);
  if (strip) {
    // Both removals are needed: secret_ can hold names of the task's own choosing, and the second
    // covers known secret names that came from elsewhere.
    for (const auto& [name, values] : secret_) next.header.Del(name);
    DelSecretHeaders(next.header);
    next.url.user.reset();
  } else if (!core::SameHost(next.url.Hostname(), origin)) {
    // The factory's policy drops secrets on any change of host; a sub-domain of the origin gets
    // back those of the task's that the first request carried.
    for (const auto& [name, values] : secret_) {
      // Taken from the first request, not from secret_: a header that Build withheld there must
      // not appear now.
      const auto* sent = via.front().header.Values(name);
      if (!sent) continue;
      // Removed first so that a value the client carried over is not sent twice.
      next.header.Del(name);
      for (const auto& v : *sent) next.header.Add(name, v);
    }
  }
  // Comes after the secrets were given back, so that an Authorization restored above is removed
  // again on plain HTTP.
  if (to_http && cfg_.https_creds) {
    if (next.header.Has("Authorization")) auth_withheld_ = true;
    if (next.header.Has("Authorization") || next.url.user) {
      WarnOnceKey("cred-http", kCredHTTPWarning, {{"host", next.url.Hostname()}});
    }
    next.header.Del("Authorization");
    next.url.user.reset();
  }
  // The client names the previous hop as referrer; only the task's own referrer is ever sent.
  if (base_.Has("Referer")) {
    next.header.Set("Referer", base_.Get("Referer"));
  } else {
    next.header.Del("Referer");
  }
  // Done last, on the final address, and told whether secrets were stripped. A request without a
  // stamp gets no authorization here.
  if (auto stamp = StampOf(next)) auth_.AuthorizeHop(*stamp, next, strip);
}

// True for the same host, IP literals included, or a real sub-domain. With parent example.com,
// files.example.com passes: the character at 17 - 11 - 1 = 5 is the dot. notexample.com ends the
// same way but has a "t" there and fails.
bool IsDomainOrSubdomain(std::string_view child, std::string_view parent) {
  std::string c = core::NormalizeHost(child), p = core::NormalizeHost(parent);
  if (c == p) return true;
  if (p.empty() || c.find_first_of(":%") != std::string::npos || core::IsIPLiteral(p)) return false;
  if (c.size() <= p.size() || !c.ends_with(p) || c[c.size() - p.size() - 1] != '.') return false;
  // Both must share a registrable domain, so a public suffix such as co.uk does not count as the
  // parent of the sites below it.
  std::string domain = platform::RegistrableDomain(c);
  return !domain.empty() && domain == platform::RegistrableDomain(p);
}

}  // namespace dovrik::httpdl
