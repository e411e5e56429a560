#include "protocol/httpdl/ticker.h"

#include <algorithm>
#include <utility>

namespace dovrik::httpdl {

using Clock = std::chrono::steady_clock;

struct Ticker::Handle::Periodic {
  std::function<void()> fn;
  Clock::duration period;
  Clock::time_point next;
  core::TimerService::Timer timer;  // last: dropping it waits for a running call before fn goes
};

Ticker::Ticker() : service_(core::SystemClock()) {}

Ticker::Handle Ticker::Every(core::Duration period, std::function<void()> fn) {
  auto periodic = std::make_shared<Handle::Periodic>();
  periodic->fn = std::move(fn);
  periodic->period = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(period), std::chrono::milliseconds(1));
  periodic->next = Clock::now() + periodic->period;
  // The timer re-arms itself from its own call; the handle owns it, so the call sees it alive.
  periodic->timer = service_.NewTimer([p = periodic.get()] {
    p->fn();
    const auto now = Clock::now();
    p->next += p->period;
    if (p->next <= now) p->next = now + p->period;
    p->timer.ResetAt(p->next);
  });
  periodic->timer.ResetAt(periodic->next);
  Handle handle;
  handle.periodic_ = std::move(periodic);
  return handle;
}

}  // namespace dovrik::httpdl
