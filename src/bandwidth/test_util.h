// Helpers of this package's tests only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace dovrik::bandwidth::testing {

// Polls cond in real time until it holds or limit passes. The clocks under test are FakeClocks, so
// this only waits for other threads to reach a state; it never measures speed.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return cond();
}

}  // namespace dovrik::bandwidth::testing
