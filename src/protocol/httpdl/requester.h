// Every HTTP request of a download run or probe goes through a Requester: it holds the run's
// configuration, its own HTTP client (whose redirect policy scrubs secrets hop by hop), the task's
// headers split into ordinary and secret ones, and the run's log with its warn-once set. A Source
// is one URL of the run (the task's URL, a mirror, or a source handed over by another downloader)
// with what the transfers learn about it. Failures come back as classified task errors whose URLs
// are redacted. The stall Watchdog of one request lives here too.
//
// Thread-safety: a Requester is shared by every worker of its run; nothing of it changes after
// NewRequester except the warn-once set, which guards itself. A Source is shared too: its atomics
// are lock-free, Source::mu guards the members marked below and is held only briefly;
// resolve_mu is taken before mu, never after. Requester and its sources must not outlive the
// Downloader that made them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/contracts.h"
#include "core/credential.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/log.h"
#include "core/services.h"
#include "core/task.h"
#include "core/url.h"
#include "protocol/httpdl/auth.h"
#include "protocol/httpdl/options.h"

namespace dovrik::httpdl {

// Sentinels of the HTTP transfer, compared with core::Is through any wrapping.
extern const core::Error ErrHeaderTimeout;  // "timed out waiting for response headers"
extern const core::Error ErrStalled;        // "stalled"
extern const core::Error ErrRemoteChanged;  // "remote file changed"
extern const core::Error ErrNoRanges;       // "server does not honour byte ranges"
extern const core::Error ErrRetryNow;       // "retry now": retry at once, not counted
extern const core::Error ErrPreempted;      // "preempted by a faster source"

// States of a source.
inline constexpr int32_t kStatePending = 0;   // a mirror not yet verified
inline constexpr int32_t kStateUsable = 1;    // may serve requests
inline constexpr int32_t kStateRejected = 2;  // refused by mirror verification
inline constexpr int32_t kStateFailed = 3;    // failed; not used again in this run

// Adds request-specific headers (Range, If-Range, ...) to a request being built.
using HeaderHook = std::function<void(core::Header&)>;

// One URL of a run. Made by Requester::NewSource, never shared between runs; held by shared_ptr
// because the workers of the run and the authentication stamps of its requests all refer to it.
struct Source {
  // Set at construction.
  int idx = 0;
  SourceSpec given;
  core::URL orig;            // the starting URL, without user information
  std::string label;         // host with the port when one is written: host-limit key, log host
  std::string acquire_host;  // host name without port: the host of this source's task errors

  std::atomic<int32_t> state{kStateUsable};
  std::atomic<int32_t> active{0};     // segmented connections working on this source
  std::atomic<int32_t> streaming{0};  // of those, the ones receiving body data
  std::atomic<bool> no_if_range{false};

  AuthState auth;  // guards itself

  // Serialises re-resolutions of an expired URL; taken before mu.
  std::mutex resolve_mu;

  mutable std::mutex mu;  // guards the members down to last_err
  std::string final_url;  // where data requests go
  std::string final_host;
  int gen = 0;  // raised when final_url is re-resolved
  bool rearmed = true;
  std::string etag;
  std::string last_mod;
  double speed = 0;  // bytes per second of one connection, moving average
  std::shared_ptr<core::TaskError> last_err;

  // final_url and gen.
  std::pair<std::string, int> DataURL() const;
  std::string DataHost() const;
  // etag and last_mod.
  std::pair<std::string, std::string> Validators() const;
  std::shared_ptr<core::TaskError> Err() const;
  double PerConnSpeed() const;
  // Takes what the probe learned: the final URL and the validators.
  void SetInfo(const std::string& final, const std::string& etag_value,
               const std::string& last_modified);
  // Caller holds mu. Sets final_url, and final_host when url parses with a host.
  void SetFinalLocked(const std::string& url);
  void RecordErr(std::shared_ptr<core::TaskError> err);
  // speed becomes the sample when it is 0, else 0.7 speed + 0.3 sample.
  void ObserveSpeed(double sample);
};

// A response from Requester::Send and the function that ends its request; call cancel once the
// body is no longer read.
struct Sent {
  core::HTTPResponse resp;
  core::CancelFunc cancel;
};

class Requester {
 public:
  // Made by Downloader::NewRequester.
  Requester(const Downloader& d, core::Env env, core::Task task,
            std::shared_ptr<core::Reporter> report, RunConfig cfg, core::HTTPClient factory_client);
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  const Downloader& downloader() const { return d_; }
  const core::Env& env() const { return env_; }
  const core::Task& task() const { return task_; }
  const std::shared_ptr<core::Reporter>& report() const { return report_; }
  const RunConfig& cfg() const { return cfg_; }
  const core::HTTPClient& client() const { return client_; }
  const std::string& task_host() const { return task_host_; }
  const core::Header& base() const { return base_; }
  const core::Header& secret() const { return secret_; }

  // Closes the idle connections of this run's client.
  void Close();

  // One line of the task log (through the reporter) and of the daemon log ("httpdl: " prefix).
  void Logf(core::Level level, std::string_view message, const core::StringMap& attrs = {});
  // Logf at warn level the first time key is used in this requester; later calls do nothing.
  void WarnOnceKey(std::string_view key, std::string_view message,
                   const core::StringMap& attrs = {});

