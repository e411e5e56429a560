// A re-armable one-shot timer on a core::Clock: the bucket's wake-up for its queued requests.
//
// The callback runs on the timer's own thread, never while the timer's lock is held, so it may take
// locks that callers of ResetAt/Stop hold. The thread is started at construction and joined by the
// destructor, which must not run on that thread. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/clock.h"
#include "core/context.h"

namespace dovrik::bandwidth::internal {

class Timer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Timer(const core::Clock& clock, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires the callback once when the clock's monotonic time reaches at, replacing any earlier arming.
  void ResetAt(TimePoint at);
  // Disarms; a callback already running finishes.
  void Stop();

 private:
  void Loop(std::stop_token stop);
  void InterruptLocked();

  const core::Clock& clock_;
  const std::function<void()> fn_;

  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::optional<TimePoint> at_;
  uint64_t generation_ = 0;       // grows on every ResetAt/Stop, so a stale sleep never fires
  core::CancelFunc cancel_sleep_;  // interrupts the sleep in progress, if any

  std::jthread thread_;  // last: joined before the members it uses go away
};

}  // namespace dovrik::bandwidth::internal
