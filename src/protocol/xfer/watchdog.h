// The stall watchdog of one fetch: aborts the connection when an Open or Read makes no progress
// for a whole period. Without a ProgressConn every call is simply timed; with one (SFTP) the
// connection is aborted only after a period in which it received no byte at all, so a slow but
// living connection survives long calls. It runs on the timer service of its clock, so a test
// clock drives it.
//
// Threads: the fetching worker calls Arm, Disarm and Fired; the clock's timer thread calls Abort
// on the connection. Arm and Disarm take no lock: they come with every read. The destructor stops
// the timer and waits for a running callback, so no Abort comes after it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/timer_service.h"
#include "protocol/xfer/conn.h"

namespace dovrik::xfer {

class Watchdog {
 public:
  // Armed at once, so it covers the Open that follows; clock and conn outlive the watchdog.
  Watchdog(const core::Clock& clock, core::Duration period, Conn& conn);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts a full period from now.
  void Arm();
  void Disarm();
  // Whether the watchdog aborted the connection.
  bool Fired() const { return fired_.load(); }

 private:
  // kParked: disarmed and the timer is not set; kDone: fired or stopped, never armed again.
  enum State : int { kArmed, kDisarmed, kParked, kDone };
  int64_t Count() const { return progress_ ? progress_->BytesReceived() : 0; }
  void OnTimer();

  // Set at construction.
  const core::Clock& clock_;
  const core::Duration period_;
  Conn& conn_;
  const ProgressConn* const progress_;

  std::atomic<bool> fired_{false};
  std::atomic<int> state_{kArmed};
  std::atomic<int64_t> mark_;  // the byte count when the period began
  // Arming moves only this; the timer, set for an older deadline, looks here before it fires.
  std::atomic<std::chrono::steady_clock::rep> deadline_;
  core::TimerService::Timer timer_;  // last: its callback uses the members above
};

}  // namespace dovrik::xfer
