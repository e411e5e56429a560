#include "core/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovrik::core {
namespace {

// A wait lets the lock go while it waits and holds it again when it returns: the other thread
// can only change the value under the lock, and the waiter sees the change.
TEST(CondVar, AWaitLetsTheLockGoAndHoldsItAgainOnReturn) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  std::thread other([&] {
    MutexLock lock(mu);
    value = 1;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    cv.Wait(lock, [&] { return value == 1; });
    EXPECT_FALSE(mu.TryLock());
  }
  other.join();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(CondVar, AWaitWhoseTimeRunsOutReportsItWithTheLockHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(lock, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_FALSE(mu.TryLock());
  lock.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

}  // namespace
}  // namespace dovrik::core
