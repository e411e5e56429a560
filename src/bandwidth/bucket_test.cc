/*
 * Checks how a Bucket queues, grants and pays back bytes, mostly on a fake clock so that due times
 * are exact. In the blocking tests a worker thread calls WaitN, the test thread polls Waiting()
 * until the request is queued, and only then moves time or changes the bucket. Results written by
 * a worker are read after its join or through an atomic flag.
 */
#include "bandwidth/bucket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "support/wait.h"

namespace dovrik::bandwidth {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Releases every waiter when a test fails early, so its threads can be joined.
struct ReleaseOnExit {
  Bucket& b;
  // Declare the guard after the threads it covers: locals are destroyed in reverse order, so the
  // rate drops to 0 before a jthread's destructor joins. Otherwise an early return would block in
  // that join.
  ~ReleaseOnExit() { b.SetRate(0); }
};

// A context that has already ended. A request that succeeds on it was granted without queueing,
// since a queued one reports the cancellation.
core::Context Cancelled() {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  return ctx;
}

// A tenth of 100 is 10, raised to 16'384; a tenth of 100'000'000 is 10'000'000, cut to 4'194'304.
TEST(Bucket, AutomaticBurst) {
  struct Row {
    const char* name;
    int64_t rate, burst, want;
  } rows[] = {
      {"a tenth of the rate", 1'000'000, 0, 100'000},
      {"at least 16 KiB", 100, 0, 16'384},
      {"at most 4 MiB", 100'000'000, 0, 4'194'304},
      {"unlimited", 0, -1, 16'384},
      {"negative rate is unlimited", -5, 0, 16'384},
      {"explicit burst kept", 1'000'000, 5'000, 5'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bucket b(row.rate, row.burst);
    EXPECT_EQ(b.Burst(), row.want);
    EXPECT_EQ(b.Tokens(), static_cast<double>(row.want));  // starts full
    EXPECT_EQ(b.Rate(), std::max<int64_t>(row.rate, 0));
  }
}

TEST(Bucket, UnlimitedAndEmptyRequestsNeverWait) {
  Bucket unlimited(0, 0);
  EXPECT_TRUE(unlimited.WaitN(Cancelled(), 1'000'000'000).has_value());
  Bucket limited(1000, 1000);
  EXPECT_TRUE(limited.WaitN(Cancelled(), 0).has_value());
  EXPECT_TRUE(limited.WaitN(Cancelled(), -3).has_value());
  EXPECT_EQ(limited.Tokens(), 1000);
}

TEST(Bucket, RequestNeverOvertakesWaiters) {
  core::FakeClock clock;
  Bucket b(1000, 1000, clock);
  // With an empty queue, covered requests pass even on an ended context.
  ASSERT_TRUE(b.WaitN(Cancelled(), 1000).has_value());
  std::jthread waiter([&] { EXPECT_TRUE(b.WaitN(core::Context::Background(), 500).has_value()); });
  ReleaseOnExit release{b};
  // Advancing before the 500 bytes are queued would let the later 1-byte request find an empty
  // queue and 400 tokens, and pass.
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }));
  clock.Advance(400ms);  // 400 tokens: enough for 1 byte, not for the waiter
  auto r = b.WaitN(Cancelled(), 1);
  ASSERT_FALSE(r.has_value());  // it had to queue, and its context had ended
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_EQ(b.Waiting(), 1u);
  clock.Advance(100ms);
  waiter.join();
  EXPECT_EQ(b.Waiting(), 0u);
}

TEST(Bucket, GrantAboveLoweredBurstLeavesDebt) {
  core::FakeClock clock;
  Bucket b(1000, 1000, clock);
  ASSERT_TRUE(b.WaitN(core::Context::Background(), 1000).has_value());
  std::atomic<bool> done = false;
  std::jthread waiter([&] {
    EXPECT_TRUE(b.WaitN(core::Context::Background(), 800).has_value());
    done = true;
  });
  ReleaseOnExit release{b};
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }));
  // The 800 bytes were queued under a burst of 1000. With the burst at 500 the tokens can never
  // reach 800, so the grant has to come at a full bucket: 500 - 800 = -300.
  b.SetBurst(500);
  EXPECT_EQ(b.Burst(), 500);
  clock.Advance(500ms);  // reaches the burst, not the request
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(b.Tokens(), -300);
}

TEST(Bucket, CancelledWaiterRollsBackItsTagOnlyWhenLast) {
  core::FakeClock clock;
  Bucket b(1000, 1000, clock);
  ASSERT_TRUE(b.WaitN(core::Context::Background(), 1000).has_value());
  auto flow = b.NewFlow(1);
  auto [ctx_a, cancel_a] = core::WithCancel(core::Context::Background());
  auto [ctx_b, cancel_b] = core::WithCancel(core::Context::Background());
  core::Result<void> ra, rb;
  std::jthread a([&, c = ctx_a] { ra = flow->WaitN(c, 100); });
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }));
  // At weight 1 a byte is one unit of tag: the first request spans 0 to 100, the second 100 to
  // 200.
  EXPECT_EQ(flow->FinishTag(), 100);
  std::jthread bt([&, c = ctx_b] { rb = flow->WaitN(c, 100); });
  ReleaseOnExit release{b};
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 2; }));
  EXPECT_EQ(flow->FinishTag(), 200);

  cancel_a();  // a later request of the flow is queued: the tag stays
  a.join();
  ASSERT_FALSE(ra.has_value());
  EXPECT_TRUE(core::Is(ra.error(), core::ErrCanceled));
  EXPECT_EQ(flow->FinishTag(), 200);
  EXPECT_EQ(b.Waiting(), 1u);

  cancel_b();  // the last one rolls back to its own start
  bt.join();
  ASSERT_FALSE(rb.has_value());
  // The second request's start was fixed at 100 when it queued, so the tag does not fall to 0
  // although the first is gone.
  EXPECT_EQ(flow->FinishTag(), 100);
  EXPECT_EQ(b.Waiting(), 0u);
}

