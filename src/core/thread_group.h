// A set of functions run together and waited for together: the workers of one transfer, started
// from several places (the supervisor, the adaptive rule, mirror checks) and all waited for before
// the transfer returns; the task threads of the engine. Each function runs on a thread of its own,
// taken from a set of parked threads shared by the whole process, or started when none is parked:
// a thread per function cost every download a clone, a stack mapping and, at the thread's end,
// glibc handing the thread's malloc cache back under the arenas' locks. A function runs with the
// signal mask of the thread that called Go, as on a new thread; a mask or thread name the function
// changed is put back when it returns, and a signal it left pending behind its mask is dropped, as
// a thread's end would. A forked child starts with no parked thread. Thread-safe: Go may be called
// from any thread, also while Wait runs (Wait then waits for the new function too). The destructor
// waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace dovrik::core {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { Wait(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts fn on a thread of its own. Throws std::system_error when no thread can be started.
  void Go(std::function<void()> fn);

  // Returns once every function started so far and every function they start has returned and
  // its captures are destroyed. Never from a function of this group (it would wait for itself).
  void Wait();

  // Functions that have not returned yet.
  size_t Running() const;
  // Functions not yet accounted for: the running ones and those that returned since the last Go or
  // Wait (where threads not yet joined once stood; nothing is kept for a function that returned).
  size_t Unjoined() const;

 private:
  class Pool;

  void Ended();

  mutable std::mutex mu_;       // guards running_, ended_
  std::condition_variable cv_;  // notified when running_ falls to 0
  size_t running_ = 0;
  size_t ended_ = 0;
};

}  // namespace dovrik::core
