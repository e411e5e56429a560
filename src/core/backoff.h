// The delay before a retry and the loop that retries an operation. Every downloader and the engine
// state their own policy (how the delay grows, how it is spread, what bounds it); the arithmetic is
// here once. Stateless apart from the process-wide random source: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/errors.h"

namespace dovrik::core {

// A uniform random integer in [0, n), 0 when n <= 0.
using JitterFunc = std::function<int64_t(int64_t n)>;

// The process-wide jitter source.
int64_t RandomJitter(int64_t n);

// How the doubled delay d is spread into the wait.
enum class Spread {
  kBaseToDelay,   // uniform from base to d, both included
  kZeroToDelay,   // uniform from 0 to d, both included
  kHalfToDelay,   // uniform from d / 2 to twice that, both included
  kShareOfDelay,  // d × [low, high)
};

struct BackoffPolicy {
  Duration base{0};  // the delay of the first retry before the spread
  Duration max{0};   // the doubling stops here
  Spread spread = Spread::kShareOfDelay;
  double low = 1, high = 1;          // kShareOfDelay only
  Duration floor{0};                 // the spread wait is never shorter
  Duration limit = Duration::max();  // nor longer
  // A longer wait the server asked for (Retry-After) is honoured up to this.
  Duration retry_after_limit = Duration::max();
  JitterFunc jitter;  // empty: RandomJitter
};

// The wait before retry number attempt (from 1; below 1 counts as 1): base doubled attempt - 1
// times and capped at max gives d; d is spread, then kept between floor and limit; a longer
// retry_after replaces it, but never beyond retry_after_limit.
Duration Backoff(const BackoffPolicy& policy, int64_t attempt, Duration retry_after = Duration{0});

// Told before each wait of the retry loop: the error, the retry number (from 1) and the wait.
using RetryNote = std::function<void(const TaskError& err, int64_t attempt, Duration delay)>;

struct RetryPlan {
  BackoffPolicy backoff;
  int64_t max_retries = 0;       // runs after the first; negative: none
  const Clock* clock = nullptr;  // the waits; the system clock when null
  RetryNote note;                // may be empty
};

// Runs op until it succeeds, fails with an error that is not retryable (as AsTaskError judges it)
// or runs out of retries, waiting the backoff of the plan between runs; returns op's last result
// unchanged, or the context's error when the context ends.
template <class T, class F>
Result<T> Retry(const Context& ctx, const RetryPlan& plan, F&& op) {
  const Clock& clock = plan.clock != nullptr ? *plan.clock : SystemClock();
  for (int64_t attempt = 1;; ++attempt) {
    Result<T> r = op();
    if (r) return r;
    if (auto err = ctx.Err()) return Fail(err);
    auto te = AsTaskError(r.error());
    if (!te->retryable || plan.max_retries < 0 || attempt > plan.max_retries) return r;
    const Duration delay = Backoff(plan.backoff, attempt, te->RetryAfter());
    if (plan.note) plan.note(*te, attempt, delay);
    if (delay > Duration::zero() && !clock.Sleep(ctx, delay)) return Fail(ctx.Err());
  }
}

}  // namespace dovrik::core
