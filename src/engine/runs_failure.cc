// What a failed run means: paused, waiting for disk or network, retried after a backoff, or failed
// for good; the record of network failures; the retirement of finished tasks from memory; and the
// notifications the engine publishes.
#include <algorithm>

#include <fmt/format.h>

#include "config/manager.h"
#include "core/backoff.h"
#include "core/errors.h"
#include "core/id.h"
#include "core/meta_keys.h"
#include "core/timefmt.h"
#include "engine/internal/runs.h"
#include "engine/run.h"
#include "engine/validate.h"
#include "netx/monitor.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr core::Duration kDiskWait = std::chrono::seconds(30);
constexpr core::Duration kNetworkWait = std::chrono::seconds(10);
// Handed to core::Backoff as the limit for the delay an error itself asks for through
// retry_after_ms.
constexpr core::Duration kMaxRetryAfter = std::chrono::hours(1);
constexpr core::Duration kRecordTimeout = std::chrono::seconds(10);
constexpr size_t kNotificationBody = 512;

// These kinds mean a lost network only while the scheduler is offline; kOffline is absent because
// FailureLocked tests for it by itself, whatever the scheduler says.
bool NetworkKind(core::ErrorKind k) {
  using K = core::ErrorKind;
  return k == K::kDNS || k == K::kNetwork || k == K::kTimeout || k == K::kConnectionRefused;
}

