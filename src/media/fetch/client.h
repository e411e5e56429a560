// The single HTTP path of native stream downloads: playlists, manifests, keys, size probes and
// media segments all go through one Client. It sends the task's ordinary headers everywhere, its
// secret headers only to the host the task named and its cookies only to that host's site (never
// after a downgrade from https), asks for byte ranges and copes with servers that ignore them,
// takes a per-host slot of the factory for every request until its body is closed, charges every
// byte to the task's limiter, cancels transfers that stall, retries transient failures with
// jittered exponential backoff, and reports every failure as a task error with a kind, an operation
// ("probe", "read" or "write") and the host.
//
// Thread-safety: a Client never changes after New and is shared by every worker of a download.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/log.h"
#include "core/services.h"
#include "core/url.h"
#include "media/fetch/writer.h"

namespace dovrik::media::fetch {

// A byte range of a resource; a negative length runs to its end.
struct Range {
  int64_t offset = 0;
  int64_t length = -1;

  // "bytes=<offset>-" and, for a non-negative length, the last byte position.
  std::string Header() const;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Config {
  std::shared_ptr<core::HTTPClientFactory> factory;  // required
  std::string proxy;                                 // handed to the factory unchanged
  std::shared_ptr<core::Limiter> limiter;            // none: unlimited
  std::string user_agent;                            // empty: no User-Agent header
  std::string referer;
  std::map<std::string, std::string> headers;  // sent to every host
  std::map<std::string, std::string> secret;   // sent only to the origin's host
  std::string cookies;                         // one Cookie value, sent only to the origin's site
  std::string origin;  // the task's URL; empty or unparsable: no secret and no cookie is sent
  bool require_https = false;      // no Authorization and no URL user information over plain HTTP
  int max_retries = 0;             // retries after the first attempt
  core::Duration base_delay{};     // 1 s when not positive
  core::Duration max_delay{};      // 30 s when not positive; at least base_delay
  core::Duration stall_timeout{};  // 30 s when not positive
  core::Logger logger;             // retry records
  const core::Clock* clock = nullptr;  // retry waits and stall timers; the system clock when null
};

// Called with every count of body bytes received, and with the negated total of a failed attempt.
using ProgressFunc = std::function<void(int64_t)>;

class Client {
 public:
  // Fails with the plain error "fetch: nil HTTP factory" without a factory, and with internal
  // "cannot build HTTP client" (operation connect) when the factory cannot make one.
  [[nodiscard]] static core::Result<std::shared_ptr<Client>> New(Config cfg);

  struct FetchResult {
    std::string body;
    std::string final_url;  // the URL that produced the body, after redirects
  };
  // A GET read into memory, at most limit bytes (unsupported "resource larger than <limit>
  // bytes" past it), under a deadline of max(30 s, 2 × stall timeout) per attempt.
  [[nodiscard]] core::Result<FetchResult> Fetch(const core::Context& ctx, std::string_view raw,
                                                std::optional<Range> range, int64_t limit) const;

  struct SizeResult {
    int64_t size = -1;  // -1: unknown
    bool ranged = false;
  };
  // The total size of a resource, from a bytes=0-0 request, and whether ranges are answered.
  [[nodiscard]] core::Result<SizeResult> Size(const core::Context& ctx, std::string_view raw) const;

  // Downloads the resource or range into path (created or truncated, owner-only), through wrap's
  // writer when given; every attempt starts the file over. Returns the file's size on disk. A
  // failed request leaves an existing file untouched; a failed transfer leaves what it wrote.
  [[nodiscard]] core::Result<int64_t> ToFile(const core::Context& ctx, std::string_view raw,
                                             std::optional<Range> range, const std::string& path,
                                             const WrapFunc& wrap,
                                             const ProgressFunc& progress) const;

  const Config& config() const { return cfg_; }

  // Use New.
  Client(Config cfg, std::shared_ptr<core::HTTPClient> http, std::optional<core::URL> origin);

 private:
  struct Scope {
    bool secrets = false;
    bool cookies = false;
  };
  struct Opened;
  class Attempt;

  Scope ScopeOf(const core::URL& u) const;
  void Scrub(core::HTTPRequest& req) const;
  core::HTTPRequest NewRequest(const core::Context& ctx, const core::URL& u,
                               const std::optional<Range>& range) const;
  core::Result<Opened> Open(const core::Context& actx, const core::URL& u,
                            const std::optional<Range>& range, std::string_view op) const;
  core::Result<int64_t> FileAttempt(const core::Context& ctx, const core::URL& u,
                                    const std::optional<Range>& range, const std::string& path,
                                    const WrapFunc& wrap, const ProgressFunc& progress,
                                    int64_t& reported) const;
  template <class T, class F>
  core::Result<T> Retry(const core::Context& ctx, const std::string& host, F&& attempt) const;

  // Set at construction.
  Config cfg_;
  std::shared_ptr<core::HTTPClient> http_;
  std::optional<core::URL> origin_;
};

// Trims and parses raw; only http and https URLs with a host pass. Otherwise invalid_input
// "invalid or unsupported media URL" (operation probe).
[[nodiscard]] core::Result<core::URL> Parse(std::string_view raw);

// Whether two URLs belong to one site: equal host names (ports ignored, any case), or, for names
// that are not IP literals, the same registrable domain by the public-suffix list.
bool SameSite(const core::URL& a, const core::URL& b);

// base × 2^attempt (the shift capped at 30, saturating at max), varied by a factor of 0.8 to 1.2,
// never above max.
core::Duration Backoff(core::Duration base, core::Duration max, int attempt);

// "bytes <first>-<last>/<total or *>": the first byte and the total (-1 for "*").
struct ContentRange {
  int64_t first = 0;
  int64_t total = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The task error of a local file failure: permission, disk_full or io (then wrapping the cause in
// a WriteError), with the error's own text as message.
std::shared_ptr<core::TaskError> ClassifyLocal(const core::Error& err, std::string op);

// The cause of an io task error made for a local write failure; its text is the wrapped error's.
struct WriteError final : core::ErrorDetail {
  explicit WriteError(core::Error e) : err(std::move(e)) {}
  core::Error err;
  std::string Message() const override { return err.Message(); }
  core::Error Cause() const override { return err; }
};

}  // namespace dovrik::media::fetch
