// A lock per task id: two operations on one task (start, pause, restart, remove, a change) never
// interleave, while operations on different tasks run side by side. Holders keep it across store
// calls and while they wait for a run to end, so it is taken before the engine lock.
//
// Thread-safe. Waiting has no timeout: holders keep the lock only around bounded operations.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace dovrik::engine {

class KeyedMutex {
 public:
  // Releases the lock once, however often it is called.
  using Unlock = std::function<void()>;

  // Waits until the id's lock is free and takes it.
  Unlock Lock(const std::string& id);
  // Takes the id's lock only when it is free right now.
  std::optional<Unlock> TryLock(const std::string& id);
  // Ids with holders or waiters (tests: entries are dropped when the last one leaves).
  size_t Size() const;
  // Callers waiting for the id's lock (tests: a caller has reached the lock and stays there).
  int Waiting(const std::string& id) const;

 private:
  struct Slot {
    bool held = false;
    int refs = 0;  // holders plus waiters
  };
  Unlock MakeUnlock(const std::string& id);

  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
};

}  // namespace dovrik::engine
