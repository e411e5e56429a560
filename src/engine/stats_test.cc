/*
 * Drives the statistics through an engine with a settable clock and a real store, checking both
 * the counters kept in memory and the rows that reach the store. Bytes and samples go in through
 * the EngineTesting helpers, and the results are read back from computed statistics, the store's
 * history or published events. The date tests set the clock as well as the time passed with the
 * bytes, since counting uses the one and the totals are compared with the other. The task counts
 * combine stored rows with live entries, and a task present in both must count once.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "engine/run_testing.h"
#include "engine/stats.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;

// Local midnight that begins the day holding t.
core::Time LocalMidnight(core::Time t) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  localtime_r(&secs, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // A negative value lets mktime work out whether daylight saving applies at midnight; the flag of
  // t itself could be wrong on a day when the clocks change.
  local.tm_isdst = -1;
  return core::Time(std::chrono::seconds(mktime(&local)));
}

TEST(Stats, DaysRollOverAtLocalMidnight) {
  EngineHome home;
  auto e = home.NewEngine();
  // Dates the store's history covers: yesterday's last second and today's first.
  core::Time midnight = LocalMidnight(std::chrono::system_clock::now());
  // One second on each side of midnight is enough to give two different local dates.
  core::Time before = midnight - std::chrono::seconds(1);
  core::Time after = midnight + std::chrono::seconds(1);
  home.clock.Set(before);
  T::AddDown(*e, 100, "video", "a.example", before);
  EXPECT_EQ(T::ComputeStats(*e).downloaded_today, 100);
  home.clock.Set(after);
  EXPECT_EQ(T::ComputeStats(*e).downloaded_today, 0);  // the date moved on before any byte
  T::AddDown(*e, 50, "video", "a.example", after);
  // Today holds only the 50 bytes after midnight, while the total runs across the change of date:
  // 100 + 50 = 150.
  auto s = T::ComputeStats(*e);
  EXPECT_EQ(s.downloaded_today, 50);
  EXPECT_EQ(s.downloaded_total, 150);

  ASSERT_TRUE(T::FlushDays(*e));
  auto days = home.store->Stats().History(core::Context::Background(), 2);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 2u);
  // The history lists the older day first, and each amount stays under the date it was counted on,
  // although both are written by the same flush.
  EXPECT_EQ((*days)[0].date, LocalDate(before));
  EXPECT_EQ((*days)[0].downloaded, 100);
  EXPECT_EQ((*days)[1].date, LocalDate(after));
  EXPECT_EQ((*days)[1].downloaded, 50);
}

TEST(Stats, BaselineForAnotherDayOnlyRaisesTheTotal) {
  EngineHome home;
  auto e = home.NewEngine();
  ASSERT_TRUE(T::Recover(*e));  // today from the (empty) store
  // Recovering from an empty store sets today's date with zero counters, so the 10 bytes added
  // next are the whole of both today's counter and the total.
  auto [today, down, up, total] = T::Baseline(*e);
  EXPECT_EQ(today, LocalDate(home.clock.Now()));
  T::AddDown(*e, 10, "", "", home.clock.Now());
  auto s = T::ComputeStats(*e);
  EXPECT_EQ(s.downloaded_today, 10);
  EXPECT_EQ(s.downloaded_total, 10);
}

TEST(Stats, PendingKeysAreBoundedAndFailedWritesKept) {
  EngineHome home;
  auto e = home.NewEngine();
  core::Time now = home.clock.Now();
  // Each host makes a key of its own, which fills the pending map exactly to its bound.
  for (int i = 0; i < 4096; ++i) T::AddDown(*e, 1, "c", "host" + std::to_string(i), now);
  EXPECT_EQ(T::PendingDayKeys(*e), 4096u);
  T::AddDown(*e, 7, "c", "one-more", now);
  T::AddDown(*e, 7, "c", "and-another", now);
  // The two extra hosts fold into one date-only key: 4096 + 1, not 4096 + 2.
  EXPECT_EQ(T::PendingDayKeys(*e), 4097u);  // both under the date alone

  // With the store closed every write fails, so the flush tries to put all 4097 keys back. The
  // date-only key sorts first and returns first; the last one in key order finds the map full and
  // is dropped.
  ASSERT_TRUE(home.store->Close());
  EXPECT_FALSE(T::FlushDays(*e));
  EXPECT_EQ(T::PendingDayKeys(*e), 4096u);  // merged back up to the bound
}

TEST(Stats, CountsLiveAndStoredTasks) {
  EngineHome home;
  home.OpenStore();
  auto bg = core::Context::Background();
  for (int i = 0; i < 12; ++i) {
    core::Task t;
    t.id = "done" + std::to_string(i);
    t.url = "http://127.0.0.1/x";
    t.queue_id = "main";
    // Indexes 0 to 9 become completed and 10 and 11 failed, which gives the 10, 2 and 12 expected
    // below.
    t.status = i < 10 ? Status::kCompleted : Status::kFailed;
    ASSERT_TRUE(home.store->Tasks().SaveTask(bg, t));
  }
  auto e = home.NewEngine();
  auto s = T::ComputeStats(*e);
  EXPECT_EQ(s.completed, 10);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.total, 12);

  // A stored completed task that was restarted counts once, by its live status.
  auto bgt = home.store->Tasks().GetTask(bg, "done0");
  ASSERT_TRUE(bgt);
  auto restarted = T::AddLive(*e, *bgt);
  T::Change(*e, *restarted, [](core::Task& t) { t.status = Status::kQueued; });
  core::Task sched;
  sched.id = "sched";
  sched.status = Status::kScheduled;
  T::AddLive(*e, sched);
  core::Task proc;
  proc.id = "proc";
  proc.status = Status::kProcessing;
  T::AddLive(*e, proc);
  // Stored counts are read again only when this flag is set, and that reading is what takes done0
  // out of the stored completed tasks.
  T::MarkTermDirty(*e);
  s = T::ComputeStats(*e);
  EXPECT_EQ(s.completed, 9);
  EXPECT_EQ(s.failed, 2);
  // Nine completed and two failed tasks from the store, plus the live done0, sched and proc: 9 + 2
  // + 3 = 14.
  EXPECT_EQ(s.total, 14);
  EXPECT_EQ(s.queued, 1);
  EXPECT_EQ(s.waiting, 1);
  EXPECT_EQ(s.active, 1);
}

TEST(Stats, HistoryKeepsFiveMinutesOldestFirst) {
  RunRig rig(Finished);
  // One more than the ring holds, so the sample with t 0 is overwritten and 1 becomes the oldest.
  for (int i = 0; i < 301; ++i)
    T::PushSample(*rig.e, core::SpeedSample{.t = i, .down = i, .up = 0});
  auto s = rig.e->Status().Stats();
  ASSERT_EQ(s.history.size(), 300u);
  EXPECT_EQ(s.history.front().t, 1);
  EXPECT_EQ(s.history.back().t, 300);

  // The loop publishes the picture every second, without history.
  rig.Drain();
  core::EventPtr stats;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (auto& ev : rig.Drain()) {
      if (ev->type == core::kEventStats) stats = ev;
    }
    // The loop may not have read the clock yet: keep moving it until a tick comes.
    if (!stats) rig.home.clock.Advance(std::chrono::seconds(1));
    return stats != nullptr;
  }));
  EXPECT_TRUE(stats->stats->history.empty());
  EXPECT_TRUE(stats->stats->online);
}

TEST(Stats, HistoryWritesPendingCountersFirst) {
  RunRig rig(Finished);
  rig.home.clock.Set(std::chrono::system_clock::now());  // a day the store's history covers
  auto entry = rig.Add(core::Task{.id = "t", .category = "video"});
  T::Pass(*rig.e);
  ASSERT_TRUE(rig.Settled(entry, Status::kCompleted));
  // Nothing is flushed by hand here: the completed task can show up because History writes the
  // pending counters before it reads.
  auto days = rig.e->Status().History(1);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 1u);
  EXPECT_EQ(days->back().completed, 1);
}

}  // namespace
}  // namespace dovrik::engine
