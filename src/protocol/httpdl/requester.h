// Every HTTP request of a download run or probe goes through a Requester: it holds the run's
// configuration, its own HTTP client (whose redirect policy scrubs secrets hop by hop), the task's
// headers split into ordinary and secret ones, and the run's log with its warn-once set. Requests
// go to the run's sources (source.h). Failures come back as classified task errors whose URLs
// are redacted.
//
// Thread-safety: a Requester is shared by every worker of its run; nothing of it changes after
// NewRequester except the warn-once set, which guards itself. Requester and its sources must not
// outlive the Downloader that made them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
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
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/options.h"
#include "protocol/httpdl/source.h"

namespace dovrik::httpdl {

class Downloader;

// Adds request-specific headers (Range, If-Range, ...) to a request being built.
using HeaderHook = std::function<void(core::Header&)>;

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

  // Ends the run's use of its client: the client's idle connections are closed when no other run
  // uses its transport (transport_users.h). Once; the destructor calls it too.
  void Close();

  // One line of the task log (through the reporter) and of the daemon log ("httpdl: " prefix).
  void Logf(core::Level level, std::string_view message, const core::StringMap& attrs = {});
  // A failed attempt tried again after delay: the warn line "retrying" (host, attempt, delayMs,
  // error) and the error shown on the task (Reporter::Retrying).
  void NoteRetry(const core::TaskError& err, core::Duration delay, int attempt,
                 std::string_view host);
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
  core::Error NetErr(const core::Context& req_ctx, const core::Context& ctx, const core::Error& err,
                     const Source* src, std::string_view op) const;
  // ctx's own error once it ended; else a timeout for a stall or a header time-out; a task error
  // unchanged; anything else classified, with the URLs in its message redacted.
  core::Error TransportErr(const core::Context& ctx, const core::Error& err, const Source* src,
                           std::string_view op, bool stalled, bool header_timeout) const;
  // The task error of a response with an unexpected status (retryable when in retry_on; a 401
  // carries the authentication's refusal reason; a 401 or 403 says so when an Authorization
  // header was withheld over plain HTTP).
  std::shared_ptr<core::TaskError> StatusError(const core::HTTPResponse& resp, const Source& src,
                                               std::string_view op) const;

  // Source authentication (auth.cc).
  Authenticator& auth() { return auth_; }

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
  bool closed_ = false;
  std::string task_host_;
  core::Header base_;
  core::Header secret_;

  Authenticator auth_{*this};

  std::mutex warn_mu_;  // guards warned_
  std::set<std::string, std::less<>> warned_;
  // An Authorization header was dropped from a plain-HTTP request under
  // security.requireHttpsForCredentials.
  std::atomic<bool> auth_withheld_{false};
};

// Whether err's chain holds a reset, refused or aborted connection.
bool IsResetOrRefused(const core::Error& err);

// Whether child is parent (any case, one final dot ignored) or a name under it that belongs to the
// same registrable domain by the public-suffix list: "dl.example.com" under "example.com" is,
// "user.github.io" under "github.io" is not. IP literals are never under anything.
bool IsDomainOrSubdomain(std::string_view child, std::string_view parent);

}  // namespace dovrik::httpdl
