// The media fetch client: scoping of secrets, requests with slots and ranges, the three request
// operations, the retry loop and the stall timer.
#include "media/fetch/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/backoff.h"
#include "core/classify.h"
#include "core/host.h"
#include "core/stall_timer.h"
#include "core/text.h"
#include "platform/public_suffix.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::media::fetch {

namespace {

using core::ErrorKind;
using core::NewError;

constexpr size_t kBufferSize = 32 << 10;
constexpr size_t kErrorDrain = 4096;
constexpr int kOwnRedirectLimit = 10;

// Copy buffers shared by every transfer, so steady downloading allocates nothing per chunk.
class BufferPool {
 public:
  std::unique_ptr<char[]> Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<char[]>(kBufferSize);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    // At most 256 idle buffers are kept, 8 MiB in total; a buffer returned beyond that is freed.
    if (free_.size() < 256) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: workers may outlive statics
  return *pool;
}

// Borrows a buffer for the length of a scope, so early returns give it back too. The contents are
// not cleared between users: only the bytes a read has just reported are meaningful.
class PooledBuffer {
 public:
  PooledBuffer() : buf_(Pool().Take()) {}
  ~PooledBuffer() { Pool().Give(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::span<char> span() { return {buf_.get(), kBufferSize}; }

 private:
  std::unique_ptr<char[]> buf_;
};

// Writes all of p even when the system accepts it in parts or a signal interrupts the call. It
// owns neither the descriptor nor the path, so both must outlive it, and closing stays with the
// caller.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  core::Result<void> Write(std::span<const char> p) override {
    while (!p.empty()) {
      ssize_t n = ::write(fd_, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(platform::Errno("write", path_));
      }
      p = p.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  const std::string& path_;
};

// The response body cut to the range: a leading part skipped by the caller, at most remaining bytes
// handed out (negative: no limit).
struct Fitted {
  core::HTTPBody* body = nullptr;
  int64_t remaining = -1;

  core::Result<size_t> Read(std::span<char> buf) {
    // A zero count is what callers take as the end of the body, so a used-up range ends the copy
    // even if the server sends more. With 10 bytes remaining, a 32768-byte buffer is cut to 10
    // before the read.
    if (remaining == 0) return size_t{0};
    if (remaining > 0 && static_cast<int64_t>(buf.size()) > remaining) {
      buf = buf.first(static_cast<size_t>(remaining));
    }
    auto n = body->Read(buf);
    if (n && remaining > 0) remaining -= static_cast<int64_t>(*n);
    return n;
  }
};

std::shared_ptr<core::TaskError> WithHost(std::shared_ptr<core::TaskError> te, int64_t code,
                                          std::string host) {
  te->code = code;
  te->host = std::move(host);
  return te;
}

// Why an attempt's read failed: a stall, a passed deadline, the caller's cancellation, or (while
// the attempt still runs) the transfer itself.
core::Error CtxErr(const core::Context& actx, const core::Error& err, std::string_view op,
                   const std::string& host, core::Duration stall) {
  // The context is asked before the error is looked at, because a cancelled transfer surfaces as
  // an ordinary read failure that would hide the real cause.
  if (!actx.IsDone()) return core::ClassifyNetError(err, op, host);
  core::Error cause = actx.Cause();
  if (core::Is(cause, core::ErrStalled)) {
    auto te = NewError(ErrorKind::kTimeout, "read",
                       fmt::format("no data received for {}", core::FormatDuration(stall)), cause);
    te->retryable = true;
    return WithHost(te, 0, host);
  }
  if (core::Is(cause, core::ErrDeadlineExceeded)) {
    auto te = NewError(ErrorKind::kTimeout, "probe", "the server did not answer in time", cause);
    te->retryable = true;
    return WithHost(te, 0, host);
  }
  // The caller's own cancellation passes through unchanged, without the retryable mark that stalls
  // and deadlines get.
  return cause;
}

// Ends a derived context when the attempt that made it returns.
struct CancelOnExit {
  core::CancelFunc fn;
  ~CancelOnExit() { fn(); }
};

// Exponential from base, varied by 20 % either way, never above max.
core::BackoffPolicy Spread20(core::Duration base, core::Duration max) {
  return {.base = base,
          .max = max,
          .spread = core::Spread::kShareOfDelay,
          .low = 0.8,
          .high = 1.2,
          .limit = max};
}

std::string LowerHostname(const core::URL& u) { return core::NormalizeHost(u.Hostname()); }

}  // namespace

// HTTP byte ranges include their last byte: offset 100 with length 50 gives "bytes=100-149". A
// negative length asks for everything from offset on.
std::string Range::Header() const {
  if (length < 0) return fmt::format("bytes={}-", offset);
  return fmt::format("bytes={}-{}", offset, offset + length - 1);
}

core::Result<core::URL> Parse(std::string_view raw) {
  auto u = core::ParseURL(core::TrimSpace(raw));
  // The conditions run in this order because u may hold no URL to look at. The parse error is
  // attached as the cause only if parsing failed; a refused scheme or empty host has no underlying
  // error.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return core::Fail(NewError(ErrorKind::kInvalidInput, "probe",
                               "invalid or unsupported media URL", u ? core::Error() : u.error()));
  }
  return u;
}

