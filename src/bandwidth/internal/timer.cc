/*
 * Fires one callback at a settable time from a loop on its own thread. Loop copies the deadline
 * and generation under the lock, sleeps without it, and fires only if the generation is unchanged
 * afterwards. Setting or clearing the deadline bumps the generation and cancels the sleep.
 */
#include "bandwidth/internal/timer.h"

#include <utility>

namespace dovrik::bandwidth::internal {

Timer::Timer(const core::Clock& clock, std::function<void()> fn)
    : clock_(clock), fn_(std::move(fn)), thread_([this](std::stop_token stop) { Loop(stop); }) {}

Timer::~Timer() {
  // Stop is requested before the sleep is cut, so the woken loop sees it and does not sleep again.
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    InterruptLocked();
  }
  cv_.notify_all();
  thread_.join();
}

void Timer::ResetAt(TimePoint at) {
  {
    std::lock_guard lock(mu_);
    at_ = at;
    ++generation_;
    InterruptLocked();
  }
  cv_.notify_all();
}

void Timer::Stop() {
  std::lock_guard lock(mu_);
  at_.reset();
  ++generation_;
  InterruptLocked();
}

void Timer::InterruptLocked() {
  if (cancel_sleep_) std::exchange(cancel_sleep_, nullptr)();
}

void Timer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!at_) {
      cv_.wait(lock, stop, [&] { return at_.has_value(); });
      continue;
    }
    const uint64_t generation = generation_;
    const TimePoint at = *at_;
    // Sleeping through the clock lets a test clock drive the timer; a fresh context per sleep lets
    // ResetAt and Stop cut it short.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_sleep_ = cancel;
    lock.unlock();
    const bool reached = clock_.SleepUntil(ctx, at);
    lock.lock();
    if (generation != generation_ || !reached) continue;
    cancel_sleep_ = nullptr;
    // Disarmed before the callback runs, so a ResetAt made from inside it is kept for the next
    // round.
    at_.reset();
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace dovrik::bandwidth::internal
