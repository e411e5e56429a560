#include "protocol/httpdl/watchdog.h"

#include <utility>

#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

TimePoint::rep Ticks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

Watchdog::Watchdog(const core::Clock& clock, core::Duration d, core::CancelCauseFunc cancel)
    : clock_(clock),
      d_(d),
      cancel_(std::move(cancel)),
      deadline_(Ticks(clock.Steady() + d)),
      timer_(clock.Timers().NewTimer([this] { OnTimer(); })) {
  timer_.ResetAt(TimePoint(TimePoint::duration(deadline_.load())));
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Kick() {
  const TimePoint deadline = clock_.Steady() + d_;
  deadline_.store(Ticks(deadline));
  // Only a timer that went off during a pause needs arming again; the others find the new deadline
  // when their old one comes.
  if (state_.exchange(kRunning) == kParked) timer_.ResetAt(deadline);
}

void Watchdog::Pause() {
  int running = kRunning;
  state_.compare_exchange_strong(running, kPaused);
}

void Watchdog::Stop() {
  state_.store(kStopped);
  timer_.StopAndWait();
}

void Watchdog::OnTimer() {
  int paused = kPaused;
  if (state_.compare_exchange_strong(paused, kParked)) return;  // the next Kick arms it again
  if (paused == kStopped || paused == kParked) return;
  const TimePoint deadline(TimePoint::duration(deadline_.load()));
  if (clock_.Steady() < deadline) {
    timer_.ResetAt(deadline);
    return;
  }
  fired_.store(true);
  cancel_(ErrStalled);
}

}  // namespace dovrik::httpdl
