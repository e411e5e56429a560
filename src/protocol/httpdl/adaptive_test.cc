// The adaptive connection count and both take-over rules, on a run record whose counters,
// requests in flight and segment speeds the tests set directly. No request is sent: the run's
// context is ended first, so a worker the adaptive rule starts leaves at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/seg_run_testing.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testing::SegRunHarness;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kKiB = 1024;

// The causes a request's cancel was called with.
struct CancelLog {
  // The mutex matters because two threads may run the take-over rule at once, and either of them
  // may call the cancel function that appends here.
  std::mutex mu;
  std::vector<core::Error> causes;
  size_t Count() {
    std::lock_guard lock(mu);
    return causes.size();
  }
  // Yields a default Error when nothing was cancelled, so the tests check the count first and only
  // then compare the cause.
  core::Error FirstCause() {
    std::lock_guard lock(mu);
    return causes.empty() ? core::Error() : causes.front();
  }
};

// A run of 4 MiB cut into four segments of 1 MiB, acquired as if four workers held them.
class RunFixture {
 public:
  explicit RunFixture(const std::vector<std::string>& urls) {
    h.Settings([](core::Settings& s) {
      s.downloads.min_segment_size = 65536;
      s.downloads.default_connections = 2;
      s.downloads.max_connections_per_task = 8;
      s.downloads.adaptive_connections = true;
    });
    ProbeFacts info;
    info.size = 4 * kMiB;
    info.segmentable = true;
    run = &h.Make(urls, info);
    testing::View(*run).cancel(core::ErrCanceled);  // workers started by a rule leave at once
    // 4 MiB split in four gives 1 MiB per segment, well above the 65536-byte minimum set above.
    // Acquiring all of them makes segs[i] a segment in use, and the rows of the tests below
    // address segments by that index.
    testing::View(*run).planner->Split(4);
    for (int i = 0; i < 4; ++i) segs.push_back(testing::View(*run).planner->Acquire(false));
  }

  // Leaves remaining bytes in seg and sets its measured speed.
  static void Shape(segfile::Segment* seg, int64_t remaining, int64_t speed) {
    // For a fresh 1 MiB segment and remaining = 200 KiB, done is 1048576 - 204800 = 843776 bytes,
    // which are claimed and committed as if downloaded. With remaining = 1 MiB done is 0 and only
    // the speed changes. A segment can only be shortened here, never given bytes back.
    const int64_t done = seg->End() - seg->Pos() - remaining;
    if (done > 0) {
      auto claimed = seg->Claim(done);
      seg->Commit(claimed.length);
    }
    seg->SetSpeed(speed);
  }

  // Registers a request of src on seg, started age ago; its cancel causes go to the log.
  std::shared_ptr<CancelLog> Put(segfile::Segment* seg, std::shared_ptr<Source> src,
                                 core::Duration age, int32_t preempted = 0) {
    // The log is shared between the cancel function and the test, so it stays valid whichever of
    // the two lets go first.
    auto log = std::make_shared<CancelLog>();
    auto req = std::make_shared<InflightReq>();
    req->src = std::move(src);
    req->cancel = [log](core::Error cause) {
      std::lock_guard lock(log->mu);
      log->causes.push_back(std::move(cause));
    };
    // The start time is moved into the past, so a test gets a request two seconds old without
    // sleeping.
    req->started = std::chrono::steady_clock::now() - age;
    req->preempted.store(preempted);
    // The record is filed under its segment, so a test can look it up again by the same pointer,
    // and a test puts at most one request on each segment.
    testing::View(*run).InflightPut(seg, req);
    return log;
  }

  // The two members after this one are plain pointers to things reached through it and own
  // nothing; they must not be used after the fixture is gone.
  SegRunHarness h;
  SegRun* run = nullptr;
  std::vector<segfile::Segment*> segs;
};

