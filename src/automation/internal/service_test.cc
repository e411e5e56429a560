// The service's life cycle, its evaluation loop (the gate, the event subscription) and schedules
// against a recording engine double, with a fake clock.
#include "automation/internal/service.h"

#include <gtest/gtest.h>

#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/service_testing.h"
#include "core/errors.h"

namespace dovrik::automation {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::WaitUntil;

constexpr const char* kRan = "automation: schedule ran";

void OpenGate(RecordingManager& m) {
  m.bus_.Publish(core::Event{.type = std::string(core::kEventStats), .stats = core::GlobalStats{}});
}

TEST(AutomationService, RefusesMissingOptionsAndKeepsItsLifeCycle) {
  AutomationHome home(At("2026-06-10T10:00:00Z"));
  RecordingManager engine;
  Options no_manager = home.ServiceOptions(engine);
  no_manager.manager = nullptr;
  EXPECT_EQ(Service::New(no_manager).error().Message(), "automation: Options.Manager is required");
  Options no_settings = home.ServiceOptions(engine);
  no_settings.settings = nullptr;
  EXPECT_EQ(Service::New(no_settings).error().Message(),
            "automation: Options.Settings is required");

  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  auto again = svc->Start(core::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "automation: already started");
  EXPECT_TRUE(svc->Close());
  EXPECT_TRUE(core::Is(svc->Start(core::Context::Background()).error(), core::ErrClosed));
  EXPECT_TRUE(svc->Close());
  // Started, so the cursors were saved (an empty map: there is no schedule).
  EXPECT_EQ(home.Stored(kKeyCursor), core::Json::object());

  auto never_started = home.NewService(engine);
  home.kv.DeleteKV(core::Context::Background(), kKeyCursor).value();
  EXPECT_TRUE(never_started->Close());
  EXPECT_TRUE(home.Stored(kKeyCursor).is_null());
}

TEST(AutomationService, WithoutStatisticsTheFirstPassRunsAfterThirtySeconds) {
  const core::Time t0 = At("2026-06-10T10:00:00Z");
  AutomationHome home(t0);
  RecordingManager engine;
  engine.AddQueue("q1");
  home.SetSchedules({Once("probe", t0 - minutes(1), "startQueue")});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));

  home.clock.Advance(seconds(29));
  ASSERT_TRUE(home.clock.Timers().WaitIdle(seconds(10)));
  EXPECT_EQ(home.LogCount(kRan), 0);
  home.clock.Advance(seconds(1));
  ASSERT_TRUE(home.WaitLog(kRan, {{"schedule", "probe"}})) << home.Log();
  EXPECT_EQ(
      home.LogCount("automation: no statistics from the engine yet, evaluations start anyway"), 1);
  EXPECT_EQ(engine.CallsStarting("StartQueue"), std::vector<std::string>{"StartQueue q1"});
}

TEST(AutomationService, AStatsEventOpensTheGateAndRunsAPassAtOnce) {
  const core::Time t0 = At("2026-06-10T10:00:00Z");
  AutomationHome home(t0);
  RecordingManager engine;
  engine.AddQueue("q1");
  home.SetSchedules({Once("probe", t0 - minutes(1), "startQueue")});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  OpenGate(engine);
  ASSERT_TRUE(home.WaitLog(kRan, {{"schedule", "probe"}})) << home.Log();
  EXPECT_EQ(home.LogCount("automation: the engine runs, evaluations start"), 1);
  EXPECT_EQ(
      home.LogCount("automation: no statistics from the engine yet, evaluations start anyway"), 0);
}

// Starts a service whose loop a schedule's pass then holds inside the engine (engine.Release lets
// it go), with one subscription to the engine's events.
std::unique_ptr<Service> HoldLoopInEngine(AutomationHome& home, RecordingManager& engine,
                                          core::Time t0) {
  engine.AddQueue("q1");
  home.SetSchedules({Once("blocker", t0 + seconds(10), "startQueue")});
  auto svc = home.NewService(engine);
  EXPECT_TRUE(svc->Start(core::Context::Background()));
  OpenGate(engine);
  EXPECT_TRUE(WaitUntil([&] { return engine.bus_.subscriptions == 1; }));
  engine.HoldStartQueue();
  EXPECT_TRUE(WaitUntil([&] {
    if (!engine.Waiting()) home.clock.Advance(std::chrono::milliseconds(100));
    return engine.Waiting();
  }));
  return svc;
}

