/*
 * Exercises the group's counting and waiting, then the reuse of parked threads, whose signal mask,
 * pending signals and name must not leak from one function to the next. The reuse tests rely on a
 * thread being parked before its function is counted as ended, so a Go after Wait gets that same
 * thread. Results written by the functions are read after Wait, whose lock orders those writes
 * before the reads. The last test forks to check that a child does not hand work to threads it
 * lacks.
 */
#include "core/thread_group.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

// Waits (bounded, for faults only) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  // The limit turns a hang into a failed assertion; a passing run leaves the loop as soon as pred
  // holds.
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
  // The promise is set inside the function, before the group counts its end, so Running may still
  // be 1 for a moment after the loop.
  ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  // At least one, not exactly one: the last function ended after the last Go, but earlier ones may
  // have been counted that late too.
  EXPECT_GE(group.Unjoined(), 1u);
  group.Go([] {});
  ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  // The Go above set the count of ended functions back to 0, so only its own function is in it.
  EXPECT_EQ(group.Unjoined(), 1u);  // only the last one
  group.Wait();
  EXPECT_EQ(group.Unjoined(), 0u);
}

TEST(ThreadGroup, WaitJoinsThreadsStartedByThreadsOfTheGroup) {
  ThreadGroup group;
  std::atomic<int> done{0};
  std::promise<void> release;
  // Holds the first function back until another thread releases it, so the nested Go calls can
  // come while Wait is already blocked.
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
  // One outer function, ten started by it and one more from each of those: 1 + 10 + 10.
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
    // Makes sure the function is running when the block ends; the sleep then gives a destructor
    // that did not wait time to be noticed.
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

TEST(ThreadGroup, AThreadIsReusedOnceItsFunctionReturned) {
  ThreadGroup group;
  std::thread::id first, second;
  group.Go([&] { first = std::this_thread::get_id(); });
  group.Wait();
  group.Go([&] { second = std::this_thread::get_id(); });
  group.Wait();
  // Holds because the pool hands work to the most recently parked thread, even when earlier tests
  // left others parked.
  EXPECT_EQ(first, second);
}

TEST(ThreadGroup, WaitCoversAChainOfFunctionsEachStartingTheNext) {
  // Each function starts the next as its last step, so the group is never empty until the end.
  ThreadGroup group;
  std::atomic<int> ran{0};
  // A std::function so that the lambda can call itself by name; it is captured by reference and
  // must outlive the Wait below.
  std::function<void(int)> step = [&](int left) {
    ran.fetch_add(1);
    // Go raises the count while the calling function is still counted, so it cannot touch 0
    // between two links. From 99 down to 0 makes 100 runs.
    if (left > 0) group.Go([&step, left] { step(left - 1); });
  };
  group.Go([&] { step(99); });
  group.Wait();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(ThreadGroup, WaitReturnsOnceTheFunctionsCapturesAreGone) {
  // What a function holds (a transfer's buffers, a connection) goes before its end is counted.
  struct Held {
    ThreadGroup* group;
    std::atomic<int>* running_at_release;
    // Runs when the last copy of the function's captures is destroyed and records how many
    // functions the group still counts then.
    ~Held() { running_at_release->store(static_cast<int>(group->Running())); }
  };
  ThreadGroup group;
  std::atomic<int> running_at_release{-1};
  // Held sits behind a shared_ptr because std::function needs a copyable callable; copies share
  // the one object, so its destructor runs once.
  group.Go([held = std::make_shared<Held>(&group, &running_at_release)] {});
  group.Wait();
  // 1 means the captures went while the function was still counted; 0 would mean Wait could return
  // before they were gone.
  EXPECT_EQ(running_at_release.load(), 1);
}

TEST(ThreadGroup, ManyGroupsFromManyThreadsAtOnce) {
  constexpr int kCallers = 16;
  constexpr int kRounds = 20;
  constexpr int kFunctions = 6;  // each starts one more
  ThreadGroup shared;
  std::atomic<int> shared_ran{0};
  // Each caller writes only its own element, so the vector needs no lock.
  std::vector<int> wrong_counts(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        // Declared before group, so it is still alive while the group's destructor waits.
        std::atomic<int> ran{0};
        ThreadGroup group;
        for (int f = 0; f < kFunctions; ++f) {
          group.Go([&] {
            group.Go([&] { ran.fetch_add(1); });
            ran.fetch_add(1);
          });
          shared.Go([&] { shared_ran.fetch_add(1); });
        }
        group.Wait();
        if (ran.load() != 2 * kFunctions || group.Running() != 0) ++wrong_counts[c];
      }
    });
  }
  // After the joins no caller can start more on shared, so its Wait covers all 16 * 20 * 6 = 1920
  // functions.
  for (auto& t : callers) t.join();
  shared.Wait();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong_counts[c], 0) << "caller " << c;
  EXPECT_EQ(shared_ran.load(), kCallers * kRounds * kFunctions);
}