// The defaults of Row satisfy every condition, so a row only overrides the fields of the condition
// it is about. Several rows sit in pairs on both sides of a limit: a wait share of 0.2 adds and
// 0.25 does not, 6 s after a throttle adds and 5.9 s does not, and after an addition at 10 MB/s
// the rate must reach 11 MB/s, a tenth more.
TEST(Adapt, AddsOneConnectionOnlyWhenEveryConditionHolds) {
  struct Row {
    std::string name;
    double rate = 5e6;  // bytes per second over the interval
    // Part of the interval that each running worker spent waiting for the limiter, on average; the
    // total set on the run is this share times the number of workers.
    double wait_share = 0;
    std::optional<core::Duration> throttled_ago;
    int alive = 2, target = 2, budget = 8;
    double last_add_rate = 0;
    bool work_left = true;
    bool adaptive = true;
    bool adds = false;
  } rows[] = {
      {.name = "first addition", .adds = true},
      {.name = "a limiter-held run never adds", .rate = 1e9, .wait_share = 0.25},
      {.name = "a fifth of the time waiting still adds", .wait_share = 0.2, .adds = true},
      {.name = "throttled 5.9 s ago", .throttled_ago = 5900ms},
      {.name = "throttled 6 s ago", .throttled_ago = 6s, .adds = true},
      {.name = "a wanted worker is not running", .alive = 1},
      {.name = "the budget is used up", .alive = 8, .target = 8, .budget = 8},
      {.name = "10.9 MB/s after 10 MB/s", .rate = 10.9e6, .last_add_rate = 10e6},
      {.name = "11 MB/s after 10 MB/s", .rate = 11e6, .last_add_rate = 10e6, .adds = true},
      {.name = "no work left to divide", .work_left = false},
      {.name = "adaptive off", .rate = 50e6, .adaptive = false},
      {.name = "nothing received", .rate = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f({"http://127.0.0.1:9/file"});
    testing::SegRunView run = *f.run;
    run.cfg.adaptive = row.adaptive;
    if (!row.work_left) {
      // The range given here spans the whole file, so the new planner has nothing left to hand
      // out. The segments in f.segs came from the planner replaced here, and this test does not
      // use them afterwards.
      run.planner = segfile::NewPlanner(run.size, 65536, {{0, run.size}});
    }
    const auto base = std::chrono::steady_clock::now();
    const auto now = base + 2s;
    run.adapt_at = base;
    // The starting marks are deliberately not zero: an evaluation that used the totals instead of
    // the difference since the last one would compute a wrong rate. At the default rate received
    // becomes 1000 + 5e6 * 2 = 10001000, which must still count as 5e6 bytes per second.
    run.adapt_bytes = 1000;
    run.adapt_wait = 500;
    run.received = 1000 + static_cast<int64_t>(row.rate * 2);
    // Waiting time adds up over all workers. A share of 0.25 with two workers over 2 s is 0.25 *
    // 2e9 * 2 = 1e9 ns on top of the starting mark.
    run.limiter_wait_ns = 500 + static_cast<int64_t>(row.wait_share * 2e9 * row.alive);
    {
      // The worker counts are set under the run's lock, and the block ends before Adapt is called
      // so that the test does not hold the lock across it.
      std::lock_guard lock(run.mu);
      run.alive = row.alive;
      run.target = row.target;
      run.budget = row.budget;
      run.last_add_rate = row.last_add_rate;
      if (row.throttled_ago) run.throttled_at = now - *row.throttled_ago;
    }

    run.Adapt(now);

    // All three marks move to the present even when no connection is added, so the next evaluation
    // measures its own interval only.
    EXPECT_EQ(run.adapt_at, now);
    EXPECT_EQ(run.adapt_bytes, run.received.load());
    EXPECT_EQ(run.adapt_wait, run.limiter_wait_ns.load());
    // The host learns the throughput on every evaluation, adaptive or not.
    auto host = f.h.d().hosts()->Get(f.h.srcs[0]->label);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->best_throughput, static_cast<int64_t>(row.rate));
    int target = 0;
    double last_add_rate = 0;
    {
      std::lock_guard lock(run.mu);
      target = run.target;
      last_add_rate = run.last_add_rate;
    }
    // The target is checked and alive is not, because a worker started by the rule leaves at once
    // and may or may not have lowered that count by now.
    EXPECT_EQ(target, row.target + (row.adds ? 1 : 0));
    // The rate is remembered only on an addition. Otherwise slow growth of a few percent per
    // interval would keep shifting the value that the next gain is measured against.
    EXPECT_EQ(last_add_rate, row.adds ? row.rate : row.last_add_rate);
    EXPECT_EQ(f.h.report->Count("adaptive: adding a connection"), row.adds ? 1u : 0u);
    if (row.adds) {
      for (const auto& line : f.h.report->Lines()) {
        if (line.message != "adaptive: adding a connection") continue;
        EXPECT_EQ(line.attrs.at("connections"), std::to_string(row.target + 1));
        EXPECT_EQ(line.attrs.at("rate"), std::to_string(static_cast<int64_t>(row.rate)));
      }
    }
  }
}