// 600 events while a pass holds the loop inside the engine. Events the loop reads overflow its
// queue: the dropped subscription is warned once and renewed after a second. Updates, with no power
// action armed, pass the loop by, and the next event it needs still reaches it.
TEST(AutomationService, AFloodWhileTheLoopIsBusy) {
  struct Row {
    const char* name;
    std::string_view type;
    bool dropped;
  } rows[] = {
      {"events the loop reads", core::kEventNetwork, true},
      {"updates", core::kEventTaskUpdated, false},
  };
  const char* dropped = "automation: event subscription dropped by the engine, subscribing again";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Time t0 = At("2026-06-10T10:00:00Z");
    AutomationHome home(t0);
    RecordingManager engine;
    auto svc = HoldLoopInEngine(home, engine, t0);
    ASSERT_TRUE(engine.Waiting());
    auto queue = engine.bus_.Last();
    bool taken = true;
    for (int i = 0; i < 600 && taken; ++i) {
      engine.bus_.Publish(core::Event{.type = std::string(row.type)});
      // Updates are paced by the forwarder taking them, so that only one that stopped taking
      // them lets the queue overflow. A failure still releases the loop below.
      if (!row.dropped && i % 100 == 99) taken = WaitUntil([&] { return queue->Size() == 0; });
    }
    EXPECT_TRUE(taken) << "the forwarder stopped taking updates";
    // A new task cancels a pending power action, which asks the engine for its counts.
    engine.bus_.Publish(core::Event{.type = std::string(core::kEventTaskAdded)});
    engine.ClearCalls();
    engine.Release();
    if (row.dropped) {
      ASSERT_TRUE(home.WaitLog(dropped)) << home.Log();
      engine.ClearCalls();
      ASSERT_TRUE(WaitUntil([&] {
        home.clock.Advance(std::chrono::milliseconds(100));
        return engine.bus_.subscriptions == 2 && !engine.CallsStarting("Stats").empty();
      }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !engine.CallsStarting("Stats").empty(); })) << home.Log();
      EXPECT_EQ(engine.bus_.subscriptions, 1);
    }
    EXPECT_EQ(home.LogCount(dropped), row.dropped ? 1 : 0);
  }
}

TEST(AutomationService, ASubscriptionClosedAtOnceIsRenewedWithoutAWarning) {
  AutomationHome home(At("2026-06-10T10:00:00Z"));
  RecordingManager engine;
  engine.bus_.bus.Close();  // as while the engine shuts down
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] {
    home.clock.Advance(std::chrono::milliseconds(100));
    return engine.bus_.subscriptions >= 3;
  }));
  EXPECT_EQ(
      home.LogCount("automation: event subscription dropped by the engine, subscribing again"), 0);
}

