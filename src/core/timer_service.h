// One thread that serves every timer of a clock: context deadlines, bandwidth bucket wake-ups and
// stall timers all queue here instead of keeping a thread each, and they follow the clock they were
// made on, so a test that drives a FakeClock drives them too. Clock::Timers() gives the service of a
// clock; a service may also be made on its own.
//
// Callbacks run one at a time on the service's thread, never while a lock of the service is held, so
// a callback may arm or stop timers, its own included, and take locks that callers of Reset hold.
// Callbacks must be short and must not block: every other timer of the clock waits for them.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace dovrik::core {

class Clock;

class TimerService {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  class Timer;

  // Starts the service's thread; it sleeps through clock, which must outlive the service.
  explicit TimerService(const Clock& clock);
  // Stops and joins the thread; timers still held afterwards never fire.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // A disarmed timer that calls fn on the service's thread each time it fires.
  [[nodiscard]] Timer NewTimer(std::function<void()> fn);

  // Waits (in real time, at most limit) until nothing is due at the clock's current time and no
  // callback runs: after a FakeClock moved, every timer it reached has fired. False on time-out.
  bool WaitIdle(std::chrono::steady_clock::duration limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A re-armable one-shot timer; move-only. Dropping it is StopAndWait, so what the callback uses may
// go right after. ResetAt, Stop and StopAndWait may be called from several threads at once (its
// callback included), but not while the handle itself is moved or dropped.
class TimerService::Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // Fires once when the clock's monotonic time reaches at, replacing any earlier arming.
  void ResetAt(TimePoint at);
  // Disarms; a callback already running finishes.
  void Stop();
  // Disarms and, off the service's thread, waits for a running callback of this timer; a callback
  // that re-armed the timer is disarmed again.
  void StopAndWait();
  explicit operator bool() const { return static_cast<bool>(entry_); }

  struct Entry;

 private:
  friend class TimerService;
  Timer(std::shared_ptr<Impl> service, std::shared_ptr<Entry> entry)
      : service_(std::move(service)), entry_(std::move(entry)) {}
  void Release();

  std::shared_ptr<Impl> service_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace dovrik::core