// Equal hosts match, as do two names under the same registrable domain. IP addresses match only
// when identical, since they have no domain to compare, and a host without a registrable domain
// matches nothing but itself.
bool SameSite(const core::URL& a, const core::URL& b) {
  std::string ha = LowerHostname(a), hb = LowerHostname(b);
  if (ha.empty() || hb.empty()) return false;
  if (ha == hb) return true;
  if (core::IsIPLiteral(ha) || core::IsIPLiteral(hb)) return false;
  std::string ra = platform::RegistrableDomain(ha);
  return !ra.empty() && ra == platform::RegistrableDomain(hb);
}

core::Duration Backoff(core::Duration base, core::Duration max, int attempt) {
  // The attempt counts from zero here and from one in the core function; widening it first keeps
  // the addition from overflowing an int.
  return core::Backoff(Spread20(base, max), int64_t{attempt} + 1);
}

// "bytes 100-149/1000" gives first 100 and total 1000. With "*" as the total, the field keeps its
// initial value. The last position, between dash and slash, is not parsed, so callers cannot rely
// on it having been checked.
std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = core::TrimSpace(value);
  if (value.size() <= 5 || !value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  size_t dash = rest.find('-'), slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto number = [](std::string_view s) -> std::optional<int64_t> {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number: "12x" stops early and fails the pointer check, and a value
    // too large for 64 bits sets ec.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
  };
  ContentRange cr;
  auto first = number(rest.substr(0, dash));
  if (!first) return std::nullopt;
  cr.first = *first;
  std::string_view total = rest.substr(slash + 1);
  if (total == "*") return cr;
  auto t = number(total);
  if (!t) return std::nullopt;
  cr.total = *t;
  return cr;
}

std::shared_ptr<core::TaskError> ClassifyLocal(const core::Error& err, std::string op) {
  const int code = platform::ErrnoOf(err);
  const std::string text = err.Message();
  if (core::IsPermission(code)) return NewError(ErrorKind::kPermission, std::move(op), text, err);
  // The message is searched as well, which catches a full disk reported by an error that carries
  // no matching errno.
  if (core::IsDiskFull(code) || core::AsciiLower(text).find("no space left") != std::string::npos) {
    return NewError(ErrorKind::kDiskFull, std::move(op), text, err);
  }
  // Everything else is wrapped in WriteError, so the cause chain still shows that the failure came
  // from the local side.
  return NewError(ErrorKind::kIO, std::move(op), text,
                  core::Error(std::make_shared<WriteError>(err)));
}