  // A source for given.url (trimmed); index is its place in the run's list. invalid_input
  // "invalid source URL" when it does not parse or has no host.
  core::Result<std::shared_ptr<Source>> NewSource(const core::Context& ctx, int index,
                                                  SourceSpec given);

  // A ready request to url for src with every header class applied. Errors: invalid_input
  // "invalid URL"; a Prepare hook's task error unchanged, its other errors as auth_required.
  core::Result<core::HTTPRequest> Build(const core::Context& ctx, Source& src,
                                        std::string_view method, std::string_view url,
                                        const HeaderHook& hook = nullptr);
  // Builds and sends in the source's authentication turn; the client's error unmapped.
  core::Result<core::HTTPResponse> Do(const core::Context& ctx, Source& src,
                                      std::string_view method, std::string_view url,
                                      const HeaderHook& hook = nullptr);
  // Do with a limit on the wait for response headers (none when header_timeout <= 0). Errors are
  // task errors (NetErr with operation "connect"), or ctx's own error once ctx has ended.
  core::Result<Sent> Send(const core::Context& ctx, Source& src, std::string_view method,
                          std::string_view url, const HeaderHook& hook,
                          core::Duration header_timeout);

  // The error of a failed request: TransportErr with the header-timeout flag taken from the
  // request context's cause or err. ctx, the caller's context, decides about cancellation.
  core::Error NetErr(const core::Context& req_ctx, const core::Context& ctx,
                     const core::Error& err, const Source* src, std::string_view op) const;
  // ctx's own error once it ended; else a timeout for a stall or a header time-out; a task error
  // unchanged; anything else classified, with the URLs in its message redacted.
  core::Error TransportErr(const core::Context& ctx, const core::Error& err, const Source* src,
                           std::string_view op, bool stalled, bool header_timeout) const;
  // The task error of a response with an unexpected status (retryable when in retry_on; a 401
  // carries the authentication's refusal reason).
  std::shared_ptr<core::TaskError> StatusError(const core::HTTPResponse& resp, const Source& src,
                                               std::string_view op) const;

  // Source authentication (auth.cc).
  // The credential a new source starts with and whether it is only a hint (a user name).
  std::pair<std::optional<core::Credential>, bool> GivenCredential(const core::Context& ctx,
                                                                   const core::URL& url);
  // The task's named credential, for the task's own host only.
  std::optional<core::Credential> SelectedCredential(const core::Context& ctx,
                                                     const core::URL& url);
  // A stored credential for url of the asked types; none without types or store.
  std::optional<core::Credential> StoredCredential(const core::Context& ctx, const core::URL& url,
                                                   bool basic, bool bearer);
  // The Authorization value for a request to url, or "", and its Digest generation.
  std::pair<std::string, uint64_t> Authorization(Source& src, std::string_view method,
                                                 const core::URL& url);
  // Sets or removes Authorization on a redirect hop; strip: the hop lost the task's secrets.
  void AuthorizeHop(AuthStamp& stamp, core::HTTPRequest& hop, bool strip);
  // Why no credential may go to url, or "".
  std::string Withheld(const Source& src, const core::URL& url) const;
  // Whether to retry a 403 or 404 with a held credential.
  bool Unchallenged(Source& src, const core::HTTPResponse& resp);
  // Whether to retry a 401; when not, the source's refusal reason is set.
  bool Challenge(const core::Context& ctx, Source& src, const core::HTTPResponse& resp);

 private:
  // Scrubs a redirected request: the redirect policy's last step.
  void RedirectHop(core::HTTPRequest& next, std::span<const core::HTTPRequest> via);

  // Set at construction.
  const Downloader& d_;
  core::Env env_;
  core::Task task_;
  std::shared_ptr<core::Reporter> report_;
  RunConfig cfg_;
  core::HTTPClient client_;
  std::string task_host_;
  core::Header base_;
  core::Header secret_;

  std::mutex warn_mu_;  // guards warned_
  std::set<std::string, std::less<>> warned_;
};

// The stall timer of one request: cancels it with ErrStalled when no data came for d. Kick after
// every chunk, Pause while waiting for bandwidth, Stop when the request ends (the destructor stops
// too). Its timer runs on a thread of its own that only sets the flag and calls cancel.
class Watchdog {
 public:
  Watchdog(core::Duration d, core::CancelCauseFunc cancel);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Restarts the countdown with the full time.
  void Kick();
  // Stops the countdown until the next Kick.
  void Pause();
  // Stops for good; the timer can no longer fire.
  void Stop();
  // Whether the timer went off.
  bool Fired() const { return fired_.load(); }

 private:
  void Loop(std::stop_token stop);

  const core::Duration d_;
  core::CancelCauseFunc cancel_;
  std::atomic<bool> fired_{false};

  std::mutex mu_;  // guards deadline_, armed_, parked_
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = true;
  bool parked_ = false;  // the loop waits for a Kick without a deadline

  std::jthread thread_;  // last: started after the members above exist
};

// Whether err's chain holds a reset, refused or aborted connection.
bool IsResetOrRefused(const core::Error& err);

}  // namespace dovrik::httpdl
