#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepUntilWakesWhenTimePassesTheMark) {
  FakeClock clock;
  const auto mark = clock.Steady() + 10ms;
  EXPECT_TRUE(clock.SleepUntil(Context::Background(), clock.Steady()));  // already reached
  std::atomic<bool> woke = false;
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepUntil(Context::Background(), mark));
    woke = true;
  });
  clock.Advance(6ms);
  // Parked past the advance: 6 ms did not reach the mark.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_FALSE(woke);
  // A mark is absolute: time that moved before the sleep began still counts.
  clock.Advance(4ms);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, SleepUntilEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    (void)testsupport::WaitUntil([&] { return clock.Sleepers() == 1; });
    cancel();
  });
  EXPECT_FALSE(clock.SleepUntil(ctx, clock.Steady() + 1h));
  EXPECT_FALSE(SystemClock().SleepUntil(ctx, SystemClock().Steady() + 1h));
}

}  // namespace
}  // namespace dovrik::core