// ---- the client ----

struct Client::Opened {
  core::HTTPResponse resp;
  core::ReleaseFunc release;
  std::string host;

  Opened(core::HTTPResponse r, core::ReleaseFunc rel, std::string h)
      : resp(std::move(r)), release(std::move(rel)), host(std::move(h)) {}
  // Clearing the source's release matters: both objects run the destructor, and the slot must be
  // given back once.
  Opened(Opened&& o) noexcept
      : resp(std::move(o.resp)), release(std::exchange(o.release, nullptr)), host(o.host) {}
  Opened& operator=(Opened&&) = delete;
  // The slot goes back only after the body is closed.
  ~Opened() {
    if (resp.body) resp.body->Close();
    if (release) release();
  }
};

Client::Client(Config cfg, std::shared_ptr<core::HTTPClient> http, std::optional<core::URL> origin)
    : cfg_(std::move(cfg)), http_(std::move(http)), origin_(std::move(origin)) {}

core::Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  // The factory is the one setting without a fallback; the others are replaced when unset, and
  // durations also when negative.
  if (!cfg.factory) return core::Fail(core::Error::New("fetch: nil HTTP factory"));
  if (!cfg.limiter) cfg.limiter = std::make_shared<core::UnlimitedLimiter>();
  if (cfg.base_delay <= core::Duration::zero()) cfg.base_delay = std::chrono::seconds(1);
  if (cfg.max_delay <= core::Duration::zero()) cfg.max_delay = std::chrono::seconds(30);
  // Runs after the defaults, so a base of 60 s with no maximum first gets 30 s as its maximum and
  // is then raised to 60 s.
  if (cfg.max_delay < cfg.base_delay) cfg.max_delay = cfg.base_delay;
  if (cfg.stall_timeout <= core::Duration::zero()) cfg.stall_timeout = std::chrono::seconds(30);
  if (!cfg.clock) cfg.clock = &core::SystemClock();

  core::ClientOptions opts;
  opts.proxy = cfg.proxy;
  auto http = cfg.factory->Client(opts);
  if (!http) {
    return core::Fail(
        NewError(ErrorKind::kInternal, "connect", "cannot build HTTP client", http.error()));
  }
  std::optional<core::URL> origin;
  if (!cfg.origin.empty()) {
    // An origin that does not parse is not an error: it stays empty, and ScopeOf then grants
    // neither secrets nor cookies to any URL.
    if (auto o = core::ParseURL(cfg.origin)) origin = std::move(*o);
  }
  // Created without its HTTP client because the redirect policy below needs this object's address;
  // http_ is filled in before anyone else sees the client.
  auto client = std::make_shared<Client>(std::move(cfg), nullptr, std::move(origin));
  // Scrubbing first, against the redirected URL, then the factory's own check. The policy lives
  // in the client it points to, so the raw pointer never outlives it.
  const Client* self = client.get();
  core::RedirectPolicy inner = (*http)->policy();
  client->http_ = std::make_shared<core::HTTPClient>((*http)->WithPolicy(
      [self, inner](core::HTTPRequest& next,
                    std::span<const core::HTTPRequest> via) -> core::Result<void> {
        self->Scrub(next);
        if (inner) return inner(next, via);
        // This limit applies only if the factory's client brought no policy of its own.
        if (via.size() >= kOwnRedirectLimit) {
          return core::Fail(core::Error::New("too many redirects"));
        }
        return {};
      }));
  return client;
}

// Decides what a URL may receive. Without an origin, or when an https origin meets a URL that is
// not https, it gets nothing. Otherwise secrets need the origin's exact hostname, while cookies
// need just the same site, so a sibling subdomain gets the cookies but not the secrets.
Client::Scope Client::ScopeOf(const core::URL& u) const {
  Scope s;
  if (!origin_) return s;
  if (core::EqualFoldAscii(origin_->scheme, "https") && !core::EqualFoldAscii(u.scheme, "https")) {
    return s;
  }
  s.secrets = core::EqualFoldAscii(origin_->Hostname(), u.Hostname());
  s.cookies = SameSite(*origin_, u);
  return s;
}

