#include "protocol/httpdl/seg_policy.h"

#include <algorithm>

#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/retry.h"

namespace dovrik::httpdl {

namespace {

// Kinds no retry can mend: the local disk or our own logic failed.
bool FatalKind(core::ErrorKind kind) {
  return kind == core::ErrorKind::kIO || kind == core::ErrorKind::kInternal ||
         kind == core::ErrorKind::kDiskFull || kind == core::ErrorKind::kPermission;
}

// A server that refuses more connections than it tolerates answers like this.
bool Throttling(const core::TaskError& te, const core::Error& err) {
  return te.code == 429 || te.code == 503 || te.kind == core::ErrorKind::kConnectionRefused ||
         IsResetOrRefused(err);
}

}  // namespace

PolicyDecision Decide(const PolicyInput& in) {
  PolicyDecision out{
      .attempt = in.attempt, .alive = in.alive, .target = in.target, .budget = in.budget};
  auto act = [&](Action action) {
    out.action = action;
    return out;
  };
  auto end_run = [&] {
    out.abort = true;
    return act(Action::kStop);
  };
  // This connection leaves the run to the others: alive and target fall.
  auto shed = [&] {
    out.alive -= 1;
    out.target = std::max(std::min(out.target, out.alive), 1);
    return act(Action::kRetire);
  };
  auto give_up = [&](std::string_view line) {
    out.fail_source = true;
    out.log = line;
    out.log_level = core::Level::kWarn;
    if (!in.other_usable) return end_run();
    out.attempt = 0;
    return act(Action::kSwitch);
  };

  if (core::Is(in.err, ErrRetryNow)) return act(Action::kRetry);
  if (core::Is(in.err, ErrPreempted)) return act(Action::kSwitch);
  if (core::Is(in.err, ErrRemoteChanged) || core::Is(in.err, ErrNoRanges) ||
      core::Is(in.err, ErrWebPage)) {
    return end_run();
  }
  const core::TaskError& te = *in.task;
  if (te.kind == core::ErrorKind::kCanceled) return act(Action::kStop);
  out.record = true;
  if (FatalKind(te.kind)) return end_run();
  if (!te.retryable) return give_up("source failed");

  if (in.written == 0 && Throttling(te, in.err) && in.alive > 1 && in.source_streaming > 0) {
    out.throttled = true;
    if (in.single_source) out.budget = std::max(std::min(in.budget, in.source_streaming), 1);
    out.log = "server limits connections, reducing";
    out.log_level = core::Level::kInfo;
    return shed();
  }

  const RetryStep step = NextRetry(&te, in.attempt, in.max_retries, in.max_delay);
  out.attempt = step.attempt;
  switch (step.verdict) {
    case RetryVerdict::kRetry:
      out.delay = step.retry_after;
      out.backoff = step.retry_after <= core::Duration{0};
      out.log = "retrying";
      out.log_level = core::Level::kWarn;  // the task log tells every failed attempt
      return act(Action::kRetry);
    case RetryVerdict::kWaitTooLong:
      // Alone, the run ends: the engine may wait that long, a worker may not.
      return in.alive > 1 ? shed() : end_run();
    default:
      break;
  }
  // The source keeps serving the other connections.
  if (in.source_streaming > 0 && in.alive > 1) return shed();
  return give_up("source failed after retries");
}

}  // namespace dovrik::httpdl
