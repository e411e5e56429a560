// The periodic reports of the transfers that have no thread of their own for them: a single
// stream, and a segmented transfer while the thread that runs it is its only connection. They all
// run on one timer thread of the downloader's own, so each such transfer costs no thread start,
// yet reports on time while its connection waits for a host slot, an answer or the next bytes. Its
// own service, not the clock's: a report that waits on the engine must not hold up the process's
// deadlines and stall timers.
//
// Thread-safe. The functions run one after another: each must be quick and never wait on a disk or
// the store, since every other transfer's reports wait behind it.
#pragma once

#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/timer_service.h"

namespace dovrik::httpdl {

class Ticker {
 public:
  // Ends the calls of one function: once the handle is reset or destroyed the function is not
  // running and is not called again. Never reset it from the function itself.
  class Handle {
   public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) noexcept = default;
    void Reset() { periodic_.reset(); }

    struct Periodic;

   private:
    friend class Ticker;
    std::shared_ptr<Periodic> periodic_;
  };

  Ticker();

  // Calls fn every period, the first time a period from now; a call that comes late is not made
  // up for.
  [[nodiscard]] Handle Every(core::Duration period, std::function<void()> fn);

 private:
  core::TimerService service_;
};

}  // namespace dovrik::httpdl