// Kinds outside the list, such as kCanceled, kDiskFull and kInternal, leave neither a stored
// record nor a host report, since RecordFailure returns at once for them.
bool RecordedKind(core::ErrorKind k) {
  using K = core::ErrorKind;
  switch (k) {
    case K::kDNS: case K::kTLS: case K::kHTTP: case K::kProxy: case K::kNetwork:
    case K::kOffline: case K::kTimeout: case K::kForbidden: case K::kNotFound:
    case K::kRateLimited: case K::kServerError: case K::kAuthRequired:
    case K::kConnectionRefused: case K::kRangeNotSatisfiable:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The message is redacted here, before the copy reaches the task, the log or a notification. The
// time given as at is used only when err carries none, so a copy of a copy keeps the first time.
std::shared_ptr<core::TaskError> CloneTaskError(const core::TaskError& err, core::Time at) {
  auto copy = std::make_shared<core::TaskError>();
  copy->kind = err.kind;
  copy->code = err.code;
  copy->message = security::RedactString(err.message);
  copy->op = err.op;
  copy->host = err.host;
  copy->retryable = err.retryable;
  copy->retry_after_ms = err.retry_after_ms;
  copy->at = err.at == core::Time{} ? at : err.at;
  return copy;  // the cause stays behind: it is never stored or shown
}

// Both delays are lifted to at least 1 ms, and the maximum to at least the base, so the policy
// never gets an upper limit below its start: base 5000 with maximum 1000 gives 5000 and 5000.
core::Duration internal::Runs::Backoff(int64_t attempt, const core::TaskError& err,
                                       const core::Settings& settings) const {
  using std::chrono::milliseconds;
  const auto& retry = settings.downloads.retry;
  core::BackoffPolicy policy{
      .base = milliseconds(std::max<int64_t>(1, retry.base_delay_ms)),
      .max = milliseconds(std::max<int64_t>(1, std::max(retry.max_delay_ms, retry.base_delay_ms))),
      .spread = core::Spread::kBaseToDelay,
      .retry_after_limit = kMaxRetryAfter,
      .jitter = jitter_,
  };
  return core::Backoff(policy, attempt, milliseconds(err.retry_after_ms));
}

// Picks the task's next state by the first branch that fits. The order matters: a retryable
// network error while offline must wait for the network and not use up an attempt. The bool
// returned is true only for a final failure.
std::pair<std::shared_ptr<core::TaskError>, bool> internal::Runs::FailureLocked(
    const std::shared_ptr<Entry>& entry, const RunCtl& run, const core::Error& error,
    ChangeBatch& pass) {
  core::Time now = pass.now;
  auto found = core::AsTaskError(error);
  if (!found) found = core::NewError(core::ErrorKind::kInternal, "", "unknown failure");
  auto err = CloneTaskError(*found, now);
  if (err->host.empty()) err->host = run.host;
  core::Task& t = *entry->t;
  t.error = err;
  // Only the retry branch writes this key again, so a task that ends up paused, failed or in
  // another wait shows no outdated retry time.
  t.meta.erase(core::meta::kRetryAt);

  auto settings = cfg_.Current();
  // The task's own setting wins unless it is 0. A negative one gives a budget of 0, which fails
  // the attempts test below on the first failure.
  int64_t budget = t.options.max_retries > 0   ? t.options.max_retries
                   : t.options.max_retries < 0 ? 0
                                               : settings->downloads.retry.task_retries;
  auto wait = [&](core::WaitReason why) {
    t.status = core::Status::kWaiting;
    t.wait_reason = why;
  };
  if (err->kind == core::ErrorKind::kCanceled) {
    t.status = core::Status::kPaused;
    t.wait_reason = core::WaitReason::kNone;
  } else if (err->kind == core::ErrorKind::kDiskFull) {
    wait(core::WaitReason::kDisk);
    entry->disk_at = now + kDiskWait;
  } else if (err->kind == core::ErrorKind::kOffline ||
             (!scheduler_.OnlineLocked() && NetworkKind(err->kind))) {
    wait(core::WaitReason::kNetwork);
    entry->retry_at = now + kNetworkWait;
  } else if (err->retryable && t.attempts < budget) {
    // Counted before the delay is worked out, so the first retry asks for attempt 1. With a budget
    // of 3, failures that find 0, 1 or 2 attempts are retried and one that finds 3 is final.
    ++t.attempts;
    core::Duration delay = Backoff(t.attempts, *err, *settings);
    wait(core::WaitReason::kRetry);
    entry->retry_at = now + delay;
    t.meta[core::meta::kRetryAt] = core::FormatRFC3339(*entry->retry_at);
    logs_.Add(entry->id, "warn", "download failed, retrying",
              {{"error", err->Message()},
               {"attempt", std::to_string(t.attempts)},
               {"delayMs", core::DelayMsText(delay)}});
  } else {
    // FailLocked touches, saves and announces the entry itself, so this path returns before the
    // pass.Changed call that the other branches share.
    FailLocked(entry, err, pass);
    return {err, true};
  }
  pass.Changed(entry);
  return {err, false};
}

void internal::Runs::FailLocked(const std::shared_ptr<Entry>& entry,
                                std::shared_ptr<core::TaskError> err, ChangeBatch& pass) {
  core::Task& t = *entry->t;
  t.status = core::Status::kFailed;
  t.wait_reason = core::WaitReason::kNone;
  t.phase.clear();
  t.error = err;
  entry->Touch(pass.now);
  pass.Save(entry);
  pass.Announce(core::kEventTaskFailed, entry);
  stats_.AddFailed(t.category, HostOf(t.url), pass.now);
  if (cfg_.Current()->general.notifications.on_error) {
    pass.events.push_back(NotificationEvent(core::kLevelError, "Download failed",
                                            t.name + ": " + (err ? err->message : ""), entry->id,
                                            "retry"));
  }
  logs_.Add(entry->id, "error", "download failed", {{"error", core::ErrorText(err)}});
  ticker_.TermsChangedLocked();
}

void internal::Runs::RecordFailure(const core::TaskID& id, const core::TaskError& err) {
  if (!RecordedKind(err.kind)) return;
  core::NetworkErrorRecord rec;
  rec.time = err.at;
  rec.task_id = id;
  rec.host = err.host;
  rec.kind = err.kind;
  rec.code = err.code;
  rec.message = err.message;
  // Runs on a background context of its own, so no caller's cancellation cuts the write short; the
  // time limit alone bounds it.
  auto [ctx, cancel] = core::WithTimeout(
      core::Context::Background(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRecordTimeout));
  auto r = store_.Stats().AddNetworkError(ctx, rec);
  cancel();
  if (!r) {
    log_.Warn("cannot record network error",
              {core::Attr("error", core::Value(r.error().Message()))});
  }
  if (mon_ != nullptr) mon_->ReportHostFailure(err.host, err.kind);
}

// Drops the entry from memory only once its newest version among items is stored. If items hold
// versions 4 and 6 of it and persisted is 5, it stays; with no item of its own, top is 0 and it
// stays too.
void internal::Runs::AfterTerminal(const std::shared_ptr<Entry>& entry,
                                   const std::vector<PersistItem>& items) {
  uint64_t top = 0;
  for (const auto& item : items) {
    if (item.entry == entry) top = std::max(top, item.ver);
  }
  bool stored;
  {
    core::MutexLock persist(writer_.persist_mu());
    stored = top > 0 && entry->persisted >= top;
  }
  if (stored) RetireUnlocked(entry);
  scheduler_.Kick();
}

void internal::Runs::RetireUnlocked(const std::shared_ptr<Entry>& entry) {
  auto unlock = table_.id_locks().TryLock(entry->id);
  if (!unlock) return;  // the periodic flush tries again
  Retire(entry);
  (*unlock)();
}

// State may have moved on since the caller looked, so the conditions are tested again under the
// table's lock: an entry that runs, is no longer terminal or has been replaced under its id stays.
void internal::Runs::Retire(const std::shared_ptr<Entry>& entry) {
  core::MutexLock lock(table_.mu());
  if (entry->run || !core::IsTerminal(entry->t->status)) return;
  auto it = table_.tasks().find(entry->id);
  if (it == table_.tasks().end() || it->second != entry) return;
  table_.DropLocked(it);
  // The final status is noted for dependents, which can no longer find the task in the table.
  scheduler_.RecordDepLocked(entry->id, entry->t->status);
  scheduler_.DepsChangedLocked();
  ticker_.TermsChangedLocked();
}

core::Event NotificationEvent(std::string_view level, std::string_view title, std::string_view body,
                              const core::TaskID& task_id, std::string_view action) {
  core::Notification n;
  n.id = core::NewTaskID();
  n.level = std::string(level);
  n.title = std::string(title);
  n.body = Shorten(body, kNotificationBody);
  n.task_id = task_id;
  n.action = std::string(action);
  core::Event ev;
  ev.type = core::kEventNotification;
  ev.task_id = task_id;
  ev.notification = std::move(n);
  return ev;
}

}  // namespace dovrik::engine
