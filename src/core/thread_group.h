// A set of threads joined together: the workers of one transfer, started from several places
// (the supervisor, the adaptive rule, mirror checks) and all waited for before the transfer returns.
// Thread-safe: Go may be called from any thread, also while Wait runs (Wait then joins the new
// thread too). The destructor waits.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dovrik::core {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { Wait(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts fn on a thread of its own.
  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }

  // Joins every thread started so far and every thread they start, until none is left.
  void Wait() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace dovrik::core