// A "daily" 03:00 schedule over a restart: the first service runs from `stop` until its first pass
// is done, the second starts at `restart`; a crash leaves no saved cursor.
TEST(AutomationSchedules, CatchUpReachesBackAtMostOneHourAndRunsOnce) {
  struct Row {
    const char* name;
    const char* stop;
    const char* restart;
    bool crash;
    int runs;
  } rows[] = {
      {"down 02:00-05:00", "2026-06-10T02:00:00+02:00", "2026-06-10T05:00:00+02:00", false, 0},
      {"crash 02:00-05:00", "2026-06-10T02:00:00+02:00", "2026-06-10T05:00:00+02:00", true, 0},
      {"down 02:50-03:30", "2026-06-10T02:50:00+02:00", "2026-06-10T03:30:00+02:00", false, 1},
      {"crash 02:50-03:30: the floor is 02:30", "2026-06-10T02:50:00+02:00",
       "2026-06-10T03:30:00+02:00", true, 1},
      {"ran at 03:00 before the restart", "2026-06-10T03:00:05+02:00", "2026-06-10T03:30:00+02:00",
       false, 1},
      {"ran at 03:00 before the crash", "2026-06-10T03:00:05+02:00", "2026-06-10T03:30:00+02:00",
       true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Time stop = At(row.stop), restart = At(row.restart);
    AutomationHome home(stop);
    RecordingManager engine;
    engine.AddQueue("q1");
    engine.AddQueue("probe");
    home.SetSchedules({Daily("night", "03:00", "startQueue"),
                       Once("probe1", stop - seconds(1), "startQueue", "probe"),
                       Once("probe2", restart - seconds(1), "startQueue", "probe"),
                       Once("probe3", restart + seconds(10), "startQueue", "probe")});
    {
      auto first = home.NewService(engine);
      ASSERT_TRUE(first->Start(core::Context::Background()));
      OpenGate(engine);
      ASSERT_TRUE(home.WaitLog(kRan, {{"schedule", "probe1"}})) << home.Log();
      ASSERT_TRUE(first->Close());
    }
    if (row.crash) home.kv.DeleteKV(core::Context::Background(), kKeyCursor).value();
    home.clock.Set(restart);
    auto second = home.NewService(engine);
    ASSERT_TRUE(second->Start(core::Context::Background()));
    OpenGate(engine);
    ASSERT_TRUE(home.WaitLog(kRan, {{"schedule", "probe2"}})) << home.Log();
    // A pass ten seconds later runs nothing twice.
    home.clock.Advance(seconds(10));
    ASSERT_TRUE(home.WaitLog(kRan, {{"schedule", "probe3"}})) << home.Log();
    EXPECT_EQ(home.LogCount(kRan, {{"schedule", "night"}}), row.runs);
    EXPECT_EQ(engine.CallsStarting("StartQueue q1").size(), size_t(row.runs));
  }
}

// Each action's engine calls, then those of its revert 30 minutes later; the same with an engine
// that offers holds, which schedules never need.
TEST(AutomationSchedules, ActionsAndTheirReverts) {
  struct Row {
    const char* name;
    core::Schedule schedule;
    std::vector<std::string> run;
    std::string error;
    std::vector<std::string> revert;
  } rows[] = {
      {"startQueue",
       {.action = "startQueue", .queue_id = "q1"},
       {"StartQueue q1"},
       "",
       {"StopQueue q1"}},
      {"stopQueue",
       {.action = "stopQueue", .queue_id = "q1"},
       {"StopQueue q1"},
       "",
       {"StartQueue q1"}},
      {"pauseAll resumes only what it paused",
       {.action = "pauseAll"},
       {"ListTasks", "PauseAll"},
       "",
       {"ResumeTask active", "ResumeTask queued"}},
      {"resumeAll", {.action = "resumeAll"}, {"ListTasks", "ResumeAll"}, "", {"PauseTask paused"}},
      {"startTasks skips a download awaiting confirmation",
       {.action = "startTasks", .task_ids = core::List<core::TaskID>{"confirm", "paused", "gone"}},
       {"StartTask paused", "StartTask gone"},
       "task gone: task not found",
       {"PauseTask paused"}},
      {"setSpeedLimit",
       {.action = "setSpeedLimit", .speed_limit = 100000},
       {"SetSpeedOverride schedule 100000"},
       "",
       {"SetSpeedOverride schedule -1"}},
  };
  for (bool holds : {false, true}) {
    for (Row& row : rows) {
      SCOPED_TRACE(fmt::format("{}{}", row.name, holds ? " (holds)" : ""));
      AutomationHome home(At("2026-06-10T10:00:00Z"));
      HoldingManager holding;
      RecordingManager plain;
      RecordingManager* engine = holds ? &holding : &plain;
      engine->AddQueue("q1");
      engine->AddTaskState("active", core::Status::kActive);
      engine->AddTaskState("queued", core::Status::kQueued);
      engine->AddTaskState("paused", core::Status::kPaused);
      engine->AddTaskState("confirm", core::Status::kPaused, {"confirm"});
      engine->AddTaskState("done", core::Status::kCompleted);
      core::Schedule s = row.schedule;
      s.id = "s1";
      s.name = row.name;
      s.type = "daily";
      s.time = "23:00";
      s.duration_min = 30;
      home.SetSchedules({s});
      auto svc = home.NewService(*engine, nullptr, holds ? &holding : nullptr);
      ASSERT_TRUE(svc->Start(core::Context::Background()));
      OpenGate(*engine);
      engine->ClearCalls();

      auto ran = svc->RunSchedule(core::Context::Background(), "s1");
      EXPECT_EQ(ran ? std::string() : ran.error().Message(), row.error);
      EXPECT_EQ(engine->Calls(), row.run);
      engine->ClearCalls();
      home.clock.Advance(minutes(30));
      ASSERT_TRUE(home.WaitLog("automation: schedule reverted")) << home.Log();
      EXPECT_EQ(engine->Calls(), row.revert);
      EXPECT_EQ(engine->StatusOf("confirm"), core::Status::kPaused);
    }
  }
}

TEST(AutomationSchedules, AddUrlsIsOneSkippingBatchAndReportsItemErrorsRedacted) {
  AutomationHome home(At("2026-06-10T10:00:00Z"));
  RecordingManager engine;
  core::Schedule s{.id = "links",
                   .name = "links",
                   .enabled = true,
                   .type = "daily",
                   .time = "03:00",
                   .action = "addUrls",
                   .queue_id = "night",
                   .urls = core::List<std::string>{"https://a.example/1", "https://b.example/2"},
                   .duration_min = 30};
  home.SetSchedules({s});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->RunSchedule(core::Context::Background(), "links"));
  ASSERT_EQ(engine.Batches().size(), 1u);
  core::BatchAddRequest batch = engine.Batches()[0];
  EXPECT_EQ(batch.queue_id, "night");
  EXPECT_EQ(batch.dedupe, "skip");
  EXPECT_FALSE(batch.start.has_value());
  ASSERT_EQ(batch.items.size(), 2u);
  for (const core::AddRequest& item : batch.items) {
    EXPECT_EQ(item.queue_id, "night");
    EXPECT_EQ(item.source, "schedule");
    EXPECT_FALSE(item.start.has_value());
  }
  EXPECT_EQ(batch.items[1].url, "https://b.example/2");
  // No revert for added links.
  EXPECT_TRUE(home.Stored(kKeyReverts).is_null());

  engine.SetBatchErrors(
      {{.url = "https://b.example/2", .error = "refused https://user:hunter2@b.example/2"}});
  auto failed = svc->RunSchedule(core::Context::Background(), "links");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("1 of 2 URLs could not be added: refused"))
      << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("hunter2"), std::string::npos);
  EXPECT_TRUE(
      core::Is(svc->RunSchedule(core::Context::Background(), "nope").error(), core::ErrNotFound));
}

