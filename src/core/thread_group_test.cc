#include "core/thread_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

// Waits (bounded, for faults only) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadGroup, EndedThreadsAreJoinedByTheNextGo) {
  // A long-lived group (the engine's task threads) must not keep every thread it ever ran.
  ThreadGroup group;
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    group.Go([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  EXPECT_GE(group.Unjoined(), 1u);
  group.Go([] {});
  ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  EXPECT_EQ(group.Unjoined(), 1u);  // only the last one
  group.Wait();
  EXPECT_EQ(group.Unjoined(), 0u);
}

TEST(ThreadGroup, WaitJoinsThreadsStartedByThreadsOfTheGroup) {
  ThreadGroup group;
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  group.Go([&] {
    go.wait();
    for (int i = 0; i < 10; ++i) {
      group.Go([&] {
        group.Go([&] { done.fetch_add(1); });
        done.fetch_add(1);
      });
    }
    done.fetch_add(1);
  });
  std::thread releaser([&] { release.set_value(); });
  group.Wait();
  releaser.join();
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(group.Unjoined(), 0u);
}

TEST(ThreadGroup, DestructorWaitsForRunningThreads) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    ThreadGroup group;
    group.Go([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace dovrik::core
