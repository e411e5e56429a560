#include "core/thread_group.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace dovrik::core {
namespace {

// A parked thread nobody takes ends after this long, so an idle daemon goes back to few threads;
// long enough that a queue's next download, started when the last one ends, finds it parked.
constexpr auto kIdleExit = std::chrono::seconds(5);
// A thread whose function returns while this many are parked ends at once: a burst of many
// transfers leaves no crowd of idle stacks behind.
constexpr size_t kMaxParked = 64;

bool SameSignals(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

sigset_t CurrentMask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// Puts back what a function may have changed on its thread before the thread runs another one.
void ResetThread(const sigset_t& mask, const char* name) {
  sigset_t now = CurrentMask();
  if (!SameSignals(now, mask)) {
    sigset_t added;
    sigemptyset(&added);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&now, sig) == 1 && sigismember(&mask, sig) != 1) sigaddset(&added, sig);
    }
    // Pending ones would be delivered once unblocked (a SIGPIPE from a write to a closed pipe
    // would end the process); a thread that ended would have dropped them.
    const timespec zero{};
    while (sigtimedwait(&added, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

// Thread-safe. Never destroyed (see Get), so its threads are detached and need no join.
class ThreadGroup::Pool {
 public:
  struct Work {
    std::function<void()> fn;
    ThreadGroup* group = nullptr;
    sigset_t mask{};  // of the thread that called Go
  };

  // Leaked on purpose: parked threads wait on its lock until the process ends, and one may still
  // be parking while static objects are destroyed at exit.
  static Pool& Get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  Pool() {
    // A forked child has none of the parked threads: work handed to one would never run. The lock
    // is held across the fork so that parked_ is whole in the child.
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                   [] {
                     Pool& pool = Get();
                     pool.parked_.clear();
                     pool.mu_.unlock();
                   });
  }

  // Hands work to the most recently parked thread, or starts one. Throws std::system_error when
  // no thread can be started.
  void Run(Work work) {
    {
      std::lock_guard lock(mu_);
      if (!parked_.empty()) {
        Worker* w = parked_.back();
        parked_.pop_back();
        w->work = std::move(work);
        w->has_work = true;
        // Under the lock: once it is let go, the thread may run the work, idle out and end, and
        // its condition variable goes with it.
        w->cv.notify_one();
        return;
      }
    }
    std::thread([this, work = std::move(work)]() mutable { Loop(std::move(work)); }).detach();
  }

 private:
  // On the stack of its thread; in parked_ only while the thread waits for work.
  struct Worker {
    std::condition_variable cv;
    Work work;  // guarded by mu_ while has_work
    bool has_work = false;
  };

  void Loop(Work work) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // A new thread has the mask of the thread that started it, the one that called Go.
    sigset_t mask = work.mask;
    Worker self;
    for (;;) {
      if (!SameSignals(mask, work.mask)) {
        mask = work.mask;
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      }
      work.fn();
      work.fn = nullptr;  // its captures go before the group's Wait returns
      ResetThread(mask, name);
      bool stay = false;
      {
        std::lock_guard lock(mu_);
        stay = parked_.size() < kMaxParked;
        // Parked before the end is told, so a Go after the group's Wait finds this thread.
        if (stay) parked_.push_back(&self);
      }
      work.group->Ended();  // the group may be gone once this returns
      if (!stay) return;
      std::unique_lock lock(mu_);
      const auto give_up = std::chrono::steady_clock::now() + kIdleExit;
      if (!self.cv.wait_until(lock, give_up, [&] { return self.has_work; })) {
        std::erase(parked_, &self);
        return;
      }
      self.has_work = false;
      work = std::move(self.work);
    }
  }

  std::mutex mu_;                // guards parked_ and the parked workers' work and has_work
  std::vector<Worker*> parked_;  // the most recently parked last: its stack and caches are warm
};

void ThreadGroup::Go(std::function<void()> fn) {
  Pool::Work work{.fn = std::move(fn), .group = this, .mask = CurrentMask()};
  {
    std::lock_guard lock(mu_);
    ++running_;
    ended_ = 0;
  }
  try {
    Pool::Get().Run(std::move(work));
  } catch (...) {
    Ended();
    throw;
  }
}

void ThreadGroup::Ended() {
  std::lock_guard lock(mu_);
  --running_;
  ++ended_;
  // Under the lock: a Wait that sees running_ at 0 may destroy the group at once.
  if (running_ == 0) cv_.notify_all();
}

void ThreadGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  ended_ = 0;
}

size_t ThreadGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t ThreadGroup::Unjoined() const {
  std::lock_guard lock(mu_);
  return running_ + ended_;
}

}  // namespace dovrik::core
