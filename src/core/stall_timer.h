// The stall timer of one transfer: calls its action once when no progress came for a whole period.
// Callers Kick it whenever data arrived and Pause it while they wait for something that is no stall
// (bandwidth). With a progress count (the bytes a connection received), a period in which the count
// moved is no stall either, so a slow but living connection survives long calls. It runs on the
// timer service of its clock, so a test clock drives it.
//
// Thread-safety: Kick, Pause and Stop come from the thread that does the transfer, Fired from any;
// the action runs on the timer thread. Kick and Pause take no lock: they come with every read.
// Once Stop (or the destructor) returns, the action neither runs nor comes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timer_service.h"

namespace dovrik::core {

// "transfer stalled": the cancellation cause of a transfer whose stall timer went off.
extern const Error ErrStalled;

class StallTimer {
 public:
  // A growing count of what was received; read on the timer thread.
  using ProgressFunc = std::function<int64_t()>;

  // Running from construction, so it covers the request that follows; clock outlives the timer.
  StallTimer(const Clock& clock, Duration period, std::function<void()> on_stall,
             ProgressFunc progress = nullptr);
  // A timer whose action cancels with the cause ErrStalled.
  StallTimer(const Clock& clock, Duration period, CancelCauseFunc cancel);
  ~StallTimer();
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

  // Restarts the countdown with the full period.
  void Kick();
  // Stops the countdown until the next Kick.
  void Pause();
  // Stops for good.
  void Stop();
  // Whether the action ran.
  bool Fired() const { return fired_.load(); }

 private:
  // kParked: paused and the timer is not set; kDone: fired or stopped, never running again.
  enum State : int { kRunning, kPaused, kParked, kDone };
  int64_t Count() const { return progress_ ? progress_() : 0; }
  void OnTimer();

  // Set at construction.
  const Clock& clock_;
  const Duration period_;
  const std::function<void()> on_stall_;
  const ProgressFunc progress_;

  std::atomic<bool> fired_{false};
  std::atomic<int> state_{kRunning};
  std::atomic<int64_t> mark_;  // the count when the period began
  // Kicks move only this; the timer, set for an older deadline, looks here before it fires.
  std::atomic<std::chrono::steady_clock::rep> deadline_;
  TimerService::Timer timer_;  // last: its callback uses the members above
};

}  // namespace dovrik::core
