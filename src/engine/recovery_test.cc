/*
 * Seeds a store with task rows as an interrupted process would leave them, lets a new engine
 * recover them, and checks live tasks and rows against each other. Unfinished tasks become live,
 * with interrupted transfers queued or paused by the resume setting, while completed and failed
 * ones stay in the store only. Rows have to be saved before recovery runs. T::Recover runs that
 * step alone; Start is used where statistics or a failing startup are the subject.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

core::Task Stored(std::string id, core::Status status, std::string queue = "main") {
  core::Task t;
  t.id = std::move(id);
  t.url = "http://127.0.0.1/" + t.id;
  t.queue_id = std::move(queue);
  t.status = status;
  return t;
}

// A database left by a process that stopped while tasks ran.
void SeedInterrupted(store::Store& st) {
  // Carries the figures of a running transfer; recovery has to reset them, as no run stands behind
  // them any more.
  core::Task active = Stored("active", core::Status::kActive);
  active.phase = "downloading";
  active.speed = 5000;
  active.avg_speed = 4000;
  active.connections = 4;
  active.eta = 12;
  active.size = 1000;
  active.segments = {core::Segment{.index = 0, .end = 500, .done = 100, .active = true, .speed = 9},
                     core::Segment{.index = 1, .start = 500, .end = 1000, .active = true}};
  core::Task processing = Stored("processing", core::Status::kProcessing);
  // Must come through recovery unchanged, unlike the transfer figures.
  processing.meta["engine.placed"] = "{}";
  core::Task seeding = Stored("seeding", core::Status::kSeeding);
  core::Task waiting = Stored("waiting", core::Status::kWaiting);
  waiting.wait_reason = core::WaitReason::kRetry;
  // Names a queue the store does not hold, so recovery has to move the task to main.
  core::Task orphan = Stored("orphan", core::Status::kPaused, "deleted-queue");
  core::Task done = Stored("done", core::Status::kCompleted);
  core::Task failed = Stored("failed", core::Status::kFailed);
  core::Task secret = Stored("secret", core::Status::kQueued);
  secret.secrets = std::make_shared<core::TaskSecrets>();
  secret.secrets->cookies = "sid=1";
  ASSERT_TRUE(st.Tasks().SaveTasks(
      core::Context::Background(),
      std::vector<core::Task>{active, processing, seeding, waiting, orphan, done, failed, secret}));
}

TEST(Recovery, InterruptedTasksComeBackByTheResumeSetting) {
  // The setting decides just for the active and processing tasks; seeding comes back queued and
  // waiting stays waiting under both values.
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumeOnStartup on" : "resumeOnStartup off");
    EngineHome home;
    ASSERT_TRUE(home.settings->Update([&](core::Settings& s) -> core::Result<void> {
      s.automation.resume_on_startup = resume;
      return {};
    }));
    SeedInterrupted(home.OpenStore());
    auto e = home.NewEngine();
    // Recovery alone: a started scheduler would go on to run the queued tasks.
    ASSERT_TRUE(T::Recover(*e));
    core::Status interrupted = resume ? core::Status::kQueued : core::Status::kPaused;
    struct Row {
      const char* id;
      core::Status want;
    } rows[] = {
        {"active", interrupted},          {"processing", interrupted},
        {"seeding", core::Status::kQueued}, {"waiting", core::Status::kWaiting},
        {"orphan", core::Status::kPaused}, {"secret", core::Status::kQueued},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.id);
      auto entry = T::Live(*e, row.id);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->t->status, row.want);
      // What the store holds now says the same.
      EXPECT_EQ(home.store->Tasks().GetTask(core::Context::Background(), row.id)->status, row.want);
    }
    EXPECT_EQ(T::Live(*e, "done"), nullptr);
    EXPECT_EQ(T::Live(*e, "failed"), nullptr);
    // Eight rows are seeded; the completed and the failed one stay out, which leaves six.
    EXPECT_EQ(e->LiveCount(), 6u);

    auto active = T::Live(*e, "active")->t.get();
    EXPECT_EQ(active->phase, "");
    EXPECT_EQ(active->speed, 0);
    EXPECT_EQ(active->avg_speed, 0);
    EXPECT_EQ(active->connections, 0);
    // Eta resets to -1, not to 0 like the speeds, since 0 would read as a transfer about to
    // finish.
    EXPECT_EQ(active->eta, -1);
    for (const auto& seg : active->segments) {
      EXPECT_FALSE(seg.active);
      EXPECT_EQ(seg.speed, 0);
    }
    EXPECT_EQ(T::Live(*e, "processing")->t->meta.at("engine.placed"), "{}");
    EXPECT_EQ(T::Live(*e, "waiting")->t->wait_reason, core::WaitReason::kRetry);
    EXPECT_EQ(T::Live(*e, "orphan")->t->queue_id, "main");
    EXPECT_EQ(home.store->Tasks().GetTask(core::Context::Background(), "orphan")->queue_id, "main");
    EXPECT_TRUE(T::Live(*e, "secret")->t->has_secrets);
    EXPECT_EQ(T::Live(*e, "waiting")->persisted, 1u);  // unchanged: not written
    EXPECT_EQ(home.LogCount("recovered interrupted tasks"), 1u);
    EXPECT_EQ(home.LogCount(resume ? "\"resume\":true" : "\"resume\":false"), 1u);

    // Recovering again skips everything that is live.
    ASSERT_TRUE(T::Recover(*e));
    // A second log line here would mean live tasks were taken for interrupted ones again.
    EXPECT_EQ(home.LogCount("recovered interrupted tasks"), 1u);
    ASSERT_TRUE(e->Close());
  }
}

// More tasks than one load takes at a time, several loads running at once, ids in another order
// than their age: every unfinished task comes back once, with its record whole and its repairs
// (an interrupted run, a queue gone) both live and stored, and no finished one does.
TEST(Recovery, AHistoryOfManyTasksComesBackWhole) {
  EngineHome home;
  std::vector<core::Task> tasks;
  // Of 2345 tasks, the 782 whose i divides by 3 are finished, which leaves 1563 to come back, 312
  // of them active.
  constexpr int kTasks = 2345;
  for (int i = 0; i < kTasks; ++i) {
    // Divisibility by 3 is tested first, so i = 15 is completed, not active; i = 35 is active and
    // in a deleted queue, so it needs both repairs at once.
    core::Status status = i % 3 == 0   ? core::Status::kCompleted
                          : i % 5 == 0 ? core::Status::kActive
                                       : core::Status::kPaused;
    // 7919 shares no factor with 2345, so the ids stay unique while their order is scattered: i =
    // 1, 2, 3 give t00884, t01768, t00307.
    auto t = Stored(fmt::format("t{:05d}", (i * 7919) % kTasks), status,
                    i % 7 == 0 ? "deleted-queue" : "main");
    t.name = fmt::format("file-{}.bin", i);
    t.created_at = core::Time(std::chrono::seconds(1'000'000 + i));
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(home.OpenStore().Tasks().SaveTasks(core::Context::Background(), tasks));
  auto e = home.NewEngine();
  ASSERT_TRUE(T::Recover(*e));
  // Read from the settings, so the test holds for either default.
  const bool resume = home.settings->Current()->automation.resume_on_startup;
  size_t live = 0, interrupted = 0;
  for (const auto& t : tasks) {
    auto entry = T::Live(*e, t.id);
    if (t.status == core::Status::kCompleted) {
      EXPECT_EQ(entry, nullptr) << t.id;
      continue;
    }
    ++live;
    ASSERT_NE(entry, nullptr) << t.id;
    EXPECT_EQ(entry->t->name, t.name);
    EXPECT_EQ(entry->t->url, t.url);
    core::Status want = core::Status::kPaused;
    // Paused is the answer for tasks that were paused and for active ones when resume is off; only
    // the resume setting turns an active one to queued.
    if (t.status == core::Status::kActive) {
      ++interrupted;
      if (resume) want = core::Status::kQueued;
    }
    EXPECT_EQ(entry->t->status, want) << t.id;
    EXPECT_EQ(entry->t->queue_id, "main") << t.id;
    auto stored = home.store->Tasks().GetTask(core::Context::Background(), t.id);
    ASSERT_TRUE(stored) << t.id;
    EXPECT_EQ(stored->status, want) << t.id;
    EXPECT_EQ(stored->queue_id, "main") << t.id;
  }
  EXPECT_EQ(e->LiveCount(), live);
  // One summary line has to carry the full number, so a separate line for each load would fail.
  EXPECT_EQ(home.LogCount(fmt::format("\"count\":{}", interrupted)), 1u);
  ASSERT_TRUE(e->Close());
}

TEST(Recovery, NothingInterruptedLogsNothingAndSeedsStatistics) {
  EngineHome home;
  home.OpenStore();
  ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(),
                                           Stored("q", core::Status::kQueued)));
  // A past day with 700 bytes down: it counts in the overall total of 700 but not in today's
  // figure, which stays 0.
  ASSERT_TRUE(home.store->Stats().AddDayStats(core::Context::Background(), "2001-02-03", 700, 0, 1,
                                              0, "", ""));
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  EXPECT_EQ(home.LogCount("recovered interrupted tasks"), 0u);
  auto [today, down, up, total] = T::Baseline(*e);
  // Ten characters is the length of a date such as 2001-02-03.
  EXPECT_EQ(today.size(), 10u);
  EXPECT_EQ(down, 0);  // no row for today
  EXPECT_EQ(up, 0);
  EXPECT_EQ(total, 700);
  ASSERT_TRUE(e->Close());
}

TEST(Recovery, StoreFailureLeavesTheEngineStartable) {
  EngineHome home;
  home.OpenStore();
  auto e = home.NewEngine();
  // Closing the store under the engine makes the first load fail. The error must name that step
  // and still match ErrClosed through the added prefix.
  ASSERT_TRUE(home.store->Close());
  auto r = e->Start(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("engine: load queues: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(core::Is(r.error(), core::ErrClosed));
  // Not marked started: a second try recovers again instead of refusing.
  auto again = e->Start(core::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_FALSE(core::Is(again.error(), core::ErrInvalidState));
}

}  // namespace
}  // namespace dovrik::engine