// Used on first requests and on each redirect, so it only removes and never adds. Authorization
// goes along with the secrets even if it was set through the plain headers.
void Client::Scrub(core::HTTPRequest& req) const {
  Scope s = ScopeOf(req.url);
  if (!s.secrets) {
    for (const auto& [name, value] : cfg_.secret) req.header.Del(name);
    req.header.Del("Authorization");
  }
  if (!s.cookies) req.header.Del("Cookie");
  if (cfg_.require_https && !core::EqualFoldAscii(req.url.scheme, "https")) {
    req.header.Del("Authorization");
    req.url.user.reset();
  }
}

core::HTTPRequest Client::NewRequest(const core::Context& ctx, const core::URL& u,
                                     const std::optional<Range>& range) const {
  core::HTTPRequest req;
  req.url = u;
  req.ctx = ctx;
  for (const auto& [name, value] : cfg_.headers) req.header.Set(name, value);
  if (!cfg_.user_agent.empty()) req.header.Set("User-Agent", cfg_.user_agent);
  if (!cfg_.referer.empty()) req.header.Set("Referer", cfg_.referer);
  Scope s = ScopeOf(u);
  if (s.secrets) {
    for (const auto& [name, value] : cfg_.secret) req.header.Set(name, value);
  }
  if (s.cookies && !cfg_.cookies.empty()) req.header.Set("Cookie", cfg_.cookies);
  // Runs after all configured headers are in place, since those may themselves contain a Cookie or
  // Authorization that is out of scope for this URL.
  Scrub(req);
  // Set late so that configured headers cannot replace it. With a compressed body, offsets,
  // lengths and the bytes written would no longer refer to the file itself.
  req.header.Set("Accept-Encoding", "identity");
  if (range) req.header.Set("Range", range->Header());
  return req;
}

core::Result<Client::Opened> Client::Open(const core::Context& actx, const core::URL& u,
                                          const std::optional<Range>& range,
                                          std::string_view op) const {
  const std::string host = u.Hostname();
  // The slot is taken before the request and travels with the response in Opened, so it stays
  // occupied until the body has been dealt with, not merely until the headers arrive.
  auto release = cfg_.factory->Acquire(actx, host);
  if (!release) return core::Fail(release.error());
  core::ReleaseFunc give_back = std::move(*release);
  auto resp = http_->Do(NewRequest(actx, u, range));
  if (!resp) {
    // No Opened exists yet to return the slot, so this path has to do it by hand.
    give_back();
    if (actx.IsDone()) return core::Fail(CtxErr(actx, resp.error(), op, host, cfg_.stall_timeout));
    return core::Fail(core::ClassifyNetError(resp.error(), op, host));
  }
  if (resp->status == 200 || resp->status == 206) {
    return Opened(std::move(*resp), std::move(give_back), host);
  }
  // Status and header are copied out now because the response is moved away just below.
  const int status = resp->status;
  const std::string retry_after = resp->header.Get("Retry-After");
  {
    // Lives in its own block so that the body is closed and the slot returned before the error is
    // built. The result of the one read is ignored, as the status already decides the outcome.
    Opened drained(std::move(*resp), std::move(give_back), host);
    char buf[kErrorDrain];
    (void)drained.resp.body->Read(std::span<char>(buf, sizeof buf));
  }
  return core::Fail(core::HTTPStatusError(status, retry_after, host, op, *cfg_.clock));
}

