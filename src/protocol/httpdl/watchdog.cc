#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

Watchdog::Watchdog(core::Duration d, core::CancelCauseFunc cancel)
    : d_(d),
      cancel_(std::move(cancel)),
      deadline_(std::chrono::steady_clock::now() + d),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Kick() {
  std::lock_guard lock(mu_);
  deadline_ = std::chrono::steady_clock::now() + d_;
  armed_ = true;
  // Deadlines only move later, and the loop looks again when the old one passes: only a loop
  // parked by a pause needs a wake-up. Kicks come with every piece read, so they must stay cheap.
  if (parked_) cv_.notify_all();
}

void Watchdog::Pause() {
  std::lock_guard lock(mu_);
  armed_ = false;
}

void Watchdog::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Watchdog::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!armed_) {
      parked_ = true;
      cv_.wait(lock, stop, [&] { return armed_; });
      parked_ = false;
      continue;
    }
    auto deadline = deadline_;
    if (std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, stop, deadline, [] { return false; });
      continue;
    }
    fired_.store(true);
    lock.unlock();
    cancel_(ErrStalled);
    return;
  }
}

}  // namespace dovrik::httpdl
