/*
 * Each id has a slot whose count covers its holder and its waiters; the first lock creates the
 * slot and the unlock that brings the count to zero erases it, so idle ids take no room.
 */
#include "engine/keyed_mutex.h"

#include <atomic>
#include <memory>

namespace dovrik::engine {

KeyedMutex::Unlock KeyedMutex::MakeUnlock(const std::string& id) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, id, once] {
    // Copies of the returned function share this flag, so a late second call cannot release the
    // lock of the next holder.
    if (once->exchange(true)) return;
    {
      core::MutexLock lock(mu_);
      auto it = slots_.find(id);
      if (it == slots_.end()) return;
      it->second.held = false;
      if (--it->second.refs == 0) slots_.erase(it);
    }
    // One condition variable serves all ids: waking a single waiter could wake one for another id.
    cv_.NotifyAll();
  };
}

KeyedMutex::Unlock KeyedMutex::Lock(const std::string& id) {
  core::MutexLock lock(mu_);
  Slot& slot = slots_[id];
  ++slot.refs;
  // std::map keeps references stable while other ids come and go.
  cv_.Wait(lock, [&]() REQUIRES(mu_) {  // the wait calls this with mu_ held again
    return !slot.held;
  });
  slot.held = true;
  return MakeUnlock(id);
}

std::optional<KeyedMutex::Unlock> KeyedMutex::TryLock(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = slots_.find(id);
  if (it != slots_.end() && it->second.held) return std::nullopt;
  Slot& slot = it != slots_.end() ? it->second : slots_[id];
  ++slot.refs;
  slot.held = true;
  return MakeUnlock(id);
}

size_t KeyedMutex::Size() const {
  core::MutexLock lock(mu_);
  return slots_.size();
}

int KeyedMutex::Waiting(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return 0;
  return it->second.refs - (it->second.held ? 1 : 0);
}

}  // namespace dovrik::engine
