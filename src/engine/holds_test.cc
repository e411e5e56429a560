/*
 * Exercises the holds set through Holds(), first as the reason EffectiveHold reports for a task,
 * then as what a pass does to a run under way. Engine-wide holds and a queue's own hold are set
 * and cleared in an order that shows which one answers. Tasks are plain values until the last
 * test, which makes its task live and launches a run for it. Log counts tell a real change from a
 * repeated call.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::WaitReason;

core::Task InQueue(std::string id, std::string queue, core::Status status = core::Status::kActive) {
  core::Task t;
  t.id = std::move(id);
  t.url = "http://127.0.0.1/a";
  t.queue_id = std::move(queue);
  t.status = status;
  return t;
}

TEST(Holds, RefusalsChangeNothing) {
  EngineHome home;
  auto e = home.NewEngine();
  auto r = e->Holds().SetHold(WaitReason::kRetry, true);
  ASSERT_FALSE(r);
  auto v = core::As<core::ValidationError>(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->field, "reason");
  EXPECT_EQ(v->message, "a hold reason is quota or schedule");

  // The reason is valid here, so only the blank queue name can be refused: two spaces count as no
  // name.
  auto q = e->Holds().SetQueueHold("  ", WaitReason::kQuota, true);
  ASSERT_FALSE(q);
  EXPECT_EQ(core::As<core::ValidationError>(q.error())->field, "queueId");
  EXPECT_EQ(core::As<core::ValidationError>(q.error())->message, "a queue is required");
  auto q2 = e->Holds().SetQueueHold("A", WaitReason::kNetwork, true);
  EXPECT_EQ(core::As<core::ValidationError>(q2.error())->field, "reason");
  // A task in A would show an engine-wide hold as well as A's own, so kNone proves that the
  // refused calls left neither behind.
  EXPECT_EQ(T::EffectiveHold(*e, InQueue("t", "A")), WaitReason::kNone);
}

TEST(Holds, EngineHoldsWinOverQueueHolds) {
  EngineHome home;
  auto e = home.NewEngine();
  core::Task t = InQueue("t", "A", core::Status::kWaiting);
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kSchedule, true));
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kQuota, true));
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kQuota);
  // Both engine holds are now on, and quota still answers although schedule was set later.
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kSchedule, true));
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kQuota);
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kQuota, false));
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kSchedule);
  // Until here the engine and queue A both held for schedule, so only this step shows that the
  // queue's hold outlives the engine's.
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kSchedule, false));
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kSchedule);  // the queue's own
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kSchedule, false));
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kNone);
  EXPECT_EQ(T::EffectiveHold(*e, InQueue("u", "B")), WaitReason::kNone);

  // A quota hold replaces the queue's schedule hold; clearing schedule then leaves it.
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kSchedule, true));
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kQuota, true));
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kSchedule, false));
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kQuota);
  // Starting the queue by hand releases whatever automation set.
  T::ReleaseQueueHold(*e, "A");
  EXPECT_EQ(T::EffectiveHold(*e, t), WaitReason::kNone);
  EXPECT_EQ(home.LogCount("queue hold released: the queue was started"), 1u);
}

TEST(Holds, SettingTheSameHoldTwiceLogsOnce) {
  EngineHome home;
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kQuota, true));
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kQuota, true));
  ASSERT_TRUE(e->Holds().SetHold(WaitReason::kSchedule, false));  // absent: nothing
  // The escaped quotes tie the match to the whole message; a line with "queue hold changed" would
  // not count here.
  EXPECT_EQ(home.LogCount("\"hold changed\""), 1u);
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kQuota, true));
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kQuota, true));
  ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kSchedule, false));  // not what A holds
  EXPECT_EQ(home.LogCount("queue hold changed"), 1u);
}

TEST(Holds, RunsAreStoppedUnlessForcedOrFinalizing) {
  struct Row {
    const char* name;
    bool forced, processing;
    core::Status status;
    StopReason want;
  } rows[] = {
      {"plain run", false, false, core::Status::kActive, StopReason::kHold},
      {"started explicitly", true, false, core::Status::kActive, StopReason::kNone},
      {"placing its files", false, true, core::Status::kActive, StopReason::kNone},
      {"seeding", false, false, core::Status::kSeeding, StopReason::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHome home;
    auto e = home.NewEngine();
    auto entry = T::AddLive(*e, InQueue("t", "A", row.status));
    auto release = std::make_shared<DoneSignal>();
    // The body ignores its RunCtl and blocks until release is closed, so the run is still there to
    // inspect after the pass, even when its context is done.
    auto run = T::Launch(*e, entry, [release](std::shared_ptr<RunCtl>) {
      release->WaitUntil(std::chrono::steady_clock::time_point::max());
    });
    // A run's fields are guarded by the live lock, and they must be set before the pass that reads
    // them.
    T::WithLock(*e, [&] {
      run->forced = row.forced;
      run->processing = row.processing;
    });
    ASSERT_TRUE(e->Holds().SetQueueHold("A", WaitReason::kSchedule, true));
    T::Pass(*e);
    T::WithLock(*e, [&] {
      EXPECT_EQ(run->reason, row.want);
      EXPECT_EQ(run->hold_reason,
                row.want == StopReason::kHold ? WaitReason::kSchedule : WaitReason::kNone);
      EXPECT_EQ(run->ctx.IsDone(), row.want == StopReason::kHold);
    });
    release->Close();
  }
}

}  // namespace
}  // namespace dovrik::engine
