#include "core/stall_timer.h"

#include <chrono>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimerBound = 10s;  // real time the timer thread may take on a loaded machine

// A stall timer of 300 ms on a test clock, with the request context it cancels.
struct StallRig {
  StallRig() {
    std::tie(ctx, cancel) = core::WithCancelCause(core::Context::Background());
    dog.emplace(clock, 300ms, cancel);
  }
  // Moves the clock and waits until every timer it reached has fired.
  void Advance(core::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.Timers().WaitIdle(kTimerBound));
  }

  core::FakeClock clock;
  core::Context ctx = core::Context::Background();
  core::CancelCauseFunc cancel;
  std::optional<StallTimer> dog;
};

TEST(StallTimer, KicksFasterThanItsTimeKeepItQuiet) {
  StallRig rig;
  for (int i = 0; i < 10; ++i) {
    rig.Advance(200ms);
    rig.dog->Kick();
  }
  rig.Advance(299ms);
  EXPECT_FALSE(rig.dog->Fired());
  EXPECT_FALSE(rig.ctx.IsDone());
  rig.Advance(1ms);
  EXPECT_TRUE(rig.ctx.WaitFor(kTimerBound));
  EXPECT_TRUE(rig.dog->Fired());
  EXPECT_EQ(rig.ctx.Cause(), ErrStalled);
}

// Waiting for bandwidth is no stall, however long; the Kick after it gives the full time again.
TEST(StallTimer, APauseHoldsTheCountdown) {
  struct Row {
    const char* name;
    core::Duration before_pause;  // since the last kick
    core::Duration paused;
  };
  const Row rows[] = {
      {.name = "paused past the deadline", .before_pause = 100ms, .paused = 1h},
      {.name = "paused within the time", .before_pause = 100ms, .paused = 100ms},
      {.name = "paused right at the deadline", .before_pause = 299ms, .paused = 1ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StallRig rig;
    rig.Advance(row.before_pause);
    rig.dog->Kick();
    rig.dog->Pause();
    rig.Advance(row.paused);
    EXPECT_FALSE(rig.dog->Fired());
    rig.dog->Kick();
    rig.Advance(299ms);
    EXPECT_FALSE(rig.dog->Fired());
    rig.Advance(1ms);
    EXPECT_TRUE(rig.ctx.WaitFor(kTimerBound));
    EXPECT_TRUE(rig.dog->Fired());
  }
}

TEST(StallTimer, AStoppedTimerNeverFires) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "stopped while paused" : "stopped while running");
    StallRig rig;
    if (paused) rig.dog->Pause();
    rig.Advance(200ms);
    rig.dog->Stop();
    rig.dog->Kick();  // a read that completes after the stop
    rig.Advance(1h);
    EXPECT_FALSE(rig.dog->Fired());
    EXPECT_FALSE(rig.ctx.IsDone());
  }
}

}  // namespace
}  // namespace dovrik::core