TEST(Adapt, GrowsOneConnectionPerEvaluation) {
  RunFixture f({"http://127.0.0.1:9/file"});
  testing::SegRunView run = *f.run;
  auto now = std::chrono::steady_clock::now();
  run.adapt_at = now;
  // Doubled before each evaluation, so the rates are 2e6, 4e6 and 8e6, each far beyond the tenth
  // more that an addition needs. The target climbs from 2 to 3, 4 and 5, below the limit of 8.
  double rate = 1e6;
  for (int i = 0; i < 3; ++i) {
    // The worker the last evaluation started leaves at once (the run is cancelled); its exit
    // lowers the count, so it must be gone before the count is set.
    run.threads.Wait();
    {
      std::lock_guard lock(run.mu);
      run.alive = run.target;  // the started worker counts as running
    }
    rate *= 2;
    now += 2s;
    run.received += static_cast<int64_t>(rate * 2);
    run.Adapt(now);
    // Held only to the end of the iteration, so the next wait for the worker threads runs without
    // the lock.
    std::lock_guard lock(run.mu);
    EXPECT_EQ(run.target, 3 + i);
  }
  // A slower interval after that adds nothing, and the rate of the last addition stays.
  run.threads.Wait();
  {
    std::lock_guard lock(run.mu);
    run.alive = run.target;
  }
  now += 2s;
  run.received += static_cast<int64_t>(1e6 * 2);
  run.Adapt(now);
  std::lock_guard lock(run.mu);
  EXPECT_EQ(run.target, 5);
  // Comparing doubles exactly is fine here: 16e6 bytes over 2 s give 8e6 without rounding, and the
  // last interval at 1e6 must not replace that value.
  EXPECT_EQ(run.last_add_rate, rate);
}

TEST(Adapt, SurplusWorkersRetireOneAtATime) {
  RunFixture f({"http://127.0.0.1:9/file"});
  testing::SegRunView run = *f.run;
  {
    std::lock_guard lock(run.mu);
    run.alive = 3;
    run.target = 2;
  }
  // The call itself lowers alive when it returns true. It goes from 3 to 2, so the second call
  // finds the count equal to the target and keeps its worker. Surplus workers asking one after
  // another therefore cannot all leave.
  EXPECT_TRUE(run.RetireIfOverTarget());
  EXPECT_FALSE(run.RetireIfOverTarget());
  std::lock_guard lock(run.mu);
  EXPECT_EQ(run.alive, 2);
}

