#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>

#include "engine/run_testing.h"
#include "engine/slow_server.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

// Slow-server rigs start with the settings, then the queues.
struct SlowRig : ReportingRig {
  explicit SlowRig(const std::function<void(core::Settings&)>& settings,
                   std::vector<core::Queue> queues = {})
      : ReportingRig(settings, std::move(queues)) {}
  bool Warned(const std::string& id) { return HasWarning(id, "slow_server"); }
};

struct Transfer {
  std::string id;
  int64_t bytes = 0;
  std::string queue = "main";
  int64_t speed_limit = 0;
  core::Kind kind = core::Kind::kHTTP;
  size_t warnings = 0;  // warnings the task already has
};

TEST(SlowServer, JudgedAfterEnoughDataUnlessALimitExplainsIt) {
  constexpr int64_t kSlow = 10 * 1024 * 20;  // 10 KiB/s for 20 s
  struct Row {
    const char* name;
    std::vector<Transfer> transfers;
    core::Duration after;
    int64_t threshold = 32768;
    int64_t queue_limit = 0;
    std::vector<bool> warned;
  } rows[] = {
      {.name = "slow for 20 s",
       .transfers = {{.id = "a", .bytes = kSlow}},
       .after = std::chrono::seconds(20),
       .warned = {true}},
      {.name = "too early",
       .transfers = {{.id = "a", .bytes = kSlow}},
       .after = std::chrono::seconds(19),
       .warned = {false}},
      {.name = "9 MiB in 5 s is fast",
       .transfers = {{.id = "a", .bytes = 9 << 20}},
       .after = std::chrono::seconds(5),
       .warned = {false}},
      {.name = "its own limit explains it",
       .transfers = {{.id = "a", .bytes = kSlow, .speed_limit = 20000}},
       .after = std::chrono::seconds(20),
       .warned = {false}},
      {.name = "a queue limit shared by two",
       .transfers = {{.id = "a", .bytes = kSlow, .queue = "q"},
                     {.id = "b", .bytes = kSlow, .queue = "q"}},
       .after = std::chrono::seconds(20),
       .queue_limit = 60000,
       .warned = {false, false}},
      {.name = "a queue limit for one",
       .transfers = {{.id = "a", .bytes = kSlow, .queue = "q"}},
       .after = std::chrono::seconds(20),
       .queue_limit = 60000,
       .warned = {true}},
      {.name = "torrents are not judged",
       .transfers = {{.id = "a", .bytes = kSlow, .kind = core::Kind::kTorrent}},
       .after = std::chrono::seconds(20),
       .warned = {false}},
      {.name = "detection off",
       .transfers = {{.id = "a", .bytes = kSlow}},
       .after = std::chrono::seconds(20),
       .threshold = 0,
       .warned = {false}},
      {.name = "no room for another warning",
       .transfers = {{.id = "a", .bytes = kSlow, .warnings = 32}},
       .after = std::chrono::seconds(20),
       .warned = {false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SlowRig r([&](core::Settings& s) { s.network.slow_server_bps = row.threshold; },
              {core::Queue{.id = "q", .name = "Q", .speed_limit = row.queue_limit}});
    std::vector<std::shared_ptr<core::Reporter>> reps;
    for (const auto& tr : row.transfers) {
      core::Task t;
      t.id = tr.id;
      t.queue_id = tr.queue;
      t.kind = tr.kind;
      t.options.speed_limit = tr.speed_limit;
      for (size_t i = 0; i < tr.warnings; ++i) t.warnings.push_back("w" + std::to_string(i));
      reps.push_back(r.Start(std::move(t)));
    }
    r.rig.Drain();
    r.rig.home.clock.Advance(row.after);
    for (size_t i = 0; i < reps.size(); ++i) reps[i]->Progress(row.transfers[i].bytes, -1);
    T::Tick(*r.rig.e);
    T::Tick(*r.rig.e);  // once only
    size_t want_updates = 0;
    for (size_t i = 0; i < row.transfers.size(); ++i) {
      EXPECT_EQ(r.Warned(row.transfers[i].id), row.warned[i]) << row.transfers[i].id;
      want_updates += row.warned[i];
    }
    // The engine's own stats loop, woken by the clock, may be the one that warns: it publishes
    // the update just after it lets go of the engine, so the event can trail the warning.
    size_t updates = 0;
    auto drained = [&] {
      for (const auto& ev : r.rig.Drain()) updates += ev->type == core::kEventTaskUpdated;
      return updates;
    };
    (void)testsupport::WaitUntil([&] { return drained() >= want_updates; },
                                 std::chrono::seconds(10));
    EXPECT_EQ(drained(), want_updates);
  }
}

TEST(SlowServer, ALimitFoundOnceKeepsTheRunUnjudged) {
  SlowRig r([](core::Settings&) {});
  core::Task t;
  t.id = "a";
  t.options.speed_limit = 20000;
  auto rep = r.Start(std::move(t));
  r.rig.home.clock.Advance(std::chrono::seconds(20));
  rep->Progress(10 * 1024 * 20, -1);
  T::Tick(*r.rig.e);
  T::Change(*r.rig.e, *r.entries["a"], [](core::Task& t) { t.options.speed_limit = 0; });
  r.rig.home.clock.Advance(std::chrono::seconds(20));
  T::Tick(*r.rig.e);
  EXPECT_FALSE(r.Warned("a"));
}

TEST(SlowServer, WarnedTaskLogsTheThreshold) {
  SlowRig r([](core::Settings&) {});
  core::Task t;
  t.id = "a";
  auto rep = r.Start(std::move(t));
  r.rig.home.clock.Advance(std::chrono::seconds(20));
  rep->Progress(10 * 1024 * 20, -1);
  T::Tick(*r.rig.e);
  // When the stats loop is the one that warns, it logs just after it lets go of the engine, so the
  // line can trail the tick.
  core::Result<std::vector<core::LogEntry>> lines = core::Fail(core::Error::New("not read"));
  auto slow_lines = [&] {
    lines = r.rig.e->Contents().TaskLog("a", 100);
    if (!lines) return size_t{0};
    size_t n = 0;
    for (const auto& l : *lines) n += l.message == "the server is slow";
    return n;
  };
  (void)testsupport::WaitUntil([&] { return slow_lines() >= 1; }, std::chrono::seconds(10));
  ASSERT_TRUE(lines);
  size_t n = 0;
  for (const auto& l : *lines) {
    if (l.message != "the server is slow") continue;
    ++n;
    EXPECT_EQ(l.level, "warn");
    EXPECT_EQ(l.attrs.at("thresholdBps"), "32768");
  }
  EXPECT_EQ(n, 1u);
}

// A run that ends between two periodic checks is judged at its completion: the log line then
// gives the run's average speed.
TEST(SlowServer, ACompletedSlowRunLogsItsAverage) {
  std::mutex mu;
  std::shared_ptr<core::Reporter> report;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;
  auto let_go = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
  RunRig rig([&](const core::Context& ctx, const core::Job& job) -> core::Result<core::JobResult> {
    {
      std::lock_guard lock(mu);
      report = job.report;
    }
    released.wait();
    return Finished(ctx, job);
  });
  // Lets the run end on every way out, so that a failed assertion fails the test instead of
  // leaving the engine waiting for the run at its destruction: declared after the rig, it goes
  // first.
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } let_go_at_exit{let_go};
  auto entry = rig.Add(Named("a"), true);
  T::Pass(*rig.e);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    return report != nullptr;
  }));
  // Twenty seconds of the run pass with nothing received: each of the stats loop's twenty passes
  // finds nothing to judge, and the next one would come only when the clock moves again. Its
  // ticks count from the engine's start, so none is lost when time moves before its thread runs.
  rig.home.clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return T::StatsPasses(*rig.e) >= 20; }))
      << T::StatsPasses(*rig.e) << " passes";
  report->Progress(10 * 1024 * 20, -1);
  let_go();
  ASSERT_TRUE(rig.Settled(entry, core::Status::kCompleted));
  EXPECT_EQ(rig.Task(entry).warnings, std::vector<std::string>{"slow_server"});
  core::Result<std::vector<core::LogEntry>> lines = core::Fail(core::Error::New("not read"));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    lines = rig.e->Contents().TaskLog("a", 100);
    return lines && std::any_of(lines->begin(), lines->end(), [](const core::LogEntry& l) {
             return l.message == "download completed";
           });
  }));
  std::vector<core::StringMap> slow;
  for (const auto& l : *lines) {
    if (l.message == "the server is slow") slow.push_back(l.attrs);
  }
  EXPECT_EQ(slow, (std::vector<core::StringMap>{{{"avgBps", "10240"}}}));
}

TEST(SlowServer, SourceRules) {
  struct Row {
    const char* pattern;
    const char* source;
    bool covered;
  } rows[] = {
      {"Browser", " browser ", true}, {"brow*", "browser", true}, {"b?owser", "browser", true},
      {"[ab]rowser", "browser", true}, {"cli", "browser", false}, {"*", "", false},
      {"[", "[", true},  // equal texts are covered even when the pattern is malformed
      {"[x", "browser", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(SourceMatches(row.pattern, row.source), row.covered);
  }
}

}  // namespace
}  // namespace dovrik::engine
