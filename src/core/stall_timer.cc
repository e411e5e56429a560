#include "core/stall_timer.h"

#include <utility>

namespace dovrik::core {

const Error ErrStalled = Error::New("transfer stalled");

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

TimePoint::rep StallTicks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

StallTimer::StallTimer(const Clock& clock, Duration period, std::function<void()> on_stall,
                       ProgressFunc progress)
    : clock_(clock),
      period_(period),
      on_stall_(std::move(on_stall)),
      progress_(std::move(progress)),
      mark_(Count()),
      deadline_(StallTicks(clock.Steady() + period)),
      timer_(clock.Timers().NewTimer([this] { OnTimer(); })) {
  timer_.ResetAt(TimePoint(TimePoint::duration(deadline_.load())));
}

StallTimer::StallTimer(const Clock& clock, Duration period, CancelCauseFunc cancel)
    : StallTimer(clock, period, [cancel = std::move(cancel)] { cancel(ErrStalled); }) {}

StallTimer::~StallTimer() { Stop(); }

void StallTimer::Kick() {
  mark_.store(Count());
  const TimePoint deadline = clock_.Steady() + period_;
  deadline_.store(StallTicks(deadline));
  int was = state_.load();
  while ((was == kPaused || was == kParked) && !state_.compare_exchange_weak(was, kRunning)) {
  }
  // Only a timer that went off during a pause needs setting again; a running one finds the new
  // deadline when its old one comes.
  if (was == kParked) timer_.ResetAt(deadline);
}

void StallTimer::Pause() {
  int running = kRunning;
  state_.compare_exchange_strong(running, kPaused);
}

void StallTimer::Stop() {
  state_.store(kDone);
  timer_.StopAndWait();
}

void StallTimer::OnTimer() {
  int state = kPaused;
  if (state_.compare_exchange_strong(state, kParked)) return;  // the next Kick sets it again
  if (state != kRunning) return;
  const TimePoint deadline(TimePoint::duration(deadline_.load()));
  if (clock_.Steady() < deadline) {
    timer_.ResetAt(deadline);
    return;
  }
  if (const int64_t count = Count(); count != mark_.load()) {
    mark_.store(count);
    const TimePoint next = clock_.Steady() + period_;
    deadline_.store(StallTicks(next));
    timer_.ResetAt(next);
    return;
  }
  int running = kRunning;
  if (!state_.compare_exchange_strong(running, kDone)) {
    OnTimer();  // paused or stopped meanwhile: decide again on the new state
    return;
  }
  fired_.store(true);
  on_stall_();
}

}  // namespace dovrik::core
