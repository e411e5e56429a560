// The stall timer of one request: cancels it with ErrStalled when no data came for a stall time.
// It runs on the timer service of the downloader's clock, so a test clock drives it.
//
// Thread-safety: Kick, Pause and Stop come from the one thread that reads the request; Fired from
// any. Kick and Pause take no lock: they come with every piece read.
#pragma once

#include <atomic>
#include <chrono>

#include "core/clock.h"
#include "core/context.h"
#include "core/timer_service.h"

namespace dovrik::httpdl {

class Watchdog {
 public:
  // Starts the countdown of d on clock; cancel is called once, with ErrStalled, when it fires.
  Watchdog(const core::Clock& clock, core::Duration d, core::CancelCauseFunc cancel);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Restarts the countdown with the full time.
  void Kick();
  // Stops the countdown until the next Kick (while the request waits for bandwidth).
  void Pause();
  // Stops for good; once it returns the timer neither fires nor runs.
  void Stop();
  // Whether the timer went off.
  bool Fired() const { return fired_.load(); }

 private:
  enum State : int { kRunning, kPaused, kParked, kStopped };  // kParked: paused, timer disarmed
  void OnTimer();

  // Set at construction.
  const core::Clock& clock_;
  const core::Duration d_;
  const core::CancelCauseFunc cancel_;

  std::atomic<bool> fired_{false};
  std::atomic<int> state_{kRunning};
  // Kicks move only this; the timer, set for an older deadline, looks here before it fires.
  std::atomic<std::chrono::steady_clock::rep> deadline_;
  core::TimerService::Timer timer_;  // last: its callback uses the members above
};

}  // namespace dovrik::httpdl
