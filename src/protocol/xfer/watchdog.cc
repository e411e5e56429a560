#include "protocol/xfer/watchdog.h"

namespace dovrik::xfer {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

TimePoint::rep WatchdogTicks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

Watchdog::Watchdog(const core::Clock& clock, core::Duration period, Conn& conn)
    : clock_(clock),
      period_(period),
      conn_(conn),
      progress_(dynamic_cast<const ProgressConn*>(&conn)),
      mark_(Count()),
      deadline_(WatchdogTicks(clock.Steady() + period)),
      timer_(clock.Timers().NewTimer([this] { OnTimer(); })) {
  timer_.ResetAt(TimePoint(TimePoint::duration(deadline_.load())));
}

Watchdog::~Watchdog() {
  state_.store(kDone);
  timer_.StopAndWait();
}

void Watchdog::Arm() {
  mark_.store(Count());
  const TimePoint deadline = clock_.Steady() + period_;
  deadline_.store(WatchdogTicks(deadline));
  int was = state_.load();
  while ((was == kDisarmed || was == kParked) && !state_.compare_exchange_weak(was, kArmed)) {
  }
  // Only a timer that went off while disarmed needs setting again; an armed one finds the new
  // deadline when its old one comes.
  if (was == kParked) timer_.ResetAt(deadline);
}

void Watchdog::Disarm() {
  int armed = kArmed;
  state_.compare_exchange_strong(armed, kDisarmed);
}

void Watchdog::OnTimer() {
  int state = kDisarmed;
  if (state_.compare_exchange_strong(state, kParked)) return;  // the next Arm sets it again
  if (state != kArmed) return;
  const TimePoint deadline(TimePoint::duration(deadline_.load()));
  if (const TimePoint now = clock_.Steady(); now < deadline) {
    timer_.ResetAt(deadline);
    return;
  }
  if (const int64_t count = Count(); count != mark_.load()) {
    mark_.store(count);
    const TimePoint next = clock_.Steady() + period_;
    deadline_.store(WatchdogTicks(next));
    timer_.ResetAt(next);
    return;
  }
  int armed = kArmed;
  if (!state_.compare_exchange_strong(armed, kDone)) {
    OnTimer();  // disarmed or stopped meanwhile: decide again on the new state
    return;
  }
  fired_.store(true);
  conn_.Abort();
}

}  // namespace dovrik::xfer
