#include "core/timer_service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"

namespace dovrik::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // real time a step may take on a loaded machine

// Records the names of the timers in the order they fire.
struct Fired {
  std::function<void()> Note(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      names.push_back(name);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(names, {});
  }
  std::mutex mu;
  std::vector<std::string> names;
};

TEST(TimerService, FiresEachTimerOnceTheFakeClockReachesIt) {
  FakeClock clock;
  TimerService& timers = clock.Timers();
  Fired fired;
  const auto t0 = clock.Steady();
  auto late = timers.NewTimer(fired.Note("late"));
  auto early = timers.NewTimer(fired.Note("early"));
  auto moved = timers.NewTimer(fired.Note("moved"));
  auto stopped = timers.NewTimer(fired.Note("stopped"));
  late.ResetAt(t0 + 30s);
  early.ResetAt(t0 + 10s);
  moved.ResetAt(t0 + 5s);
  moved.ResetAt(t0 + 20s);  // replaces the earlier arming
  stopped.ResetAt(t0 + 15s);
  stopped.Stop();

  struct Step {
    std::chrono::seconds advance;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {.advance = 9s, .want = {}},
      {.advance = 1s, .want = {"early"}},
      {.advance = 15s, .want = {"moved"}},
      {.advance = 1h, .want = {"late"}},
      {.advance = 1h, .want = {}},  // one-shot: nothing fires twice
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advance.count());
    clock.Advance(step.advance);
    ASSERT_TRUE(timers.WaitIdle(kBound));
    EXPECT_EQ(fired.Take(), step.want);
  }
}

TEST(TimerService, ACallbackMayReArmItsOwnTimer) {
  FakeClock clock;
  std::atomic<int> count = 0;
  TimerService::Timer timer;
  timer = clock.Timers().NewTimer([&] {
    if (++count < 3) timer.ResetAt(clock.Steady() + 1s);
  });
  timer.ResetAt(clock.Steady() + 1s);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(clock.Timers().WaitIdle(kBound));
  }
  EXPECT_EQ(count.load(), 3);
}

TEST(TimerService, AnEarlierTimerCutsTheSleepOnALaterOneShort) {
  TimerService timers(SystemClock());
  auto [done, finish] = WithCancel(Context::Background());
  auto far = timers.NewTimer([] {});
  far.ResetAt(SystemClock().Steady() + 1h);
  ASSERT_TRUE(timers.WaitIdle(kBound));  // the service now sleeps towards the far timer
  auto near = timers.NewTimer(finish);
  near.ResetAt(SystemClock().Steady());
  EXPECT_TRUE(done.WaitFor(kBound));
}

TEST(TimerService, ADroppedTimerNeverFires) {
  FakeClock clock;
  std::atomic<int> count = 0;
  {
    auto timer = clock.Timers().NewTimer([&] { ++count; });
    timer.ResetAt(clock.Steady() + 1s);
  }
  auto kept = clock.Timers().NewTimer([&] { ++count; });
  kept.ResetAt(clock.Steady() + 1s);
  kept.StopAndWait();
  clock.Advance(1h);
  ASSERT_TRUE(clock.Timers().WaitIdle(kBound));
  EXPECT_EQ(count.load(), 0);
}

TEST(TimerService, TimersHeldPastTheServiceDoNothing) {
  std::atomic<int> count = 0;
  TimerService::Timer timer;
  {
    FakeClock clock;
    timer = clock.Timers().NewTimer([&] { ++count; });
    timer.ResetAt(clock.Steady());
  }
  timer.ResetAt(std::chrono::steady_clock::time_point());
  timer.Stop();
  timer = TimerService::Timer();
  EXPECT_LE(count.load(), 1);
}

// Runs child in a forked process; the child ends with 0 when it returns true. An alarm turns a
// hang in the child into a failure instead of a stuck test.
int ExitOfForkedChild(const std::function<bool()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A timer armed now fires within kBound of real time.
bool FiresSoon(TimerService& timers) {
  std::atomic<bool> fired = false;
  auto t = timers.NewTimer([&] { fired = true; });
  t.ResetAt(std::chrono::steady_clock::now());
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!fired && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return fired;
}

TEST(TimerService, AForkedChildHasWorkingTimers) {
  TimerService timers(SystemClock());
  {
    // The loop is inside a callback when the process forks: the child must not wait for it.
    std::atomic<bool> entered = false, release = false;
    auto busy = timers.NewTimer([&] {
      entered = true;
      while (!release) std::this_thread::yield();
    });
    busy.ResetAt(std::chrono::steady_clock::now());
    while (!entered) std::this_thread::yield();
    EXPECT_EQ(ExitOfForkedChild([&] {
                busy.StopAndWait();
                return FiresSoon(timers);
              }),
              0);
    release = true;
  }
  {
    // Another thread arms and stops timers without pause while the process forks: a lock it
    // held at the fork must not be left held in the child.
    std::atomic<bool> done = false;
    std::atomic<int> turns = 0;
    std::thread churn([&] {
      auto t = timers.NewTimer([] {});
      while (!done) {
        t.ResetAt(std::chrono::steady_clock::now() + 1ms);
        t.Stop();
        ++turns;
      }
    });
    // Forking while the thread is still starting can leave the sanitizer runtime's own thread
    // registry locked in the child, which no lock of ours can help; fork once it churns.
    while (turns == 0) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(ExitOfForkedChild([&] { return FiresSoon(timers); }), 0) << "fork " << i;
    }
    done = true;
    churn.join();
  }
  EXPECT_TRUE(FiresSoon(timers));
}

}  // namespace
}  // namespace dovrik::core