namespace {

// The body of an opened response fitted to range: a 206 must start at the range's offset; a 200
// (range ignored) has its first offset bytes skipped.
core::Result<Fitted> FitBody(const core::Context& actx, core::HTTPResponse& resp,
                             const std::optional<Range>& range, std::string_view op,
                             const std::string& host, core::Duration stall) {
  // Only borrows the body, so the response must outlive the returned value.
  Fitted f{resp.body.get(), -1};
  if (!range) return f;
  if (resp.status == 206) {
    std::string value = resp.header.Get("Content-Range");
    // A 206 without Content-Range is taken at its word. One that names a different start, or
    // cannot be parsed, fails for good, since its bytes would land at the wrong place.
    if (!value.empty()) {
      auto cr = ParseContentRange(value);
      if (!cr || cr->first != range->offset) {
        auto te = NewError(ErrorKind::kRangeNotSatisfiable, std::string(op),
                           "server returned an unexpected byte range");
        te->retryable = false;
        return core::Fail(WithHost(te, 206, host));
      }
    }
  } else if (range->offset > 0) {
    PooledBuffer buf;
    // For offset 70000 the reads ask for at most 32768, 32768 and 4464 bytes, so the first byte
    // the caller sees is the one at the offset.
    int64_t left = range->offset;
    while (left > 0) {
      auto piece = buf.span().first(static_cast<size_t>(std::min<int64_t>(left, kBufferSize)));
      auto n = f.body->Read(piece);
      if (!n) return core::Fail(CtxErr(actx, n.error(), op, host, stall));
      // The body ended before the offset was reached, so there is nothing of the range to hand
      // out.
      if (*n == 0) {
        return core::Fail(core::ClassifyNetError(core::ErrUnexpectedEOF, op, host));
      }
      left -= static_cast<int64_t>(*n);
    }
  }
  // Needed for a 200 in particular, whose body runs on past the end of the range.
  if (range->length >= 0) f.remaining = range->length;
  return f;
}

core::Duration ProbeDeadline(core::Duration stall) {
  // A stall timeout of 10 s still gives a probe 30 s; one of 20 s gives it 40 s.
  return std::max<core::Duration>(std::chrono::seconds(30), 2 * stall);
}

}  // namespace

template <class T, class F>
core::Result<T> Client::Retry(const core::Context& ctx, const std::string& host,
                              F&& attempt) const {
  core::RetryPlan plan{
      .backoff = Spread20(cfg_.base_delay, cfg_.max_delay),
      .max_retries = cfg_.max_retries,
      .clock = cfg_.clock,
      .note =
          [&](const core::TaskError& te, int64_t n, core::Duration delay) {
            cfg_.logger.Debug("media request retry",
                              {{"attempt", n},
                               {"delay", delay},
                               {"kind", std::string(core::ToString(te.kind))},
                               {"host", host}});
          },
  };
  core::Result<T> r = core::Retry<T>(ctx, plan, attempt);
  if (r) return r;
  // Once the caller's context has ended, its cause is reported in place of whatever error the last
  // attempt happened to fail with.
  if (ctx.IsDone()) return core::Fail(ctx.Cause());
  return core::Fail(core::Error(core::AsTaskError(r.error())));
}

