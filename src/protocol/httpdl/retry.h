// The counted-retry rule shared by the probe's ranged GET, the single stream and the workers of
// the segmented transfer: whether a failure may be tried again, the count that makes, and the
// wait the server asked for. Pure; the caller draws the backoff and sleeps.
#pragma once

#include "core/clock.h"
#include "core/errors.h"

namespace dovrik::httpdl {

enum class RetryVerdict {
  kRetry,        // try again after the delay
  kGiveUp,       // not retryable, or no retry left
  kWaitTooLong,  // the server's Retry-After is beyond the maximum delay
};

struct RetryStep {
  RetryVerdict verdict = RetryVerdict::kGiveUp;
  int attempt = 0;                // the retries counted, this one included when it counts
  core::Duration retry_after{0};  // the server's wait; 0: it asked for none
};

// te: the failure (null: not a task error, never retried); attempt: the retries so far; limit:
// the most retries. A retryable failure always counts, even the one that exhausts the limit.
RetryStep NextRetry(const core::TaskError* te, int attempt, int limit, core::Duration max_delay);

// The wait before a kRetry step: the server's Retry-After when it asked for one, else
// Backoff(base, max, step.attempt).
core::Duration RetryDelay(const RetryStep& step, core::Duration base, core::Duration max);

}  // namespace dovrik::httpdl
