// Bounded waiting for a state another thread or process reaches, for tests whose event has no
// signal of its own to wait on. It polls in real time and never measures speed: the bound is only
// there so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace dovrik::testsupport {

// Polls cond until it holds or limit passes; the last answer of cond.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return cond();
}

}  // namespace dovrik::testsupport
