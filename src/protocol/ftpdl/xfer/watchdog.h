// The stall watchdog of one fetch: aborts the connection when an Open or Read makes no progress
// for a whole period. Without a ProgressConn every call is simply timed; with one (SFTP) the
// connection is aborted only after a period in which it received no byte at all, so a slow but
// living connection survives long calls.
//
// Threads: the fetching worker calls Arm, Disarm and Fired; the watchdog's own timer thread calls
// Abort on the connection, never under the lock. The destructor stops and joins the timer thread,
// so no Abort comes after it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "protocol/ftpdl/xfer/conn.h"

namespace dovrik::xfer {

class Watchdog {
 public:
  // Armed at once, so it covers the Open that follows.
  Watchdog(core::Duration period, Conn& conn);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts a full period from now.
  void Arm();
  void Disarm();
  // Whether the watchdog aborted the connection.
  bool Fired() const { return fired_.load(); }

 private:
  int64_t Count() const { return progress_ ? progress_->BytesReceived() : 0; }
  void Loop(std::stop_token stop);

  const core::Duration period_;
  Conn& conn_;
  const ProgressConn* const progress_;
  std::atomic<bool> fired_{false};

  std::mutex mu_;  // guards armed_, mark_, deadline_
  std::condition_variable_any cv_;
  bool armed_ = true;
  int64_t mark_ = 0;
  std::chrono::steady_clock::time_point deadline_;

  std::jthread timer_;  // last: started after everything above is set
};

}  // namespace dovrik::xfer
