#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  // A child made from an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(Context, CancelReachesThroughAnIntermediateNobodyHolds) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto make_leaf = [&root = root] {
    auto [middle, cancel_middle] = WithCancelCause(root);
    auto [leaf, cancel_leaf] = WithCancel(middle);
    return leaf;  // middle and its cancel function go here
  };
  Context leaf = make_leaf();
  cancel_root();
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));
}

TEST(Context, DeadlinePassesToChildrenAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  std::atomic<bool> fired = false;
  auto registration = child.OnDone([&] { fired = true; });
  child.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(fired);
}

TEST(Context, ShorterParentDeadlineWins) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, cancel_past] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(Context, CauseAndUnregisteredCallbacks) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  int calls = 0;
  {
    auto dropped = ctx.OnDone([&] { ++calls; });
  }
  auto kept = ctx.OnDone([&] { calls += 10; });
  Error why = Error::New("shutting down");
  cancel(why);
  cancel(Error::New("second cancel is ignored"));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(calls, 10);
  // Registering on an ended context runs at once.
  auto now = ctx.OnDone([&] { calls += 100; });
  EXPECT_EQ(calls, 110);
}

TEST(Context, WithoutCancelOutlivesItsParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Err());
}

TEST(Context, TheRemoteCallerMarkReachesEveryDescendantUntilALocalHop) {
  EXPECT_FALSE(Context::Background().ForRemoteCaller());
  auto [remote, cancel_remote] = WithRemoteCaller(Context::Background());
  auto [child, cancel_child] = WithCancel(remote);
  auto [timed, cancel_timed] = WithTimeout(child, std::chrono::hours(1));
  EXPECT_TRUE(remote.ForRemoteCaller());
  EXPECT_TRUE(timed.ForRemoteCaller());
  EXPECT_TRUE(WithoutCancel(timed).ForRemoteCaller());
  EXPECT_FALSE(WithoutCancel(Context::Background()).ForRemoteCaller());
  auto [hop, cancel_hop] = WithLocalHop(timed);
  EXPECT_FALSE(hop.ForRemoteCaller());
  // Unmarked work needs no hop of its own: its context serves as it is.
  auto [plain, cancel_plain] = WithCancel(Context::Background());
  auto [same, cancel_same] = WithLocalHop(plain);
  cancel_same();
  EXPECT_FALSE(plain.IsDone());
  cancel_plain();
  EXPECT_TRUE(same.IsDone());
  // The marked children still end with their parents.
  cancel_remote();
  EXPECT_TRUE(timed.IsDone());
  EXPECT_TRUE(hop.IsDone());
  cancel_child();
  cancel_timed();
  cancel_hop();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The pause lets the wait begin before the cancellation, the case under test; an earlier one
  // ends it the same way.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
}

// The owner of what a callback points at drops the registration, then frees it, while the thread
// that ends the context is inside the callback. The callback pauses until the drop either waits for
// it (through the seam) or has already returned, which would leave it touching freed memory.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Target {
    int touched = 0;
  };
  auto target = std::make_unique<Target>();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, drop_waiting = false, drop_returned = false, saw_return = false;
  testing::SetRegistrationWaitHook([&] {
    std::lock_guard lock(mu);
    drop_waiting = true;
    cv.notify_all();
  });
  auto registration = std::make_unique<Context::Registration>(ctx.OnDone([&, t = target.get()] {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return drop_waiting || drop_returned; });
      saw_return = drop_returned;
    }
    ++t->touched;
  }));
  std::jthread ender([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  registration.reset();
  target.reset();
  {
    std::lock_guard lock(mu);
    drop_returned = true;
    cv.notify_all();
  }
  ender.join();
  testing::SetRegistrationWaitHook(nullptr);
  EXPECT_TRUE(drop_waiting);
  EXPECT_FALSE(saw_return) << "the drop returned while its callback still ran";
}

// Drops that must not wait: a callback dropping its own registration, and one dropping the
// registration of a later callback, which then never runs.
TEST(Context, DropsFromInsideCallbacksNeitherWaitNorRunTheDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Registration first, second;
  bool second_ran = false;
  first = ctx.OnDone([&] {
    second = Context::Registration();
    first = Context::Registration();
  });
  second = ctx.OnDone([&] { second_ran = true; });
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread([&, cancel = cancel] {
    cancel();
    ended.set_value();
  }).detach();
  ASSERT_EQ(ended_future.wait_for(30s), std::future_status::ready)
      << "a callback's drop deadlocked";
  ctx.Wait();
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace dovrik::core
