// The small shared rules of FTP and SFTP transfers: the retry policy and its delays, the number of
// connections a task gets, servers' connection-limit answers, local file errors, the safe join of
// part-file names, the parse of links and the raw dialer of protocol connections. Stateless: safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/credential.h"
#include "core/errors.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/url.h"
#include "protocol/xfer/conn.h"

namespace dovrik::xfer {

// "server connection limit reached": joined into protocol errors of logins refused for a
// connection limit, so that the engine gives up that extra connection instead of retrying it.
extern const core::Error ErrConnLimit;
// "path escapes the allowed directory": SafeJoin's refusal.
extern const core::Error ErrPathEscapes;

// The longest wait between two runs, a server's Retry-After included.
inline constexpr core::Duration kMaxWait = std::chrono::hours(1);

struct RetryPolicy {
  int64_t max_retries = 8;  // negative: never retry
  core::Duration base_delay = std::chrono::seconds(1);
  core::Duration max_delay = std::chrono::seconds(120);

  // Base doubled per attempt up to the maximum, jittered by [0.75, 1.25), at most kMaxWait.
  core::BackoffPolicy Backoff() const;
};

// The current settings snapshot of env, the built-in settings without one.
std::shared_ptr<const core::Settings> SettingsOf(const core::Env& env);

// unsupported "directory: use ListDir" (op "probe", the host set): a probe or run of a folder.
core::Error DirectoryError(std::string_view host);

// The policy of the settings' downloads.retry: maxRetries, lowered to cap when cap is 0 or more
// and smaller; baseDelayMs (1 s when not positive); maxDelayMs (120 s when not positive), at least
// the base delay.
RetryPolicy PolicyFromSettings(const core::Settings& settings, int64_t cap = -1);

// The wait before attempt (from 1) by policy.Backoff(): at least retry_after, at most kMaxWait.
core::Duration Delay(const RetryPolicy& policy, int64_t attempt, core::Duration retry_after);

// Waits d; the context's error when it ends first (also at once for d <= 0 on an ended context).
core::Result<void> Sleep(const core::Context& ctx, core::Duration d);

// Told of each failed run of op that Retry runs again: its error and the wait before the next.
using RetryNote = std::function<void(const core::TaskError& err, core::Duration delay)>;

// A note that logs each retry to report ("attempt failed, retrying" with "error" and "delayMs")
// and tells it (Reporter::Retrying).
RetryNote NoteTo(std::shared_ptr<core::Reporter> report);

// Runs op until it succeeds, fails with a non-retryable error or runs out of retries (at most
// max_retries + 1 runs); the context's error when it ends. note (may be empty) hears of each retry
// before its wait.
core::Result<void> Retry(const core::Context& ctx, const RetryPolicy& policy,
                         const std::function<core::Result<void>()>& op,
                         const RetryNote& note = nullptr);

// The parallel connections for a task (null: no task options): the protocol default (4 when not
// positive), the task's wish, lowered by downloads.defaultConnections, the task's and the settings'
// maxima and noSegmentation. At least 1.
int64_t WantedConnections(const core::Task* task, int64_t protocol_default,
                          const core::Settings& settings);

// Whether a server message speaks of a connection limit (case ignored).
bool LooksLikeConnLimit(std::string_view message);

// The task error of a local file failure: a task error in the chain unchanged; canceled,
// disk_full and permission as the network classification finds them; else permission or io.
// Null for no error.
std::shared_ptr<const core::TaskError> ClassifyLocal(const core::Error& err, std::string_view op);

// name joined under folder; "" and "." are ErrPathEscapes, other refusals "<ErrPathEscapes>:
// <cause>" wrapping both.
core::Result<std::string> SafeJoin(const std::string& folder, std::string_view name);

// "transfer stalled: no data received for <period>", kind timeout, operation "read".
std::shared_ptr<core::TaskError> StallError(std::string_view host, core::Duration period);

// The stored credential of a transfer: the one named by credential_id (which must have one of
// types), else the one the store finds for url among types (by_host set). Task errors with op
// "connect": invalid_input "credential not found", "credential type <t> cannot be used for
// <protocol>"; internal "credential lookup failed"; the context's error when cancelled. No
// credential without a store.
struct FoundCredential {
  std::optional<core::Credential> cred;
  bool by_host = false;
};
core::Result<FoundCredential> LookupCredential(const core::Context& ctx, const core::Env& env,
                                               std::string_view url, std::string_view credential_id,
                                               const std::vector<core::CredentialType>& types,
                                               std::string_view protocol);

// The trimmed link parsed; else invalid_input "invalid <protocol> URL" (op "probe") caused by the
// parser's own reason.
core::Result<core::URL> ParseLink(std::string_view raw, std::string_view protocol);

// The dialer for protocol connections: the factory's own (global proxy settings) when the task
// proxy is blank, else one through the task proxy when the factory can apply it to raw
// connections.
core::Result<DialContextFunc> RawDialer(const core::Env& env, std::string_view task_proxy);

}  // namespace dovrik::xfer
