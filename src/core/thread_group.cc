#include "core/thread_group.h"

#include <utility>

namespace dovrik::core {

void ThreadGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
    const uint64_t id = next_++;
    // Inserted before the lock is released, so the thread's Ended always finds its entry.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       Ended(id);
                     }));
  }
  for (auto& t : ended) t.join();
}

void ThreadGroup::Ended(uint64_t id) {
  std::lock_guard lock(mu_);
  auto node = running_.extract(id);
  ended_.push_back(std::move(node.mapped()));
  cv_.notify_all();
}

void ThreadGroup::Wait() {
  for (;;) {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !ended_.empty() || running_.empty(); });
      if (ended_.empty()) return;  // nothing runs and nothing is left to join
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }
}

size_t ThreadGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

size_t ThreadGroup::Unjoined() const {
  std::lock_guard lock(mu_);
  return running_.size() + ended_.size();
}

}  // namespace dovrik::core