core::Result<Client::FetchResult> Client::Fetch(const core::Context& ctx, std::string_view raw,
                                                std::optional<Range> range, int64_t limit) const {
  auto u = Parse(raw);
  if (!u) return core::Fail(u.error());
  const std::string host = u->Hostname();
  return Retry<FetchResult>(ctx, host, [&]() -> core::Result<FetchResult> {
    // Made inside the attempt, so each retry starts with a full deadline rather than the remains
    // of the previous one.
    auto [actx, cancel] = core::WithTimeout(ctx, ProbeDeadline(cfg_.stall_timeout));
    // Declared before the response, hence destroyed after it: the body is closed and the slot
    // returned before the context is cancelled.
    CancelOnExit cancel_at_end{cancel};
    auto opened = Open(actx, *u, range, "probe");
    if (!opened) return core::Fail(opened.error());
    auto fitted = FitBody(actx, opened->resp, range, "probe", host, cfg_.stall_timeout);
    if (!fitted) return core::Fail(fitted.error());
    FetchResult out;
    PooledBuffer buf;
    // One byte above the limit is enough to tell a body that fits from one that does not. With a
    // limit of 100, reading stops at 101 bytes, which fails below, while exactly 100 passes.
    const size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
    while (out.body.size() < cap) {
      auto piece = buf.span().first(std::min(kBufferSize, cap - out.body.size()));
      auto n = fitted->Read(piece);
      if (!n) return core::Fail(CtxErr(actx, n.error(), "probe", host, cfg_.stall_timeout));
      if (*n == 0) break;
      out.body.append(piece.data(), *n);
    }
    if (static_cast<int64_t>(out.body.size()) > limit) {
      return core::Fail(NewError(ErrorKind::kUnsupported, "probe",
                                 fmt::format("resource larger than {} bytes", limit)));
    }
    // The limiter is charged once for the whole body, after it has been read; the wait still
    // counts against the attempt's deadline.
    if (auto w = cfg_.limiter->WaitN(actx, static_cast<int64_t>(out.body.size())); !w) {
      return core::Fail(w.error());
    }
    // Taken from the request the response belongs to, not from the URL passed in, as redirects may
    // have changed it.
    out.final_url = opened->resp.request.url.String();
    return out;
  });
}

core::Result<Client::SizeResult> Client::Size(const core::Context& ctx,
                                              std::string_view raw) const {
  auto u = Parse(raw);
  if (!u) return core::Fail(u.error());
  const std::string host = u->Hostname();
  return Retry<SizeResult>(ctx, host, [&]() -> core::Result<SizeResult> {
    auto [actx, cancel] = core::WithTimeout(ctx, ProbeDeadline(cfg_.stall_timeout));
    CancelOnExit cancel_at_end{cancel};
    // Asks for a single byte, "bytes=0-0", because the Content-Range of a 206 can state the full
    // size without the body being transferred.
    auto opened = Open(actx, *u, Range{0, 1}, "probe");
    if (!opened) return core::Fail(opened.error());
    const auto& resp = opened->resp;
    if (resp.status == 206) {
      auto cr = ParseContentRange(resp.header.Get("Content-Range"));
      if (cr && cr->total > 0) return SizeResult{cr->total, true};
      // The content length is no substitute here, as it describes the one-byte part.
      return SizeResult{-1, false};
    }
    // A 200 means the range was ignored, so the content length covers the whole resource; -1
    // stands for an unknown size.
    return SizeResult{resp.content_length >= 0 ? resp.content_length : -1, false};
  });
}

core::Result<int64_t> Client::ToFile(const core::Context& ctx, std::string_view raw,
                                     std::optional<Range> range, const std::string& path,
                                     const WrapFunc& wrap, const ProgressFunc& progress) const {
  auto u = Parse(raw);
  if (!u) return core::Fail(u.error());
  const ProgressFunc report = progress ? progress : ProgressFunc([](int64_t) {});
  return Retry<int64_t>(ctx, u->Hostname(), [&]() -> core::Result<int64_t> {
    // Counts what this attempt has announced. If it fails after reporting 40000 bytes, -40000 is
    // reported, so the caller's sum is right again before a retry starts from the beginning.
    int64_t reported = 0;
    auto r = FileAttempt(ctx, *u, range, path, wrap, report, reported);
    if (!r && reported != 0) report(-reported);
    return r;
  });
}

