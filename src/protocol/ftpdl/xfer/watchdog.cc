#include "protocol/ftpdl/xfer/watchdog.h"

namespace dovrik::xfer {

Watchdog::Watchdog(core::Duration period, Conn& conn)
    : period_(period),
      conn_(conn),
      progress_(dynamic_cast<const ProgressConn*>(&conn)),
      mark_(Count()),
      deadline_(std::chrono::steady_clock::now() + period),
      timer_([this](std::stop_token stop) { Loop(stop); }) {}

Watchdog::~Watchdog() {
  timer_.request_stop();
  timer_.join();
}

void Watchdog::Arm() {
  std::lock_guard lock(mu_);
  mark_ = Count();
  deadline_ = std::chrono::steady_clock::now() + period_;
  // Deadlines only move later and the loop looks again when the old one passes, so only a loop
  // parked while disarmed needs waking; arming comes with every read and must stay cheap.
  if (!armed_) {
    armed_ = true;
    cv_.notify_all();
  }
}

void Watchdog::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
}

void Watchdog::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!armed_) {
      cv_.wait(lock, stop, [&] { return armed_; });
      continue;
    }
    // A copy: the wait reads its deadline again while the lock is released and Arm moves it.
    if (auto deadline = deadline_; std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, stop, deadline, [] { return false; });
      continue;
    }
    int64_t now = Count();
    if (now != mark_) {
      mark_ = now;
      deadline_ = std::chrono::steady_clock::now() + period_;
      continue;
    }
    armed_ = false;
    lock.unlock();
    fired_.store(true);
    conn_.Abort();
    return;
  }
}

}  // namespace dovrik::xfer