TEST(AutomationSchedules, ARunRepeatedWithinItsDurationKeepsOnlyTheLastRevert) {
  const core::Time t0 = At("2026-06-10T10:00:00Z");
  AutomationHome home(t0);
  RecordingManager engine;
  core::Schedule s = Daily("pause", "23:00", "pauseAll");
  s.duration_min = 30;
  home.SetSchedules({s});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->RunSchedule(core::Context::Background(), "pause"));
  home.clock.Advance(minutes(10));
  ASSERT_TRUE(svc->RunSchedule(core::Context::Background(), "pause"));
  core::Json reverts = home.Stored(kKeyReverts);
  ASSERT_EQ(reverts.size(), 1u) << reverts.dump();
  EXPECT_EQ(reverts[0]["scheduleId"], "pause");
  EXPECT_EQ(reverts[0]["action"], "resumeTasks");
  EXPECT_EQ(reverts[0]["at"], core::FormatRFC3339(t0 + minutes(40)));
  EXPECT_EQ(home.Stored(kKeyLastRun)["pause"], core::FormatRFC3339(t0 + minutes(10)));
}

TEST(AutomationSchedules, ADeletedSchedulesSpeedLimitEndsAtTheNextPass) {
  const core::Time t0 = At("2026-06-10T10:00:00Z");
  AutomationHome home(t0);
  RecordingManager engine;
  core::Schedule s = Daily("slow", "23:00", "setSpeedLimit");
  s.speed_limit = 100000;
  s.duration_min = 60;
  home.SetSchedules({s, Daily("other", "23:30", "startQueue")});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  OpenGate(engine);
  ASSERT_TRUE(svc->RunSchedule(core::Context::Background(), "slow"));
  core::Json speed = home.Stored(kKeySpeed);
  EXPECT_EQ(speed["limit"], 100000);
  EXPECT_EQ(speed["until"], core::FormatRFC3339(t0 + minutes(60)));

  home.clock.Advance(minutes(10));
  home.SetSchedules({Daily("other", "23:30", "startQueue")});
  ASSERT_TRUE(
      WaitUntil([&] { return !engine.CallsStarting("SetSpeedOverride schedule -1").empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return home.Stored(kKeySpeed).is_null(); }));
  EXPECT_TRUE(WaitUntil([&] { return !home.Stored(kKeyLastRun).contains("slow"); }));
}

