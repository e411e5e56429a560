/*
 * NextRetry judges a failure and RetryDelay turns a kRetry step into a wait; the caller carries
 * the count between failures.
 */
#include "protocol/httpdl/retry.h"

#include "protocol/httpdl/options.h"

namespace dovrik::httpdl {

RetryStep NextRetry(const core::TaskError* te, int attempt, int limit, core::Duration max_delay) {
  if (!te || !te->retryable) return {.verdict = RetryVerdict::kGiveUp, .attempt = attempt};
  const int next = attempt + 1;
  // With limit 3, attempt 2 becomes 3 and may retry; attempt 3 becomes 4 and gives up, however
  // long the server's wait.
  if (next > limit) return {.verdict = RetryVerdict::kGiveUp, .attempt = next};
  const core::Duration after = te->RetryAfter();
  if (after > max_delay) {
    return {.verdict = RetryVerdict::kWaitTooLong, .attempt = next, .retry_after = after};
  }
  return {.verdict = RetryVerdict::kRetry, .attempt = next, .retry_after = after};
}

core::Duration RetryDelay(const RetryStep& step, core::Duration base, core::Duration max) {
  // Not capped by max: NextRetry gives kRetry only for waits up to its max_delay.
  if (step.retry_after > core::Duration{0}) return step.retry_after;
  return Backoff(base, max, step.attempt);
}

}  // namespace dovrik::httpdl
