// The threads that run the listener's synchronous handlers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrik::api::beastio {

// Threads that run the synchronous handlers, started as requests need them, at most max_threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_(std::max<size_t>(1, max_threads)) {}
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // An idle worker woken for an earlier job counts as idle until it runs: a job with no idle
    // worker left for it gets a new thread, else jobs posted together all wait for that one.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }
  // Runs the queued jobs to their end and joins every thread.
  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    threads.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace dovrik::api::beastio
