/*
 * Checks the backoff arithmetic and the retry loop separately. The arithmetic is tested by
 * replacing the random draw with one pinned to either end of its range, which turns each spread
 * into two exact waits, and then by sampling the real source against the same two bounds. The loop
 * is tested by counting runs and recording the attempts passed to the note, with waits of
 * microseconds or with a context that ends before an hour-long wait can pass.
 */
#include "core/backoff.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/errors.h"

namespace dovrik::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The jitter pinned at the bottom or the top of its range, so each spread gives exact waits.
JitterFunc Pinned(bool top) {
  // The range excludes n, so its top is n - 1; an empty range gives 0 at both ends, as JitterFunc
  // promises.
  return [top](int64_t n) -> int64_t { return top && n > 0 ? n - 1 : 0; };
}

TEST(Backoff, EachSpreadGivesItsRange) {
  struct Row {
    const char* name;
    BackoffPolicy policy;
    int64_t attempt;
    Duration retry_after;
    // The exact waits for the bottom and the top draw, after floor, limit and retry_after have
    // been applied.
    Duration lowest, highest;
  };
  const BackoffPolicy from_base{
      .base = seconds(1), .max = seconds(120), .spread = Spread::kBaseToDelay};
  // The floor lifts only the bottom draw: attempt 1 spreads over 0 to 1 s, and the 0 becomes 250
  // ms.
  const BackoffPolicy from_zero{.base = seconds(1),
                                .max = seconds(120),
                                .spread = Spread::kZeroToDelay,
                                .floor = milliseconds(250)};
  const BackoffPolicy half{.base = seconds(1), .max = seconds(30), .spread = Spread::kHalfToDelay};
  // At attempt 6 the delay goes 2, 4, 8, 16 and then 30 s, since 16 exceeds half of max. The
  // shares give 24 s to just under 36 s, and the limit cuts the top to 30 s.
  const BackoffPolicy share{.base = seconds(1),
                            .max = seconds(30),
                            .spread = Spread::kShareOfDelay,
                            .low = 0.8,
                            .high = 1.2,
                            .limit = seconds(30)};
  // The one policy here with a finite retry_after_limit: a server wait of 2 h beats the roughly 1
  // s backoff but is cut to 1 h.
  BackoffPolicy capped = share;
  capped.low = 0.75;
  capped.high = 1.25;
  capped.max = seconds(120);
  capped.limit = hours(1);
  capped.retry_after_limit = hours(1);
  // In the share row, attempt 2 gives d = 2 s and a range of 1.6 s to 2.4 s. Its upper share is
  // excluded, so the highest wait is one tick less; the other spreads include their top.
  const Row rows[] = {
      {"first retry from base", from_base, 1, {}, seconds(1), seconds(1)},
      {"attempt 0 counts as 1", from_base, 0, {}, seconds(1), seconds(1)},
      {"third retry from base", from_base, 3, {}, seconds(1), seconds(4)},
      {"doubling stops at max", from_base, 40, {}, seconds(1), seconds(120)},
      {"a huge attempt saturates", from_base, INT64_MAX, {}, seconds(1), seconds(120)},
      {"from zero, held at the floor", from_zero, 1, {}, milliseconds(250), seconds(1)},
      {"from zero, later", from_zero, 4, {}, milliseconds(250), seconds(8)},
      {"half to whole", half, 3, {}, seconds(2), seconds(4)},
      {"share of the delay", share, 2, {}, milliseconds(1600), milliseconds(2400) - Duration(1)},
      {"share never above the limit", share, 6, {}, seconds(24), seconds(30)},
      {"retry-after raises the wait", share, 1, seconds(20), seconds(20), seconds(20)},
      {"a shorter retry-after changes nothing", from_base, 3, milliseconds(500), seconds(1),
       seconds(4)},
      {"retry-after held at its limit", capped, 1, hours(2), hours(1), hours(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BackoffPolicy p = row.policy;
    p.jitter = Pinned(false);
    EXPECT_EQ(Backoff(p, row.attempt, row.retry_after), row.lowest);
    p.jitter = Pinned(true);
    EXPECT_EQ(Backoff(p, row.attempt, row.retry_after), row.highest);
    // The process's own source stays within the same bounds.
    p.jitter = nullptr;
    for (int i = 0; i < 200; ++i) {
      Duration d = Backoff(p, row.attempt, row.retry_after);
      ASSERT_GE(d, row.lowest);
      ASSERT_LE(d, row.highest);
    }
  }
  // Nothing to wait: no base, no delay, never a negative one.
  EXPECT_EQ(Backoff(BackoffPolicy{.spread = Spread::kZeroToDelay}, 3), Duration{0});
  // Base and max are both 0, so the doubling loop is never entered and the draw covers the single
  // value 0.
  EXPECT_EQ(Backoff(BackoffPolicy{.spread = Spread::kBaseToDelay}, 3), Duration{0});
}

TEST(Backoff, RandomJitterStaysInItsRange) {
  EXPECT_EQ(RandomJitter(0), 0);
  EXPECT_EQ(RandomJitter(-4), 0);
  EXPECT_EQ(RandomJitter(1), 0);
  std::vector<bool> seen(4);
  // With 400 draws, the chance that a given value never appears is 0.75 to the power 400, so the
  // check below does not fail by bad luck in practice.
  for (int i = 0; i < 400; ++i) {
    int64_t n = RandomJitter(4);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 4);
    seen[static_cast<size_t>(n)] = true;
  }
  EXPECT_EQ(seen, std::vector<bool>(4, true));
}

// The rows that expect a retry depend on AsTaskError judging this kind of error retryable.
Error TransientErr() { return Error(NewError(ErrorKind::kNetwork, "read", "reset")); }

TEST(RetryLoop, RunsUntilSuccessOrAnEnd) {
  struct Row {
    const char* name;
    int64_t max_retries;
    int fail_first;  // runs that fail before one succeeds
    bool permanent;  // the failures are not retryable
    // Counts the first run as well: two retries allowed means three runs, because the loop gives
    // up when attempt 3 exceeds 2.
    int want_runs;
    bool want_ok;
  };
  const Row rows[] = {
      {"success at once", 3, 0, false, 1, true},
      {"success after two retries", 3, 2, false, 3, true},
      {"out of retries", 2, 10, false, 3, false},
      {"no retries at all", -1, 10, false, 1, false},
      {"zero retries", 0, 10, false, 1, false},
      {"a permanent error ends it", 5, 10, true, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int64_t> noted;
    // The default spread has both shares at 1, so the waits are exactly 1 µs and then 2 µs. No
    // clock is set, so they are real waits on the system clock.
    RetryPlan plan{
        .backoff = {.base = std::chrono::microseconds(1), .max = std::chrono::microseconds(2)},
        .max_retries = row.max_retries,
        .note = [&](const TaskError& err, int64_t attempt, Duration delay) {
          // A permanent error returns from Retry before the note is called, so only the transient
          // message can arrive here.
          EXPECT_EQ(err.message, "reset");
          EXPECT_GT(delay, Duration{0});
          noted.push_back(attempt);
        }};
    int runs = 0;
    // Built once outside op, so that the result can be compared with the very error op returned.
    const Error permanent = Error(NewError(ErrorKind::kInvalidInput, "read", "bad"));
    auto r = Retry<int>(Context::Background(), plan, [&]() -> Result<int> {
      // The count before the increment is compared: with fail_first 2, runs 0 and 1 fail and the
      // third returns 7.
      if (runs++ < row.fail_first) return Fail(row.permanent ? permanent : TransientErr());
      return 7;
    });
    EXPECT_EQ(runs, row.want_runs);
    EXPECT_EQ(r.has_value(), row.want_ok);
    if (!row.want_ok && row.permanent) {
      EXPECT_EQ(r.error(), permanent);  // unchanged
    }
    std::vector<int64_t> want;
    // There is one note per wait and none after the last run, so three runs leave attempts 1 and
    // 2.
    for (int i = 1; i < row.want_runs; ++i) want.push_back(i);
    EXPECT_EQ(noted, want);
  }
}

TEST(RetryLoop, AnEndedContextEndsItWithTheContextsError) {
  for (bool during_wait : {false, true}) {
    SCOPED_TRACE(during_wait ? "ended before the hour-long wait" : "ended by the failed run");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Five retries remain and each wait would last an hour, so the test ends promptly only if the
    // cancellation stops the loop.
    RetryPlan plan{.backoff = {.base = hours(1), .max = hours(1)}, .max_retries = 5};
    // The note is called after the delay is computed and before the sleep, so the context has
    // already ended when Sleep is entered.
    if (during_wait) plan.note = [&cancel](const TaskError&, int64_t, Duration) { cancel(); };
    int runs = 0;
    auto r = Retry<void>(ctx, plan, [&]() -> Result<void> {
      ++runs;
      // Cancelling inside op takes the other path: Retry checks the context right after the failed
      // run, before it judges the error.
      if (!during_wait) cancel();
      return Fail(TransientErr());
    });
    ASSERT_FALSE(r);
    // The context's error takes precedence over the retryable one that op returned.
    EXPECT_EQ(r.error(), ErrCanceled);
    EXPECT_EQ(runs, 1);
  }
}

}  // namespace
}  // namespace dovrik::core
