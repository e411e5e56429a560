// A counter whose member is guarded, touched once without its lock and once with the two locks
// taken against their written order: the check must name both lines.
#include "core/mutex.h"

namespace fixture {

class Counter {
 public:
  void Add() { ++count_; }
  void AddInOrder() {
    dovrik::core::MutexLock inner(mu_);
    dovrik::core::MutexLock outer(outer_mu_);
    ++count_;
  }

 private:
  dovrik::core::Mutex outer_mu_ ACQUIRED_BEFORE(mu_);
  dovrik::core::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace fixture
