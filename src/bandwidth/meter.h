// Rate meter: the total of a byte stream, its rate over the last two seconds and its average over the
// time it was active.
//
// The engine keeps one per running task; the bandwidth manager one per task limiter and one each for
// all downloads and all uploads. Add, AddAt, Total and Rate are lock-free and allocation-free (a ring
// of 32 slots of 100 ms, each tagged with its tick, updated by compare-and-swap) and may be called from
// any thread; ActiveTime, Avg, Pause and Resume take a short lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/clock.h"

namespace dovrik::bandwidth {

class Meter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts active, at the clock's current monotonic time.
  explicit Meter(const core::Clock& clock = core::SystemClock());
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Records n bytes now; n of 0 or less is ignored.
  void Add(int64_t n);
  // Records n bytes (n > 0) at t, a time the caller already read from this meter's clock; lets one
  // clock reading serve several meters.
  void AddAt(int64_t n, TimePoint t);

  // Every byte ever added.
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // Bytes per second over the last two seconds (or the meter's life when shorter, at least 100 ms).
  int64_t Rate() const;
  // Bytes per second over the active time; 0 before any active time passed.
  int64_t Avg() const;
  core::Duration ActiveTime() const;
  // Stop and restart the active-time clock; repeated calls change nothing.
  void Pause();
  void Resume();
  // Whole seconds until remaining bytes are done at the current rate: 0 for nothing remaining, -1 when
  // remaining is negative or nothing moved in the last two seconds.
  int64_t ETA(int64_t remaining) const;

  const core::Clock& clock() const { return clock_; }

 private:
  uint64_t Tick(TimePoint t) const;

  const core::Clock& clock_;
  const TimePoint start_;
  std::atomic<int64_t> total_{0};
  std::array<std::atomic<uint64_t>, 32> slots_{};  // high half: tick tag; low half: saturating bytes

  mutable std::mutex mu_;  // guards the active-time fields below
  core::Duration active_{0};
  TimePoint active_since_;
  bool paused_ = false;
};

}  // namespace dovrik::bandwidth
