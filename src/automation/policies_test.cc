// Off-peak windows, the metered policy, data quotas and power actions against the recording
// engine double, with a fake clock: the engine calls, the stored state, the notifications and the
// power.pending events each produces.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/service.h"
#include "automation/internal/service_testing.h"

namespace dovrik::automation {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::WaitUntil;

void Publish(RecordingManager& m, core::Event e) { m.bus_.Publish(std::move(e)); }
void Stats(RecordingManager& m) {
  Publish(m, {.type = std::string(core::kEventStats), .stats = core::GlobalStats{}});
}
void Completed(RecordingManager& m, std::string queue = "") {
  core::Task t;
  t.id = "done";
  t.status = core::Status::kCompleted;
  t.queue_id = std::move(queue);
  Publish(m, {.type = std::string(core::kEventTaskCompleted), .task_id = t.id, .task = t});
}
bool HasCall(RecordingManager& m, std::string_view call, size_t count = 1) {
  return WaitUntil([&] { return m.CallsStarting(call).size() >= count; });
}

TEST(OffPeakPolicy, EachEdgeIsAppliedOnceAndHoldsComeBackAfterARestart) {
  AutomationHome home(At("2026-06-10T12:00:00+02:00"));
  HoldingManager engine;
  engine.AddQueue("scheduled");
  auto svc = home.NewService(engine, nullptr, &engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  Stats(engine);
  home.Change([](core::Settings& s) {
    s.automation.off_peak.enabled = true;
    s.automation.off_peak.queue_ids = core::List<std::string>{"scheduled", "", "gone"};
  });
  ASSERT_TRUE(HasCall(engine, "StopQueue scheduled")) << home.Log();
  EXPECT_EQ(engine.Calls(), (std::vector<std::string>{
                                "Stats", "SetQueueHold gone schedule on", "StopQueue gone",
                                "SetQueueHold scheduled schedule on", "StopQueue scheduled"}));
  EXPECT_EQ(home.LogCount("automation: off-peak queue does not exist", {{"queue", "gone"}}), 1);
  OffPeakStatus status = svc->OffPeakStatusAt(home.clock.Now());
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.inside);
  ASSERT_TRUE(status.next.has_value());
  EXPECT_EQ(core::FormatRFC3339(*status.next), "2026-06-11T02:00:00+02:00");
  // Stored once the transitions are made.
  core::Json stored;
  ASSERT_TRUE(WaitUntil([&] {
    stored = home.Stored(kKeyOffPeak);
    return stored.is_object() && stored.contains("applied");
  })) << home.Log();
  EXPECT_EQ(stored["applied"], "stop");
  EXPECT_EQ(stored["since"], "2026-06-10T05:00:00Z");
  EXPECT_EQ(stored["queues"], core::Json::parse(R"(["gone", "scheduled"])"));

  // Started by hand in the gap: the policy leaves it until the next edge.
  engine.ClearCalls();
  ASSERT_TRUE(engine.Queues().StartQueue("scheduled"));
  home.clock.Advance(hours(13) + minutes(59));
  home.clock.Advance(minutes(1));
  ASSERT_TRUE(HasCall(engine, "SetQueueHold scheduled schedule off")) << home.Log();
  EXPECT_TRUE(engine.CallsStarting("StopQueue").empty());
  EXPECT_EQ(engine.CallsStarting("StartQueue scheduled").size(), 2u);
  EXPECT_TRUE(svc->OffPeakStatusAt(home.clock.Now()).inside);
  engine.ClearCalls();
  home.clock.Advance(hours(5));
  ASSERT_TRUE(HasCall(engine, "StopQueue scheduled")) << home.Log();
  ASSERT_TRUE(svc->Close());

  engine.ClearCalls();
  auto again = home.NewService(engine, nullptr, &engine);
  ASSERT_TRUE(again->Start(core::Context::Background()));
  EXPECT_EQ(engine.CallsStarting("SetQueueHold"),
            (std::vector<std::string>{"SetQueueHold gone schedule on",
                                      "SetQueueHold scheduled schedule on"}));
  EXPECT_TRUE(engine.CallsStarting("StopQueue").empty());
}

TEST(MeteredPolicy, TheOverrideFollowsTheNetworkAndTheMode) {
  AutomationHome home(At("2026-06-10T12:00:00+02:00"));
  RecordingManager engine;
  home.Change([](core::Settings& s) { s.network.metered.speed_limit = 1000; });
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  Stats(engine);
  ASSERT_TRUE(home.WaitLog("automation: the engine runs, evaluations start"));
  auto network = [&](bool metered) {
    auto data = std::make_shared<core::Json>(core::Json{{"online", true}, {"metered", metered}});
    Publish(engine, {.type = std::string(core::kEventNetwork), .data = data});
  };
  network(true);
  ASSERT_TRUE(HasCall(engine, "SetSpeedOverride metered 1000"));
  EXPECT_EQ(svc->MeteredStatusNow().speed_limit, 1000);
  network(false);
  ASSERT_TRUE(HasCall(engine, "SetSpeedOverride metered -1"));
  EXPECT_TRUE(home.WaitLog("automation: metered connection speed limit removed"));

  home.Change([](core::Settings& s) {
    s.network.metered.mode = "on";
    s.network.metered.speed_limit = 0;
  });
  network(true);
  home.Change([](core::Settings& s) { s.network.metered.speed_limit = 2000; });
  ASSERT_TRUE(HasCall(engine, "SetSpeedOverride metered 2000")) << home.Log();
  // Mode "on" without a limit never sets one.
  EXPECT_TRUE(engine.CallsStarting("SetSpeedOverride metered 0").empty());
  EXPECT_EQ(engine.CallsStarting("SetSpeedOverride metered").back(),
            "SetSpeedOverride metered 2000");
}

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(DataQuota, ADailyCapHoldsOnceAndReleasesAfterMidnight) {
  AutomationHome home(At("2026-06-10T23:59:50+02:00"));
  HoldingManager engine;
  engine.SetStats({.downloaded_today = kGiB});
  home.Change([](core::Settings& s) { s.automation.quotas.daily_limit_bytes = kGiB; });
  EventLog events(engine.Status().Events());
  auto svc = home.NewService(engine, nullptr, &engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  Stats(engine);
  ASSERT_TRUE(HasCall(engine, "SetHold quota on")) << home.Log();
  ASSERT_TRUE(home.WaitLog("automation: data quota reached"));
  core::Json stored = home.Stored(kKeyQuota);
  EXPECT_EQ(stored["active"], true);
  EXPECT_EQ(stored["period"], "day:2026-06-10");
  EXPECT_EQ(stored["action"], "pause");
  EXPECT_EQ(stored["held"], true);
  Stats(engine);
  home.clock.Advance(seconds(5));
  ASSERT_TRUE(HasCall(engine, "Stats", 3));

  engine.SetStats({.downloaded_today = 0});
  home.clock.Advance(seconds(5));
  ASSERT_TRUE(HasCall(engine, "SetHold quota off")) << home.Log();
  EXPECT_TRUE(WaitUntil([&] { return home.Stored(kKeyQuota).is_null(); }));
  EXPECT_EQ(engine.CallsStarting("SetHold quota on").size(), 1u);
  EXPECT_EQ(events.Notifications(),
            std::vector<std::string>{"warning Data quota reached: Daily quota of 1.0 GB "
                                     "reached: downloads are paused until the next period."});
  EXPECT_TRUE(home.WaitLog("automation: data quota released", {{"period", "day:2026-06-10"}}));
}

TEST(DataQuota, WithoutHoldsTheListedTasksArePausedAndOnlyThoseStillPausedResume) {
  AutomationHome home(At("2026-06-10T12:00:00+02:00"));
  RecordingManager engine;
  engine.AddTaskState("a", core::Status::kActive);
  engine.AddTaskState("b", core::Status::kQueued);
  engine.AddTaskState("mine", core::Status::kPaused);
  engine.SetStats({.downloaded_today = 2 * kGiB});
  home.Change([](core::Settings& s) { s.automation.quotas.daily_limit_bytes = kGiB; });
  auto svc = home.NewService(engine);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  Stats(engine);
  ASSERT_TRUE(home.WaitLog("automation: data quota reached")) << home.Log();
  EXPECT_EQ(home.Stored(kKeyQuota)["paused"], core::Json::parse(R"(["a", "b"])"));

  engine.SetTaskStatus("a", core::Status::kQueued);  // the user resumed it
  engine.ClearCalls();
  home.Change([](core::Settings& s) { s.automation.quotas.daily_limit_bytes = 3 * kGiB; });
  // The raised cap reaches the loop on its own thread: time moves until a check has seen it.
  ASSERT_TRUE(WaitUntil([&] {
    home.clock.Advance(seconds(1));
    return home.Stored(kKeyQuota).is_null();
  })) << home.Log();
  EXPECT_EQ(engine.CallsStarting("Resume"), std::vector<std::string>{"ResumeTask b"});
  EXPECT_EQ(engine.StatusOf("mine"), core::Status::kPaused);
}

TEST(DataQuota, LimitTextsAndTheMonthlyCap) {
  struct Row {
    const char* language;
    const char* body;
  } rows[] = {
      {"en",
       "Daily quota of 1.0 GB reached: the speed is limited to 500.0 KB/s until the next "
       "period."},
      {"fr",
       "Quota quotidien de 1,0 Go atteint : la vitesse est limitée à 500,0 Ko/s jusqu'à la "
       "prochaine période."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    AutomationHome home(At("2026-06-10T12:00:00+02:00"));
    RecordingManager engine;
    engine.SetStats({.downloaded_today = kGiB});
    home.Change([&](core::Settings& s) {
      s.general.language = row.language;
      s.automation.quotas = {.daily_limit_bytes = kGiB, .action = "limit", .limit_speed = 512000};
    });
    EventLog events(engine.Status().Events());
    auto svc = home.NewService(engine);
    ASSERT_TRUE(svc->Start(core::Context::Background()));
    Stats(engine);
    ASSERT_TRUE(HasCall(engine, "SetSpeedOverride quota 512000")) << home.Log();
    ASSERT_TRUE(WaitUntil([&] { return events.Notifications().size() == 1; }));
    EXPECT_EQ(events.Of(core::kEventNotification)[0]->notification->body, row.body);
  }

  // The month adds the history of the month's earlier days to today's live counter.
  AutomationHome home(At("2026-06-10T12:00:00+02:00"));
  RecordingManager engine;
  engine.SetStats({.downloaded_today = 200'000'000});
  engine.SetHistory(std::vector<core::DayStats>{{.date = "2026-05-31", .downloaded = 5 * kGiB},
                                                {.date = "2026-06-09", .downloaded = 900'000'000},
                                                {.date = "2026-06-10", .downloaded = 150'000'000}});
  home.Change([](core::Settings& s) {
    s.automation.quotas.daily_limit_bytes = kGiB;
    s.automation.quotas.monthly_limit_bytes = 1'000'000'000;
  });
  auto svc = home.NewService(engine);
  EXPECT_EQ(svc->QuotaUsageAt(home.clock.Now()).monthly, 1'100'000'000);
  ASSERT_TRUE(svc->Start(core::Context::Background()));
  Stats(engine);
  ASSERT_TRUE(WaitUntil([&] { return !home.Stored(kKeyQuota).is_null(); })) << home.Log();
  EXPECT_EQ(home.Stored(kKeyQuota)["period"], "month:2026-06");
  // Read once: the sum is cached for ten minutes.
  EXPECT_EQ(engine.CallsStarting("History"), std::vector<std::string>{"History 11"});
}

// A power function and a quit request that only record.
struct PowerCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  core::Error fail;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class PowerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Make(const std::string& action, int64_t countdown,
                                bool with_power = true) {
    home_.Change([&](core::Settings& s) {
      s.automation.power = {
          .allow = true, .after_all_complete = action, .countdown_sec = countdown};
    });
    Options options = home_.ServiceOptions(engine_);
    if (with_power) {
      options.power = [this](const std::string& a) -> core::Result<void> {
        calls_.Add(a);
        if (calls_.fail) return core::Fail(calls_.fail);
        return {};
      };
    }
    options.quit = [this] { calls_.Add("quit"); };
    auto svc = Service::New(options).value();
    EXPECT_TRUE(svc->Start(core::Context::Background()));
    Stats(engine_);
    return svc;
  }
  std::string AfterAllComplete() {
    std::ifstream in(home_.settings->Path());
    std::stringstream text;
    text << in.rdbuf();
    return core::Json::parse(text.str())["automation"]["power"].value("afterAllComplete", "");
  }

  AutomationHome home_{At("2026-06-10T12:00:00+02:00")};
  RecordingManager engine_;
  EventLog events_{engine_.Status().Events()};
  PowerCalls calls_;
};

TEST_F(PowerTest, AZeroCountdownGivesTenSecondsForShutdownAndResetsTheOneShotAction) {
  auto svc = Make("shutdown", 0);
  Completed(engine_);
  ASSERT_TRUE(WaitUntil([&] { return !events_.Pending().empty(); })) << home_.Log();
  EXPECT_EQ(events_.Pending(), std::vector<std::string>{"shutdown 10"});
  PowerStatus status = svc->Power();
  EXPECT_TRUE(status.pending);
  EXPECT_EQ(status.reason, "all");
  EXPECT_EQ(status.in_seconds, 10);
  home_.clock.Advance(std::chrono::milliseconds(800));
  EXPECT_EQ(svc->Power().in_seconds, 10);  // 9.2 s left, rounded up
  home_.clock.Advance(std::chrono::milliseconds(9200));
  ASSERT_TRUE(WaitUntil([&] { return calls_.Get().size() == 1; })) << home_.Log();
  EXPECT_EQ(calls_.Get(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(events_.Pending(), (std::vector<std::string>{"shutdown 10", " 0"}));
  EXPECT_EQ(AfterAllComplete(), "none");
  EXPECT_FALSE(svc->Power().pending);
}

TEST_F(PowerTest, AZeroCountdownQuitsAtOnce) {
  auto svc = Make("quit", 0);
  Completed(engine_);
  ASSERT_TRUE(WaitUntil([&] { return calls_.Get().size() == 1; })) << home_.Log();
  EXPECT_EQ(calls_.Get(), std::vector<std::string>{"quit"});
  EXPECT_EQ(events_.Pending(), (std::vector<std::string>{"quit 0", " 0"}));
  EXPECT_EQ(AfterAllComplete(), "none");
}

TEST_F(PowerTest, ATaskAddedDuringTheCountdownCancelsIt) {
  auto svc = Make("shutdown", 60);
  Completed(engine_);
  ASSERT_TRUE(WaitUntil([&] { return events_.Pending().size() == 1; })) << home_.Log();
  Publish(engine_, {.type = std::string(core::kEventTaskAdded), .task_id = "new"});
  ASSERT_TRUE(home_.WaitLog("automation: power action canceled", {{"why", "task_added"}}))
      << home_.Log();
  EXPECT_EQ(events_.Pending(), (std::vector<std::string>{"shutdown 60", " 0"}));
  EXPECT_FALSE(svc->Power().pending);
  EXPECT_EQ(events_.Notifications().back(),
            "info Downloads complete: The action \"Shutdown\" planned after the downloads was "
            "canceled.");
  EXPECT_FALSE(svc->CancelPower());  // nothing pending: no event, no notification
  EXPECT_EQ(events_.Pending().size(), 2u);
}

TEST_F(PowerTest, ATaskStillProcessingKeepsTheCountdownFromStarting) {
  engine_.AddTaskState("extracting", core::Status::kProcessing);
  auto svc = Make("shutdown", 30);
  Completed(engine_);
  ASSERT_TRUE(HasCall(engine_, "ListTasks")) << home_.Log();
  EXPECT_FALSE(svc->Power().pending);
  engine_.SetTaskStatus("extracting", core::Status::kCompleted);
  Completed(engine_);
  ASSERT_TRUE(WaitUntil([&] { return !events_.Pending().empty(); })) << home_.Log();
  EXPECT_EQ(events_.Pending(), std::vector<std::string>{"shutdown 30"});
  EXPECT_TRUE(svc->Power().pending);

  // Processing that starts during the countdown stops the action before it runs.
  engine_.SetTaskStatus("extracting", core::Status::kProcessing);
  home_.clock.Advance(seconds(30));
  ASSERT_TRUE(home_.WaitLog("automation: power action canceled", {{"why", "work"}})) << home_.Log();
  EXPECT_TRUE(calls_.Get().empty());
}

TEST_F(PowerTest, AMissingOrFailingPowerFunctionEndsInANotification) {
  {
    auto svc = Make("sleep", 10, /*with_power=*/false);
    Completed(engine_);
    ASSERT_TRUE(WaitUntil([&] { return svc->Power().pending; }));
    home_.clock.Advance(seconds(10));
    ASSERT_TRUE(WaitUntil([&] { return events_.Notifications().size() == 2; })) << home_.Log();
    EXPECT_EQ(events_.Notifications()[1],
              "error Downloads complete: The power action \"Sleep\" is not available on this "
              "system.");
  }
  calls_.fail = core::Error::New("logind refused https://user:hunter2@bus.example/x");
  auto svc = Make("hibernate", 10);
  Completed(engine_);
  ASSERT_TRUE(WaitUntil([&] { return svc->Power().pending; }));
  home_.clock.Advance(seconds(10));
  ASSERT_TRUE(WaitUntil([&] { return events_.Notifications().size() == 4; })) << home_.Log();
  std::string failed = events_.Notifications()[3];
  EXPECT_TRUE(
      failed.starts_with("error Downloads complete: The power action \"Hibernation\" "
                         "failed: logind refused"))
      << failed;
  EXPECT_EQ(failed.find("hunter2"), std::string::npos);
}

TEST_F(PowerTest, AQueueAnnouncesItsEndOrCountsDown) {
  core::Queue night{.id = "night", .name = "Night", .after_complete = "notify"};
  engine_.SetQueues({night});
  auto svc = Make("none", 10);
  Completed(engine_, "night");
  ASSERT_TRUE(WaitUntil([&] { return events_.Notifications().size() == 1; })) << home_.Log();
  EXPECT_EQ(events_.Notifications()[0],
            "success Queue finished: All the downloads of queue Night are complete.");

  night.after_complete = "shutdown";
  night.counts = {{core::Status::kPaused, 2}, {core::Status::kFailed, 1}};  // no work left
  engine_.SetQueues({night});
  Completed(engine_, "night");
  ASSERT_TRUE(WaitUntil([&] { return svc->Power().pending; })) << home_.Log();
  EXPECT_EQ(svc->Power().reason, "queue:night");
  night.counts = {{core::Status::kQueued, 1}};
  engine_.SetQueues({night});
  Publish(engine_, {.type = std::string(core::kEventTaskUpdated)});
  ASSERT_TRUE(home_.WaitLog("automation: power action canceled", {{"why", "work"}})) << home_.Log();
  EXPECT_FALSE(svc->Power().pending);
}

}  // namespace
}  // namespace dovrik::automation