// The caller's speed must be strictly more than four times the other source's: 5e6 against 1e6
// cancels, 4e6 against 1e6 does not. In the last row both candidates qualify, at 9 and 4.5 times,
// and the test demands one cancel without fixing which.
TEST(PreemptSlow, CancelsARequestOfASourceMoreThanFourTimesSlower) {
  struct Entry {
    int src;  // index into the run's sources; -1: the caller's own
    bool complete = false;
  };
  struct Row {
    std::string name;
    std::vector<double> speeds;  // per source; the caller is source 0
    std::vector<Entry> entries;
    bool preempts;
  } rows[] = {
      {"five times slower", {5e6, 1e6, 0}, {{1}}, true},
      {"exactly four times slower", {4e6, 1e6, 0}, {{1}}, false},
      {"the caller's own request", {5e6, 1e6, 0}, {{-1}}, false},
      {"a segment with nothing left", {5e6, 1e6, 0}, {{1, true}}, false},
      {"an unmeasured source", {5e6, 1e6, 0}, {{2}}, false},
      {"two candidates, one cancelled", {9e6, 1e6, 2e6}, {{1}, {2}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f({"http://127.0.0.1:9/a", "http://127.0.0.2:9/a", "http://127.0.0.3:9/a"});
    for (size_t i = 0; i < row.speeds.size(); ++i) {
      // A speed of 0 in a row means the source never gets an observation, which is how the
      // unmeasured source is made.
      if (row.speeds[i] > 0) f.h.srcs[i]->ObserveSpeed(row.speeds[i]);
    }
    std::vector<std::shared_ptr<CancelLog>> logs;
    for (size_t i = 0; i < row.entries.size(); ++i) {
      const Entry& e = row.entries[i];
      // Claims and commits the whole 1 MiB, so the request is still registered but its segment has
      // no bytes left to win.
      if (e.complete) RunFixture::Shape(f.segs[i], 0, 0);
      logs.push_back(f.Put(f.segs[i], f.h.srcs[e.src < 0 ? 0 : e.src], 2s));
    }

    EXPECT_EQ(testing::View(*f.run).PreemptSlow(*f.h.srcs[0]), row.preempts);

    size_t cancelled = 0;
    for (auto& log : logs) {
      cancelled += log->Count();
      if (log->Count() > 0) {
        EXPECT_TRUE(core::Is(log->FirstCause(), ErrPreempted));
      }
    }
    EXPECT_EQ(cancelled, row.preempts ? 1u : 0u);
    EXPECT_EQ(f.h.report->Count("preempting slow source"), row.preempts ? 1u : 0u);
    for (const auto& line : f.h.report->Lines()) {
      if (line.message != "preempting slow source") continue;
      EXPECT_EQ(line.attrs.at("for"), "127.0.0.1:9");
      EXPECT_NE(line.attrs.at("host"), "127.0.0.1:9");
    }
  }
}

// The other source is 50000 times slower, far past the limit of four, so the number of sources is
// the one thing that can stop the rule.
TEST(PreemptSlow, DoesNothingWithOneSource) {
  RunFixture f({"http://127.0.0.1:9/a"});
  f.h.srcs[0]->ObserveSpeed(50e6);
  // A request of a slow source that is not one of the run's (the rule looks at the count only).
  auto other = f.h.rq->NewSource(core::Context::Background(), 1,
                                 SourceSpec{.url = "http://127.0.0.2:9/a"});
  ASSERT_TRUE(other);
  (*other)->ObserveSpeed(1e3);
  auto log = f.Put(f.segs[0], *other, 2s);
  EXPECT_FALSE(testing::View(*f.run).PreemptSlow(*f.h.srcs[0]));
  EXPECT_EQ(log->Count(), 0u);
}

TEST(PreemptTail, TakesTheSlowTailOnlyWhenItPays) {
  struct Entry {
    int64_t remaining;
    int64_t speed;
    core::Duration age = 2s;
    int32_t preempted = 0;
  };
  struct Row {
    std::string name;
    double x;  // the caller's speed
    std::vector<Entry> entries;
    int taken;  // index of the entry taken over, -1 none
    // True when nothing is taken yet but a request that is too young or not measured may still
    // qualify; false tells the caller that waiting for one brings nothing.
    bool wait;
  } rows[] = {
      {"a slow tail", 10e6, {{kMiB, 1'000'000}}, 0, false},
      {"under 256 KiB left", 10e6, {{200 * kKiB, 10'000}}, -1, false},
      {"256 KiB left", 10e6, {{256 * kKiB, 10'000}}, 0, false},
      {"younger than a second: wait", 10e6, {{kMiB, 1'000'000, 500ms}}, -1, true},
      {"not measured: wait", 10e6, {{kMiB, 0}}, -1, true},
      {"young, no gain in sight: leave", 10e6, {{kMiB, 8'000'000, 500ms}}, -1, false},
      {"less than twice as fast", 1.9e6, {{kMiB, 1'000'000}}, -1, false},
      {"gain below 300 ms", 10e6, {{kMiB, 3'000'000}}, -1, false},
      {"already taken over", 10e6, {{kMiB, 1'000'000, 2s, 1}}, -1, false},
      {"the last finisher wins", 10e6, {{kMiB, 1'000'000}, {kMiB, 500'000}}, 1, false},
      {"a young one does not block a judged one", 10e6,
       {{kMiB, 1'000'000, 200ms}, {kMiB, 1'000'000}}, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f({"http://127.0.0.1:9/a"});
    std::vector<std::shared_ptr<CancelLog>> logs;
    for (size_t i = 0; i < row.entries.size(); ++i) {
      const Entry& e = row.entries[i];
      RunFixture::Shape(f.segs[i], e.remaining, e.speed);
      // Every request uses the run's single source, since this rule works within one source and
      // compares the speeds of segments.
      logs.push_back(f.Put(f.segs[i], f.h.srcs[0], e.age, e.preempted));
    }

    auto [seg, wait] = testing::View(*f.run).PreemptTail(row.x);

    EXPECT_EQ(wait, row.wait);
    // The caller gets the very segment whose request was cancelled, because it is to continue that
    // segment's remainder.
    EXPECT_EQ(seg, row.taken < 0 ? nullptr : f.segs[row.taken]);
    for (size_t i = 0; i < logs.size(); ++i) {
      const bool taken = static_cast<int>(i) == row.taken;
      EXPECT_EQ(logs[i]->Count(), taken ? 1u : 0u);
      if (taken) {
        EXPECT_TRUE(core::Is(logs[i]->FirstCause(), ErrPreempted));
        // The mark is what protects a segment from a second take-over; the row with preempted = 1
        // shows its effect.
        EXPECT_EQ(testing::View(*f.run).inflight.at(f.segs[i])->preempted.load(), 1);
      }
    }
    EXPECT_EQ(f.h.report->Count("taking over a slow connection's remainder"),
              row.taken < 0 ? 0u : 1u);
    for (const auto& line : f.h.report->Lines()) {
      if (line.message != "taking over a slow connection's remainder") continue;
      const Entry& e = row.entries[row.taken];
      EXPECT_EQ(line.attrs.at("host"), "127.0.0.1:9");
      EXPECT_EQ(line.attrs.at("remaining"), std::to_string(e.remaining));
      EXPECT_EQ(line.attrs.at("slowBps"), std::to_string(e.speed));
      EXPECT_EQ(line.attrs.at("fastBps"), std::to_string(static_cast<int64_t>(row.x)));
    }
  }
}

TEST(PreemptTail, DoesNothingWithSeveralSourcesOrWithoutASpeed) {
  RunFixture several({"http://127.0.0.1:9/a", "http://127.0.0.2:9/a"});
  // 1 MiB at 1000 bytes per second needs over 17 minutes, so in both halves only the condition
  // under test, the second source or the caller's speed of 0, can hold the rule back.
  RunFixture::Shape(several.segs[0], kMiB, 1000);
  auto log = several.Put(several.segs[0], several.h.srcs[1], 2s);
  const std::pair<segfile::Segment*, bool> nothing(nullptr, false);
  EXPECT_EQ(testing::View(*several.run).PreemptTail(10e6), nothing);

  RunFixture one({"http://127.0.0.1:9/a"});
  RunFixture::Shape(one.segs[0], kMiB, 1000);
  auto log_one = one.Put(one.segs[0], one.h.srcs[0], 2s);
  EXPECT_EQ(testing::View(*one.run).PreemptTail(0), nothing);
  EXPECT_EQ(log->Count() + log_one->Count(), 0u);
}

TEST(PreemptTail, TwoIdleWorkersTakeOverAConnectionOnce) {
  // One round may happen to run the two threads one after the other; repeating it makes a real
  // overlap likelier.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RunFixture f({"http://127.0.0.1:9/a"});
    RunFixture::Shape(f.segs[0], kMiB, 100'000);
    auto log = f.Put(f.segs[0], f.h.srcs[0], 2s);
    std::atomic<int> taken{0};
    // Releases both threads together, so that they look at the same unmarked request. Checking the
    // mark and setting it must act as one step, or both would take the segment and cancel its
    // request twice.
    std::barrier start(2);
    auto idle_worker = [&] {
      start.arrive_and_wait();
      if (testing::View(*f.run).PreemptTail(20e6).first != nullptr) taken += 1;
    };
    std::thread a(idle_worker), b(idle_worker);
    a.join();
    b.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(log->Count(), 1u);
  }
}

}  // namespace
}  // namespace dovrik::httpdl
