// Schedules over the real engine and task store: what a run leaves (last runs, a pending revert, a
// schedule's speed limit) comes back with a new engine and a new service over the same store.
#include <gtest/gtest.h>

#include "automation/internal/kv_store.h"
#include "automation/internal/service.h"
#include "bandwidth/manager.h"
#include "core/timefmt.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::automation {
namespace {

using std::chrono::minutes;
using testsupport::WaitUntil;

core::Schedule Disabled(std::string id, std::string action, int64_t duration_min) {
  return core::Schedule{.id = std::move(id),
                        .name = "manual",
                        .enabled = false,
                        .type = "daily",
                        .time = "23:00",
                        .action = std::move(action),
                        .duration_min = duration_min};
}

TEST(AutomationWithEngine, LastRunsRevertsAndTheSpeedLimitOutliveARestart) {
  engine::EngineHome home;
  home.StopMainQueue();  // the task stays queued and reaches nothing
  core::Schedule slow = Disabled("slow", "setSpeedLimit", 60);
  slow.speed_limit = 100000;
  ASSERT_TRUE(home.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.automation.schedules = core::List<core::Schedule>{Disabled("pause", "pauseAll", 30), slow};
    return {};
  }));
  StoreKV kv(home.store.get());
  auto options = [&](engine::Engine& m) {
    return Options{.manager = &m,
                   .holds = &m.Holds(),
                   .settings = home.settings.get(),
                   .store = &kv,
                   .paths = home.paths,
                   .logger = home.logger,
                   .clock = &home.clock,
                   .location = platform::Zone::Named("Europe/Paris").value()};
  };
  const core::Time t0 = home.clock.Now();

  core::TaskID id;
  {
    auto bw = bandwidth::NewManager();
    auto e = home.NewEngine({.bandwidth = bw});
    ASSERT_TRUE(e->Start(engine::Bg()));
    auto task =
        e->Tasks().AddTask(engine::Bg(), core::AddRequest{.url = "http://127.0.0.1:1/file.bin"});
    ASSERT_TRUE(task) << task.error().Message();
    id = task->id;
    auto svc = Service::New(options(*e)).value();
    ASSERT_TRUE(svc->Start(engine::Bg()));
    ASSERT_TRUE(svc->RunSchedule(engine::Bg(), "pause"));
    EXPECT_EQ(e->Tasks().GetTask(id)->status, core::Status::kPaused);
    ASSERT_TRUE(svc->RunSchedule(engine::Bg(), "slow"));
    EXPECT_EQ(bw->EffectiveLimit(), 100000);
    ASSERT_TRUE(svc->Close());
    ASSERT_TRUE(e->Close());
  }

  auto bw = bandwidth::NewManager();
  auto e = home.NewEngine({.bandwidth = bw});
  ASSERT_TRUE(e->Start(engine::Bg()));
  auto svc = Service::New(options(*e)).value();
  ASSERT_TRUE(svc->Start(engine::Bg()));
  // Restored before any pass.
  EXPECT_EQ(bw->EffectiveLimit(), 100000);
  for (const core::Schedule& s : svc->Schedules()) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(s.last_run, t0);
  }
  EXPECT_EQ(e->Tasks().GetTask(id)->status, core::Status::kPaused);

  home.clock.Advance(minutes(30));
  ASSERT_TRUE(WaitUntil([&] { return e->Tasks().GetTask(id)->status != core::Status::kPaused; }))
      << home.writer->Contents();
  EXPECT_EQ(e->Tasks().GetTask(id)->status, core::Status::kQueued);
  EXPECT_EQ(bw->EffectiveLimit(), 100000);

  home.clock.Advance(minutes(30));
  ASSERT_TRUE(WaitUntil([&] { return bw->EffectiveLimit() == 0; })) << home.writer->Contents();
  EXPECT_TRUE(WaitUntil([&] { return !kv.GetKV(engine::Bg(), kKeySpeed).value().has_value(); }));
}

// The engine keeps neither holds nor speed overrides across a restart: the quota's override and the
// off-peak hold are set again by the new service before its first pass.
TEST(AutomationWithEngine, TheQuotaOverrideAndTheOffPeakHoldComeBackBeforeTheFirstPass) {
  engine::EngineHome home;
  home.StopMainQueue();
  ASSERT_TRUE(home.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.automation.quotas = {.daily_limit_bytes = 1000, .action = "limit", .limit_speed = 512000};
    s.automation.off_peak.enabled = true;
    s.automation.off_peak.start = "00:00";
    s.automation.off_peak.end = "00:01";
    return {};
  }));
  StoreKV kv(home.store.get());
  auto options = [&](engine::Engine& m) {
    return Options{.manager = &m,
                   .holds = &m.Holds(),
                   .settings = home.settings.get(),
                   .store = &kv,
                   .paths = home.paths,
                   .logger = home.logger,
                   .clock = &home.clock,
                   .location = platform::Zone::UTC()};
  };
  // Outside the one-minute window whatever the start time.
  home.clock.Set(core::ParseRFC3339("2026-06-10T12:00:00Z").value());
  core::TaskID id;
  {
    auto bw = bandwidth::NewManager();
    auto e = home.NewEngine({.bandwidth = bw});
    ASSERT_TRUE(e->Start(engine::Bg()));
    // Stopped, so the task waits instead of failing on the closed port before the hold is set.
    ASSERT_TRUE(e->Queues().StopQueue("scheduled"));
    auto task = e->Tasks().AddTask(
        engine::Bg(), core::AddRequest{.url = "http://127.0.0.1:1/a.bin", .queue_id = "scheduled"});
    ASSERT_TRUE(task) << task.error().Message();
    id = task->id;
    engine::EngineTesting::AddDown(*e, 2000, "", "127.0.0.1", home.clock.Now());
    auto svc = Service::New(options(*e)).value();
    ASSERT_TRUE(svc->Start(engine::Bg()));
    ASSERT_TRUE(WaitUntil([&] {
      home.clock.Advance(std::chrono::seconds(1));
      return bw->EffectiveLimit() == 512000;
    })) << home.writer->Contents();
    ASSERT_TRUE(WaitUntil([&] {
      return engine::EngineTesting::EffectiveHold(*e, e->Tasks().GetTask(id).value()) ==
             core::WaitReason::kSchedule;
    }));
    ASSERT_TRUE(svc->Close());
    ASSERT_TRUE(e->Close());
  }
  auto bw = bandwidth::NewManager();
  auto e = home.NewEngine({.bandwidth = bw});
  ASSERT_TRUE(e->Start(engine::Bg()));
  EXPECT_EQ(engine::EngineTesting::EffectiveHold(*e, e->Tasks().GetTask(id).value()),
            core::WaitReason::kNone);
  auto svc = Service::New(options(*e)).value();
  ASSERT_TRUE(svc->Start(engine::Bg()));
  EXPECT_EQ(bw->EffectiveLimit(), 512000);
  EXPECT_EQ(engine::EngineTesting::EffectiveHold(*e, e->Tasks().GetTask(id).value()),
            core::WaitReason::kSchedule);
}

}  // namespace
}  // namespace dovrik::automation