TEST(AutomationSchedules, AFailedActionIsLoggedAndCountsAsARun) {
  const core::Time t0 = At("2026-06-10T10:00:00Z");
  AutomationHome home(t0);
  RecordingManager engine;  // knows no queue
  home.SetSchedules({Once("start", t0 + seconds(10), "startQueue", "missing")});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  OpenGate(engine);
  home.clock.Advance(seconds(10));
  ASSERT_TRUE(
      home.WaitLog("automation: schedule failed",
                   {{"schedule", "start"}, {"action", "startQueue"}, {"error", "queue not found"}}))
      << home.Log();
  std::vector<core::Schedule> listed = svc->Schedules();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].last_run, t0 + seconds(10));
  EXPECT_FALSE(listed[0].next_run.has_value());
}

TEST(AutomationSchedules, UnreadableStateIsWarnedAndIgnored) {
  const core::Time t0 = At("2026-06-10T10:00:00Z");
  AutomationHome home(t0);
  auto put = [&](std::string_view key, std::string_view text) {
    home.kv.SetKV(core::Context::Background(), key, core::Bytes(text.begin(), text.end())).value();
  };
  put(kKeyLastRun, "{not json");
  put(kKeyReverts, R"({"a": 1})");
  put(kKeySpeed, R"({"scheduleId": 7})");
  RecordingManager engine;
  engine.AddQueue("q1");
  home.SetSchedules({Once("probe", t0 - minutes(1), "startQueue")});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  for (std::string_view key : {kKeyLastRun, kKeyReverts, kKeySpeed}) {
    EXPECT_EQ(home.LogCount("automation: ignoring unreadable state", {{"key", std::string(key)}}),
              1)
        << key;
  }
  OpenGate(engine);
  ASSERT_TRUE(home.WaitLog(kRan, {{"schedule", "probe"}})) << home.Log();
  EXPECT_TRUE(engine.CallsStarting("SetSpeedOverride").empty());
}

TEST(AutomationSchedules, ListingGivesLastAndNextRuns) {
  // The day before the clocks move forward in Paris.
  const core::Time t0 = At("2026-03-28T12:00:00Z");
  AutomationHome home(t0);
  RecordingManager engine;
  core::Schedule off = Daily("off", "02:30", "startQueue");
  off.enabled = false;
  core::Schedule cron{.id = "cron",
                      .name = "cron",
                      .enabled = true,
                      .type = "cron",
                      .cron = "0 2 * * *",
                      .action = "pauseAll"};
  home.SetSchedules({Daily("gap", "02:30", "startQueue"), off, cron,
                     Once("past", t0 - minutes(5), "startQueue")});
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->RunSchedule(core::Context::Background(), "cron"));
  std::vector<core::Schedule> listed = svc->Schedules();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].next_run, At("2026-03-29T01:30:00Z"));  // 03:30 after the change
  EXPECT_FALSE(listed[1].next_run.has_value());
  EXPECT_EQ(listed[2].next_run, At("2026-03-29T01:00:00Z"));
  EXPECT_EQ(listed[2].last_run, t0);
  EXPECT_FALSE(listed[0].last_run.has_value());
  EXPECT_FALSE(listed[3].next_run.has_value());  // a "once" in the past never runs
}

}  // namespace
}  // namespace dovrik::automation
