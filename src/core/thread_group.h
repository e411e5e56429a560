// A set of threads joined together: the workers of one transfer, started from several places
// (the supervisor, the adaptive rule, mirror checks) and all waited for before the transfer
// returns; the task threads of the engine. A thread that has ended is joined by the next Go or by
// Wait, so a long-lived group holds only the threads that still run: an ended thread that nobody
// joins keeps its stack mapped. Thread-safe: Go may be called from any thread, also while Wait runs
// (Wait then joins the new thread too). The destructor waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrik::core {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { Wait(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts fn on a thread of its own.
  void Go(std::function<void()> fn);

  // Joins every thread started so far and every thread they start, until none is left.
  void Wait();

  // Threads whose function has not returned yet.
  size_t Running() const;
  // Threads started and not yet joined (the running ones included).
  size_t Unjoined() const;

 private:
  void Ended(uint64_t id);

  mutable std::mutex mu_;  // guards next_, running_, ended_
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;  // returned from their function, not yet joined
};

}  // namespace dovrik::core
