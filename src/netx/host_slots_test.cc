/*
 * Exercises the per-host slot table and the host-name normaliser from the caller's side. The
 * queueing tests fill a host to its cap and start further callers on their own threads. They poll
 * Usage until those callers show as waiting, and only then release, cancel or raise the cap, so
 * the result does not hang on thread timing. The tests about rates and idle hosts drive a
 * FakeClock, so seconds and minutes pass without real waiting. The cap callback given to each
 * table agrees with the global cap passed to its calls, except where a test varies the latter.
 */
#include "netx/host_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "support/wait.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

// The three spellings of the host used here share one entry. If they did not, the two slots taken
// first would not fill the cap and the six threads would never queue.
TEST(HostTable, FifoUnderContention) {
  HostTable table([] { return 2; });
  auto bg = core::Context::Background();
  auto a = table.Acquire(bg, "Files.Example:443", 2, 0);
  auto b = table.Acquire(bg, "files.example.", 2, 0);
  ASSERT_TRUE(a && b);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  // Sized before the threads start, so each waiter writes its own element and the vector never
  // reallocates under them.
  std::vector<ReleaseFunc> releases(6);
  for (int i = 0; i < 6; ++i) {
    // Queue them one by one so their arrival order is known.
    waiters.emplace_back([&, i] {
      auto r = table.Acquire(bg, "[files.example]", 2, 0);
      ASSERT_TRUE(r);
      std::lock_guard l(order_mu);
      order.push_back(i);
      releases[i] = *r;
    });
    // The next thread starts only after this one is counted as waiting, so arrival order equals i
    // and the final order can be compared with 0 to 5.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return table.Usage("files.example", 2, 0).waiting == i + 1; }));
  }
  EXPECT_EQ(table.Usage("FILES.example", 2, 0).in_use, 2);
  (*a)();
  (*a)();  // a second call does nothing
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard l(order_mu);
    return order.size() == 1;
  }));
  // The freed slot has passed to waiter 0, so the count stays at the cap of 2.
  EXPECT_EQ(table.Usage("files.example", 2, 0).in_use, 2);
  // Each round frees one slot and waits for exactly one more admission. The slot of a is already
  // spent, so round 0 releases b and admits waiter 1, round 1 releases waiter 0 and admits waiter
  // 2, and round 4 releases waiter 3 and admits waiter 5.
  for (int i = 0; i < 5; ++i) {
    ReleaseFunc next;
    {
      std::lock_guard l(order_mu);
      // Copied under the mutex because waiter threads write releases and order under it; the call
      // itself is made after the lock is dropped.
      next = i == 0 ? *b : releases[order[i - 1]];
    }
    next();
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      std::lock_guard l(order_mu);
      return order.size() == size_t(i + 2);
    }));
  }
  // Clearing the vector joins the threads, so order and releases can be read below without the
  // mutex.
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The rounds above released waiters 0 to 3, which leaves only 4 and 5 holding slots.
  for (int i = 0; i < 6; ++i) {
    if (i >= 4) releases[i]();
  }
  EXPECT_EQ(table.Usage("files.example", 2, 0).in_use, 0);
}

