// The seeding slots: how many tasks may seed at once. A task holds one from the moment it seeds
// until it stops seeding or its run ends.
#pragma once

#include <cstdint>
#include <set>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace dovrik::torrent {

struct RunTask;

class SeedSlots {
 public:
  // A slot within max (0: no limit); true when t holds one.
  bool Acquire(const RunTask& t, int64_t max) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (holders_.contains(&t)) return true;
    if (max > 0 && static_cast<int64_t>(holders_.size()) >= max) return false;
    holders_.insert(&t);
    return true;
  }
  void Release(const RunTask& t) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    holders_.erase(&t);
  }

 private:
  core::Mutex mu_;
  std::set<const RunTask*> holders_ GUARDED_BY(mu_);
};

}  // namespace dovrik::torrent