TEST(Bucket, ZeroRateReleasesEveryWaiter) {
  core::FakeClock clock;
  Bucket b(1000, 1000, clock);
  ASSERT_TRUE(b.WaitN(core::Context::Background(), 1000).has_value());
  core::Result<void> r1, r2;
  // A burst of 1000 splits this into 10'000 chunks queued one at a time, so it counts as one
  // waiter; after the release the remaining chunks must pass too.
  std::jthread t1([&] { r1 = b.WaitN(core::Context::Background(), 10'000'000); });  // many chunks
  std::jthread t2([&] { r2 = b.NewFlow(4)->WaitN(core::Context::Background(), 10); });
  ReleaseOnExit release{b};
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 2; }));
  b.SetRate(0);
  t1.join();
  t2.join();
  EXPECT_TRUE(r1.has_value());
  EXPECT_TRUE(r2.has_value());
  EXPECT_TRUE(b.Unlimited());
}

TEST(Bucket, SetRateCreditsOldRateAndUnlimitedEarnsNothing) {
  core::FakeClock clock;
  Bucket b(1000, 1000, clock);
  ASSERT_TRUE(b.WaitN(core::Context::Background(), 1000).has_value());
  clock.Advance(300ms);
  b.SetRate(1000);  // unchanged: no refill
  EXPECT_EQ(b.Tokens(), 0);
  b.SetRate(2000);  // the 300 ms are credited at the old rate
  EXPECT_DOUBLE_EQ(b.Tokens(), 300);
  b.SetRate(0);
  clock.Advance(10s);
  b.SetRate(2000);
  EXPECT_DOUBLE_EQ(b.Tokens(), 300);
  clock.Advance(100ms);
  // Tokens() does not refill by itself, as the 0 above shows, so another rate change is needed to
  // credit 0.1 s at 2000: 300 + 200 = 500.
  b.SetRate(3000);
  EXPECT_DOUBLE_EQ(b.Tokens(), 500);
}

TEST(Bucket, TimerIsNeverArmedBelowHalfAMillisecond) {
  core::FakeClock clock;
  Bucket b(1'000'000, 1000, clock);
  ASSERT_TRUE(b.WaitN(core::Context::Background(), 1000).has_value());
  std::atomic<bool> done = false;
  std::jthread waiter([&] {
    EXPECT_TRUE(b.WaitN(core::Context::Background(), 1).has_value());  // due in 1 µs
    done = true;
  });
  ReleaseOnExit release{b};
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }));
  clock.Advance(400us);  // the tokens cover the head, the timer is not due
  // Without letting the timer service settle, the request could still be queued just because a
  // callback had not run yet.
  ASSERT_TRUE(clock.Timers().WaitIdle(10s));
  EXPECT_EQ(b.Waiting(), 1u);
  clock.Advance(100us);
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(Bucket, LargeRequestsTakeTurnsByBurstChunks) {
  core::FakeClock clock;
  Bucket b(1'000'000, 1'000'000, clock);
  auto big = b.NewFlow(1);
  auto small = b.NewFlow(1);
  std::atomic<bool> big_done = false, small_done = false;
  std::jthread tb([&] {
    EXPECT_TRUE(big->WaitN(core::Context::Background(), 10'000'000).has_value());
    big_done = true;
  });
  // The first chunk passes on the full bucket; the second queues.
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }));
  std::jthread ts([&] {
    EXPECT_TRUE(small->WaitN(core::Context::Background(), 1'000'000).has_value());
    small_done = true;
  });
  ReleaseOnExit release{b};
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 2; }));
  clock.Advance(1s);  // the small flow's start tag comes first
  ASSERT_TRUE(WaitUntil([&] { return small_done.load(); }));
  EXPECT_FALSE(big_done);
  // The request is ten chunks of 1'000'000, and each second earns one. The tag grows when the next
  // chunk queues, so waiting for it keeps time from moving twice for one chunk and losing tokens
  // to the burst cap. After the tenth grant nothing queues, and only big_done ends the wait.
  for (int chunk = 2; chunk <= 10; ++chunk) {
    SCOPED_TRACE(chunk);
    EXPECT_FALSE(big_done);
    const double tag = big->FinishTag();
    clock.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return big_done || big->FinishTag() > tag; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return big_done.load(); }));
}

}  // namespace
}  // namespace dovrik::bandwidth