core::Result<int64_t> Client::FileAttempt(const core::Context& ctx, const core::URL& u,
                                          const std::optional<Range>& range,
                                          const std::string& path, const WrapFunc& wrap,
                                          const ProgressFunc& progress, int64_t& reported) const {
  const std::string host = u.Hostname();
  const core::Duration stall_d = cfg_.stall_timeout;
  // Unlike the probes, a download gets no overall deadline; it may take as long as it needs while
  // data keeps arriving.
  auto derived = core::WithCancelCause(ctx);
  const core::Context& actx = derived.first;
  core::CancelCauseFunc cancel = derived.second;
  // The timer runs from before the request: a server that never answers stalls too.
  core::StallTimer stall(*cfg_.clock, stall_d, cancel);
  CancelOnExit cancel_at_end{[cancel] { cancel(core::ErrCanceled); }};

  auto opened = Open(actx, u, range, "read");
  if (!opened) return core::Fail(opened.error());
  auto fitted = FitBody(actx, opened->resp, range, "read", host, stall_d);
  if (!fitted) return core::Fail(fitted.error());

  // Opened only after the response has been accepted, so a refused request leaves an existing file
  // alone. Truncation discards whatever an earlier attempt wrote.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return core::Fail(ClassifyLocal(platform::Errno("open", path), "write"));
  // The mode passed to open affects only a newly created file; this call also restricts one that
  // already existed.
  if (::fchmod(fd.Get(), 0600) != 0) {
    return core::Fail(ClassifyLocal(platform::Errno("chmod", path), "write"));
  }
  FdWriter file(fd.Get(), path);
  // A new wrapper per attempt, because a decrypting writer carries state from block to block.
  // Being declared after file, it is destroyed before the writer it refers to.
  std::unique_ptr<WriteCloser> wrapped = wrap ? wrap(file) : nullptr;
  Writer& out = wrapped ? static_cast<Writer&>(*wrapped) : file;

  // Copy.
  int64_t copied = 0;
  {
    PooledBuffer buf;
    stall.Kick();
    for (;;) {
      auto n = fitted->Read(buf.span());
      if (!n) return core::Fail(CtxErr(actx, n.error(), "read", host, stall_d));
      if (*n == 0) break;
      // Time spent waiting for the limiter or the disk is not the server's silence, so the timer
      // rests until the write is done.
      stall.Pause();
      if (auto w = cfg_.limiter->WaitN(actx, static_cast<int64_t>(*n)); !w) {
        return core::Fail(CtxErr(actx, w.error(), "read", host, stall_d));
      }
      if (auto w = out.Write(buf.span().first(*n)); !w) {
        // An error that already has a kind, such as bad padding from the decrypting writer, passes
        // through unchanged; others are treated as local write failures.
        if (core::As<core::TaskError>(w.error())) return core::Fail(w.error());
        return core::Fail(ClassifyLocal(w.error(), "write"));
      }
      stall.Kick();
      progress(static_cast<int64_t>(*n));
      reported += static_cast<int64_t>(*n);
      copied += static_cast<int64_t>(*n);
    }
  }
  // Compares bytes received, before any decryption. If 900 of 1000 requested bytes arrive, the
  // attempt fails even though the body ended without a read error.
  if (range && range->length >= 0 && copied != range->length) {
    auto te = NewError(ErrorKind::kNetwork, "read", "short range response", core::ErrUnexpectedEOF);
    te->host = host;
    return core::Fail(te);
  }
  if (wrapped) {
    // Must come before fsync: closing the wrapper checks the end of the data and writes the bytes
    // it had held back.
    if (auto c = wrapped->Close(); !c) return core::Fail(c.error());
  }
  if (::fsync(fd.Get()) != 0) {
    return core::Fail(ClassifyLocal(platform::Errno("fsync", path), "write"));
  }
  // Closed explicitly so that an error from closing reaches the caller.
  if (auto c = fd.Close(path); !c) return core::Fail(ClassifyLocal(c.error(), "write"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Fail(ClassifyLocal(platform::Errno("stat", path), "write"));
  }
  // The file's size is returned instead of copied, since removing the padding makes a decrypted
  // file shorter than the transfer.
  return static_cast<int64_t>(st.st_size);
}

}  // namespace dovrik::media::fetch
