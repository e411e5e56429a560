// Time sources. Services with timed behaviour take a Clock so that tests can drive time instead of
// sleeping; timers go through the clock's TimerService, so they follow the same time. SystemClock()
// is thread-safe; FakeClock is too (its times move only when a test says so).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/timer_service.h"

namespace dovrik::core {

// Wall time with nanoseconds, as the task records and the database keep it.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// d in seconds; whole seconds and the remainder apart, so long spans keep nanosecond precision.
inline double InSeconds(Duration d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual Time Now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // Waits d of this clock's time; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
  // Waits until this clock's monotonic time reaches until; false when ctx ended first. Unlike a
  // Sleep of (until - Steady()), it cannot overshoot when the time moves between the two readings.
  virtual bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point until) const = 0;
  // The one timer service of this clock, started on first use and stopped with the clock.
  virtual TimerService& Timers() const = 0;
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only by Set/Advance. Sleepers wake when the clock passes their end.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));

  Time Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  bool Sleep(const Context& ctx, Duration d) const override;
  bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point until) const override;
  // Its thread runs in real time but fires a timer only once Advance reached it; after an Advance,
  // Timers().WaitIdle tells when every timer it reached has fired.
  TimerService& Timers() const override;

  // Moves wall and monotonic time forward by d.
  void Advance(Duration d);
  // Sets the wall time only (it may go back); monotonic time is unchanged.
  void Set(Time t);
  // How many threads sleep on this clock now (the timer thread too while a timer is pending), so
  // a test can wait until a worker is parked before it moves time or asserts nothing happened.
  int Sleepers() const;

 private:
  bool SleepUntilLocked(std::unique_lock<std::mutex>& lock, const Context& ctx,
                        std::chrono::steady_clock::time_point end) const;

  mutable std::mutex mu_;  // guards now_, steady_, sleepers_
  mutable std::condition_variable cv_;
  Time now_;
  std::chrono::steady_clock::time_point steady_;
  mutable int sleepers_ = 0;

  mutable std::once_flag timers_once_;
  mutable std::unique_ptr<TimerService> timers_;  // last: its thread sleeps on the members above
};

}  // namespace dovrik::core
