// Task-clock durations as steady-clock durations, for timeouts and timers.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace dovrik::engine {

inline std::chrono::steady_clock::duration Steady(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace dovrik::engine