// Spare slots are taken only when free with nobody queued; a caller that queues asks the newest
// spare not yet asked to give its slot back, which then goes to that caller.
TEST(HostTable, SpareSlotsGiveWayToQueuedCallers) {
  HostTable table([] { return 3; });
  auto bg = core::Context::Background();
  std::atomic<int> asked_a{0}, asked_b{0};
  // Ports are not part of the key, so 8080, 9090 and 7070 all draw on the same three slots.
  auto firm = table.Acquire(bg, "files.example:8080", 3, 0);
  auto a = table.AcquireSpare(bg, "files.example:8080", 3, 0, [&] { ++asked_a; });
  auto b = table.AcquireSpare(bg, "files.example:9090", 3, 0, [&] { ++asked_b; });
  ASSERT_TRUE(firm && a && b && *a && *b);
  // One firm and two spare slots use up the cap of 3. The call must succeed with an empty optional
  // rather than fail or wait, and its yield must not run.
  auto none = table.AcquireSpare(bg, "files.example", 3, 0, [] { ADD_FAILURE(); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no slot is free";
  EXPECT_EQ(table.Usage("files.example", 3, 0).in_use, 3);

  // A caller queued on its own thread; its future gives its release.
  auto queue = [&](const char* host) {
    return std::async(std::launch::async, [&table, bg, host] {
      auto r = table.Acquire(bg, host, 3, 0);
      EXPECT_TRUE(r);
      // The fallback does nothing, so a failed acquire is reported by the expectation above and
      // the test can still call what the future returns.
      return r ? *r : ReleaseFunc([] {});
    });
  };
  auto fut = queue("files.example:7070");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked_b.load() == 1; }));
  EXPECT_EQ(asked_a.load(), 0) << "the newest spare is asked first";
  EXPECT_EQ(table.Usage("files.example", 3, 0).waiting, 1);
  auto queued_spare = table.AcquireSpare(bg, "files.example", 3, 0, [] {});
  ASSERT_TRUE(queued_spare);
  EXPECT_FALSE(*queued_spare) << "a spare never overtakes a queued caller";
  (**b)();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  ReleaseFunc third = fut.get();

  // A second queued caller asks the other spare; the firm slot is never asked.
  auto fut2 = queue("files.example");
  // The holders are now firm, a and the first queued caller. Spare b is gone, so a is the only one
  // left that can be asked.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked_a.load() == 1; }));
  (**a)();
  ASSERT_EQ(fut2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(asked_b.load(), 1) << "a given-back spare is not asked again";
  // The first call takes the release out of the future and the second runs it.
  fut2.get()();
  third();
  (*firm)();
  EXPECT_EQ(table.Usage("files.example", 3, 0).in_use, 0);

  // Without a cap nobody waits, and nothing is asked back.
  HostTable open([] { return 0; });
  auto s = open.AcquireSpare(bg, "files.example", 0, 0, [] { ADD_FAILURE(); });
  auto f = open.Acquire(bg, "files.example", 0, 0);
  ASSERT_TRUE(s && *s && f);
  (**s)();
  (*f)();
}

TEST(HostTable, CancelledWaiterLeavesQueue) {
  HostTable table([] { return 1; });
  auto bg = core::Context::Background();
  auto held = table.Acquire(bg, "h", 1, 0);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = core::WithCancel(bg);
  // The waiter holds its own copy of the context, and cancel reaches it through that copy.
  auto fut = std::async(std::launch::async, [&, c = ctx] { return table.Acquire(c, "h", 1, 0); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return table.Usage("h", 1, 0).waiting == 1; }));
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  HostUsage u = table.Usage("h", 1, 0);
  EXPECT_EQ(u.waiting, 0);
  // The one slot in use is still the one in held: the cancelled caller neither kept a slot nor
  // freed somebody else's.
  EXPECT_EQ(u.in_use, 1);
  (*held)();
  EXPECT_EQ(table.Usage("h", 1, 0).in_use, 0);
}

TEST(HostTable, NoCapAndRaisedCap) {
  HostTable table([] { return 0; });
  auto bg = core::Context::Background();
  std::vector<ReleaseFunc> held;
  // All 20 acquires run on this thread without a release, so any cap below 20 would block the test
  // here.
  for (int i = 0; i < 20; ++i) held.push_back(*table.Acquire(bg, "free", 0, 0));
  EXPECT_EQ(table.Usage("free", 0, 0).in_use, 20);

  int64_t global = 2;
  HostTable t2([&] { return global; });
  auto x = *t2.Acquire(bg, "h", 2, 0);
  auto y = *t2.Acquire(bg, "h", 2, 0);
  auto w1 = std::async(std::launch::async, [&] { return t2.Acquire(bg, "h", 2, 0); });
  auto w2 = std::async(std::launch::async, [&] { return t2.Acquire(bg, "h", 2, 0); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return t2.Usage("h", 2, 0).waiting == 2; }));
  global = 4;
  // No slot is released, so the waiters depend on this call. A cap of 4 with 2 in use leaves two
  // slots, enough for both.
  t2.PumpAll(4);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_EQ(t2.Usage("h", 4, 0).in_use, 4);
}

