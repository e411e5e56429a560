#include "core/clock.h"

namespace dovrik::core {

namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(const Context& ctx, Duration d) const override { return !ctx.WaitFor(d); }
  bool SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point until) const override {
    return !ctx.WaitUntil(until);
  }
  TimerService& Timers() const override;
};

TimerService& RealClock::Timers() const {
  static TimerService service(*this);
  return service;
}

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start), steady_(std::chrono::hours(1)) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  std::unique_lock lock(mu_);
  return SleepUntilLocked(lock, ctx, steady_ + d);
}

bool FakeClock::SleepUntil(const Context& ctx, std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mu_);
  return SleepUntilLocked(lock, ctx, until);
}

bool FakeClock::SleepUntilLocked(std::unique_lock<std::mutex>& lock, const Context& ctx,
                                 std::chrono::steady_clock::time_point end) const {
  ++sleepers_;
  // The context cannot notify our condition variable, so poll it in short real-time steps.
  while (steady_ < end && !ctx.IsDone()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  --sleepers_;
  return !ctx.IsDone();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

TimerService& FakeClock::Timers() const {
  std::call_once(timers_once_, [this] { timers_ = std::make_unique<TimerService>(*this); });
  return *timers_;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

}  // namespace dovrik::core
