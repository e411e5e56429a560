// The counter of unguarded.cc with its lock taken, the locks in their order, and a condition
// wait whose check runs under the lock.
#include "core/mutex.h"

namespace fixture {

class Counter {
 public:
  void Add() {
    dovrik::core::MutexLock lock(mu_);
    ++count_;
    cv_.NotifyAll();
  }
  void AddInOrder() {
    dovrik::core::MutexLock outer(outer_mu_);
    dovrik::core::MutexLock inner(mu_);
    ++count_;
  }
  void AwaitOne() {
    dovrik::core::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
  }

 private:
  dovrik::core::Mutex outer_mu_ ACQUIRED_BEFORE(mu_);
  dovrik::core::Mutex mu_;
  dovrik::core::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace fixture