TEST(HostTable, LearnedCaps) {
  HostTable table([] { return 16; });
  struct Row {
    const char* name;
    // The cap in force is the smaller of the two: 16 and 1 give 1, 16 and 32 give 16. A global cap
    // of 0 means none, so the learned 3 stands alone.
    int64_t global, learned, want;
  } rows[] = {{"lower", 16, 1, 1}, {"higher is capped", 16, 32, 16}, {"no global", 0, 3, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    table.SetCap("host", row.learned, row.global);
    EXPECT_EQ(table.Usage("host", row.global, 0).cap, row.want);
    // DynCap reports the learned value as it was set, so the second row reads 32 here although the
    // cap in force is 16.
    EXPECT_EQ(table.DynCap("HOST"), row.learned);
  }
}

TEST(HostTable, RequestRateSpacesRequestsOnTheClock) {
  core::FakeClock clock;
  HostTable table([] { return 0; }, &clock);
  auto bg = core::Context::Background();
  // A rate of 0.5 per second spaces permissions 1/0.5 = 2 seconds apart.
  auto first = table.Acquire(bg, "slow.example", 0, 0.5);
  ASSERT_TRUE(first);  // starts full
  // A deadline one second away cannot wait the two seconds: fails at once, slot free again.
  auto [short_ctx, cancel] = core::WithTimeout(bg, 1s);
  auto refused = table.Acquire(short_ctx, "slow.example", 0, 0.5);
  cancel();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "timeout: the per-host request rate does not allow a request before the deadline");
  auto te = core::As<core::TaskError>(refused.error());
  ASSERT_TRUE(te);
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(te->host, "slow.example");
  // Only the slot of first remains; the refused call had taken one before the rate check and gave
  // it back.
  EXPECT_EQ(table.Usage("slow.example", 0, 0.5).in_use, 1);

  std::atomic<bool> done{false};
  // The refused call must not have used up a turn. If it had, this caller would be due at 4
  // seconds instead of 2, and the advances below, 2,000 ms in all, would not wake it.
  std::jthread second([&] {
    auto r = table.Acquire(bg, "slow.example", 0, 0.5);
    EXPECT_TRUE(r);
    done = true;
  });
  // The second caller parks on the clock for its two seconds; 1,999 ms later it still sleeps.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_FALSE(done);
  clock.Advance(1999ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_FALSE(done);
  clock.Advance(1ms);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }));
}

TEST(HostTable, IdleHostsAreForgotten) {
  core::FakeClock clock;
  HostTable table([] { return 0; }, &clock);
  auto bg = core::Context::Background();
  (*table.Acquire(bg, "idle", 0, 1))();
  // Time must pass before the call for the other host, because idle entries are swept while a call
  // looks up its own entry.
  clock.Advance(3min);
  (*table.Acquire(bg, "other", 0, 0))();
  EXPECT_EQ(table.Usage("idle", 0, 0).in_use, 0);
  // Forgotten: its limiter starts full again, so this does not wait.
  EXPECT_TRUE(table.Acquire(bg, "idle", 0, 1));
}

TEST(NormHost, SharedEntries) {
  EXPECT_EQ(NormHost(" Example.COM:8080 "), "example.com");
  EXPECT_EQ(NormHost("example.com."), "example.com");
  // Colons inside the brackets belong to the IPv6 address; only what follows the closing bracket
  // is a port.
  EXPECT_EQ(NormHost("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(NormHost("[2001:db8::1]"), "2001:db8::1");
}

}  // namespace
}  // namespace dovrik::netx