bool Blocked(int sig) {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null set the call changes nothing and only reads the calling thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

bool Pending(int sig) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

std::string ThreadName() {
  // Linux limits a thread name to 16 bytes, the terminating zero included.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void BlockSignal(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

TEST(ThreadGroup, AReusedThreadKeepsNothingOfTheFunctionBefore) {
  struct Row {
    const char* name;
    std::function<void()> change;  // by the first function
    std::function<bool()> clean;   // seen by the next function on that thread
  };
  std::string original_name;
  const Row rows[] = {
      {"signal mask", [] { BlockSignal(SIGUSR2); }, [] { return !Blocked(SIGUSR2); }},
      // Left pending behind the mask, it would end the process when the mask is put back.
      {"pending signal",
       [] {
         // Blocked first, so that the signal sent to this very thread stays pending; by default
         // SIGUSR2 ends the process on delivery.
         BlockSignal(SIGUSR2);
         pthread_kill(pthread_self(), SIGUSR2);
       },
       [] { return !Blocked(SIGUSR2) && !Pending(SIGUSR2); }},
      {"thread name",
       [&] {
         original_name = ThreadName();
         pthread_setname_np(pthread_self(), "renamed");
       },
       [&] { return ThreadName() == original_name; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadGroup group;
    std::thread::id first, second;
    bool clean = false;
    group.Go([&] {
      first = std::this_thread::get_id();
      row.change();
    });
    group.Wait();
    group.Go([&] {
      second = std::this_thread::get_id();
      clean = row.clean();
    });
    group.Wait();
    // On a different thread a clean state would prove nothing, so the row stops here.
    ASSERT_EQ(first, second);
    EXPECT_TRUE(clean);
  }
}

TEST(ThreadGroup, AFunctionRunsWithTheSignalMaskOfTheThreadThatStartedIt) {
  // As a new thread would: it inherits its creator's mask.
  ThreadGroup group;
  std::thread::id first, second;
  // Both start at the opposite of what is expected, so a function that never ran fails the test.
  bool blocked_in_first = false, blocked_in_second = true;
  // The signal is blocked on a thread of its own, which leaves the test's main thread unblocked
  // for the second Go.
  std::thread blocker([&] {
    BlockSignal(SIGUSR1);
    group.Go([&] {
      first = std::this_thread::get_id();
      blocked_in_first = Blocked(SIGUSR1);
    });
    group.Wait();
  });
  blocker.join();
  group.Go([&] {
    second = std::this_thread::get_id();
    blocked_in_second = Blocked(SIGUSR1);
  });
  group.Wait();
  ASSERT_EQ(first, second);
  EXPECT_TRUE(blocked_in_first);
  EXPECT_FALSE(blocked_in_second);
}

TEST(ThreadGroup, AForkedChildRunsFunctions) {
  // The child has none of the parent's parked threads (crash tests fork an engine).
  {
    ThreadGroup group;
    // Leaves a parked thread behind, so the child's copy of the pool has an entry to clear at the
    // fork.
    group.Go([] {});
    group.Wait();
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips exit handlers and keeps it from running the rest
  // of the test program.
  if (pid == 0) {
    ThreadGroup group;
    std::atomic<bool> ran{false};
    group.Go([&] { ran = true; });
    group.Wait();
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  // Polls with WNOHANG so that a child stuck in Wait is killed after the limit instead of stalling
  // the tests.
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child's Wait never returned";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace dovrik::core
