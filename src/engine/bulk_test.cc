#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "engine/run_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::BulkAction;
using core::Status;

// A started engine whose queue main is stopped, so that started tasks only get queued; a task
// started past the queue runs until it is stopped instead of reaching for a real server.
struct BulkRig {
  EngineHome home;
  std::unique_ptr<Engine> e;
  BulkRig() {
    home.StopMainQueue();
    e = home.NewEngine({.http = std::make_shared<ScriptedDownloader>(UntilStopped)});
    EXPECT_TRUE(e->Start(Bg()));
  }
  ~BulkRig() { (void)e->Close(); }

  core::Task Add(const std::string& name, std::vector<std::string> tags = {}) {
    core::AddRequest r;
    r.url = "http://127.0.0.1:9/" + name;
    r.start = false;
    r.tags = std::move(tags);
    auto t = e->Tasks().AddTask(Bg(), r);
    EXPECT_TRUE(t) << core::ErrorText(t);
    return t ? *t : core::Task{};
  }
  core::Task Get(const core::TaskID& id) {
    auto t = e->Tasks().GetTask(id);
    EXPECT_TRUE(t) << core::ErrorText(t);
    return t ? *t : core::Task{};
  }
};

core::BulkActionRequest BulkOf(BulkAction action, std::vector<core::TaskID> ids,
                               core::StringMap params = {}) {
  core::BulkActionRequest r;
  r.action = action;
  r.ids = std::move(ids);
  r.params = std::move(params);
  return r;
}

TEST(Bulk, RefusedActionsAndParametersRunNothing) {
  BulkRig rig;
  auto t = rig.Add("one");
  struct Row {
    const char* name;
    core::BulkActionRequest req;
    std::pair<std::string, std::string> want;
  } rows[] = {
      {"no action", BulkOf(BulkAction::kNone, {t.id}), {"action", "unknown action \"\""}},
      {"bad boolean",
       BulkOf(BulkAction::kRemove, {t.id}, {{"deleteFiles", "yes"}}),
       {"params.deleteFiles", "must be true or false"}},
      {"bad trash",
       BulkOf(BulkAction::kRemove, {t.id}, {{"trash", "on"}}),
       {"params.trash", "must be true or false"}},
      {"priority 4",
       BulkOf(BulkAction::kSetPriority, {t.id}, {{"priority", "4"}}),
       {"params.priority", "must be between 0 and 3"}},
      {"priority -1",
       BulkOf(BulkAction::kSetPriority, {t.id}, {{"priority", "-1"}}),
       {"params.priority", "must be between 0 and 3"}},
      {"priority word",
       BulkOf(BulkAction::kSetPriority, {t.id}, {{"priority", "high"}}),
       {"params.priority", "must be between 0 and 3"}},
      {"no queue",
       BulkOf(BulkAction::kMoveToQueue, {t.id}),
       {"params.queueId", "a queue is required"}},
      {"negative limit",
       BulkOf(BulkAction::kSetSpeedLimit, {t.id}, {{"limit", "-1"}}),
       {"params.limit", "must be a non-negative number of bytes per second"}},
      {"no ids", BulkOf(BulkAction::kArchive, {}), {"ids", "ids or a filter is required"}},
      {"too many ids",
       BulkOf(BulkAction::kArchive, std::vector<core::TaskID>(100'001, "x")),
       {"ids", "at most 100000 tasks per bulk action"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = rig.e->Tasks().Bulk(Bg(), row.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(FieldAndMessage(r.error()), row.want);
  }
  EXPECT_EQ(rig.Get(t.id).status, Status::kPaused);
  EXPECT_FALSE(rig.Get(t.id).archived);
}

TEST(Bulk, IdsAreHandledOnceInOrderAndPatchActionsApply) {
  BulkRig rig;
  auto a = rig.Add("a");
  auto b = rig.Add("b");
  auto req = BulkOf(BulkAction::kArchive, {b.id, a.id, b.id});
  req.filter = core::TaskFilter{};
  req.filter->ids = {"ignored"};
  auto r = rig.e->Tasks().Bulk(Bg(), req);
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(r->affected, 2);
  EXPECT_TRUE(r->failed.empty());
  EXPECT_TRUE(rig.Get(a.id).archived);
  auto undo = rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kArchive, {a.id}, {{"value", "false"}}));
  ASSERT_TRUE(undo);
  EXPECT_FALSE(rig.Get(a.id).archived);

  auto prio =
      rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kSetPriority, {a.id}, {{"priority", "3"}}));
  ASSERT_TRUE(prio);
  EXPECT_EQ(rig.Get(a.id).priority, 3);
  auto lost = rig.e->Tasks().Bulk(
      Bg(),
      BulkOf(BulkAction::kMoveToQueue, {a.id, b.id, "missing-task"}, {{"queueId", "nowhere"}}));
  ASSERT_TRUE(lost) << core::ErrorText(lost);
  EXPECT_EQ(lost->affected, 0);
  ASSERT_EQ(lost->failed.size(), 3u);
  EXPECT_EQ(lost->failed[a.id], "queue not found: nowhere");
  EXPECT_EQ(lost->failed["missing-task"], "task not found: missing-task");

  // By filter: the tasks of the query, here every paused one.
  core::BulkActionRequest by_filter;
  by_filter.action = BulkAction::kSetFavorite;
  by_filter.filter = core::TaskFilter{};
  by_filter.filter->statuses = {Status::kPaused};
  auto fav = rig.e->Tasks().Bulk(Bg(), by_filter);
  ASSERT_TRUE(fav) << core::ErrorText(fav);
  EXPECT_EQ(fav->affected, 2);
  EXPECT_TRUE(rig.Get(b.id).favorite);

  auto [ctx, cancel] = core::WithCancel(Bg());
  cancel();
  auto gone =
      rig.e->Tasks().Bulk(ctx, BulkOf(BulkAction::kSetFavorite, {a.id, b.id}, {{"value", "0"}}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->failed,
            (std::map<core::TaskID, std::string>{{a.id, "canceled"}, {b.id, "canceled"}}));
  EXPECT_TRUE(rig.Get(a.id).favorite);
}

// More tasks than one transaction takes: every one is changed, stored (read back by a new
// engine on the same home) and announced once with its new value.
TEST(Bulk, APatchOverManyTasksIsStoredAndAnnouncedForEach) {
  BulkRig rig;
  std::vector<core::TaskID> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(rig.Add("many-" + std::to_string(i)).id);
  auto sub = rig.e->Status().Events().Subscribe(4096);
  auto r = rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kSetPriority, ids, {{"priority", "2"}}));
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(r->affected, 1200);
  EXPECT_TRUE(r->failed.empty());
  std::set<core::TaskID> announced;
  while (announced.size() < ids.size()) {
    auto ev = sub.events->ReceiveFor(Bg(), std::chrono::seconds(30));
    ASSERT_TRUE(ev) << announced.size() << " tasks announced";
    if ((*ev)->type != core::kEventTaskUpdated || !(*ev)->task) continue;
    EXPECT_EQ((*ev)->task->priority, 2) << (*ev)->task_id;
    EXPECT_TRUE(announced.insert((*ev)->task_id).second) << (*ev)->task_id << " twice";
  }
  sub.cancel();
  ASSERT_TRUE(rig.e->Close());
  rig.e = rig.home.NewEngine({.http = std::make_shared<ScriptedDownloader>(UntilStopped)});
  ASSERT_TRUE(rig.e->Start(Bg()));
  for (const auto& id : {ids.front(), ids[500], ids.back()})
    EXPECT_EQ(rig.Get(id).priority, 2) << id;
}

// A patch the action stored is not copied again by the next flush, which would find it stored
// (a bulk action over a long history copied every task twice); one whose write failed is left to
// the flush.
TEST(Bulk, APatchStoredIsLeftOutOfTheFlushAndOneNotStoredIsNot) {
  BulkRig rig;
  const auto bg = Bg();
  auto a = rig.Add("a");
  auto entry = T::Live(*rig.e, a.id);
  ASSERT_NE(entry, nullptr);
  auto r = rig.e->Tasks().Bulk(bg, BulkOf(BulkAction::kSetPriority, {a.id}, {{"priority", "3"}}));
  ASSERT_TRUE(r) << core::ErrorText(r);
  ASSERT_EQ(r->affected, 1);
  EXPECT_EQ(rig.home.store->Tasks().GetTask(bg, a.id)->priority, 3);
  EXPECT_EQ(entry->flushed, entry->ver);

  ASSERT_TRUE(rig.home.store->Close());
  auto lost =
      rig.e->Tasks().Bulk(bg, BulkOf(BulkAction::kSetPriority, {a.id}, {{"priority", "1"}}));
  ASSERT_TRUE(lost) << core::ErrorText(lost);
  EXPECT_EQ(lost->affected, 0);
  EXPECT_EQ(entry->t->priority, 1);
  EXPECT_NE(entry->flushed, entry->ver);
}

TEST(Bulk, StartRefusesTasksAwaitingConfirmationAndPauseGoesAsOne) {
  BulkRig rig;
  auto plain = rig.Add("plain");
  auto confirm = rig.Add("confirm", {"confirm"});
  auto r = rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kStart, {plain.id, confirm.id}));
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(r->affected, 1);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[confirm.id], ErrAwaitingConfirmation().Message());
  EXPECT_EQ(rig.Get(confirm.id).status, Status::kPaused);
  EXPECT_NE(rig.Get(plain.id).status, Status::kPaused);

  auto paused = rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kPause, {plain.id, "missing-task"}));
  ASSERT_TRUE(paused) << core::ErrorText(paused);
  EXPECT_EQ(paused->affected, 1);
  EXPECT_EQ(paused->failed.size(), 1u);
  EXPECT_TRUE(paused->failed.contains("missing-task"));
  EXPECT_EQ(rig.Get(plain.id).status, Status::kPaused);
}

TEST(Bulk, VerifyReportsAMismatchAsTheTasksFailure) {
  BulkRig rig;
  std::string path = rig.home.tmp.Path("v.txt");
  std::ofstream(path) << "hello";
  core::Task t;
  t.id = "verified";
  t.url = "http://127.0.0.1:9/v";
  t.status = Status::kCompleted;
  t.size = 5;
  t.files = {path};
  t.options.checksum = core::Checksum{.algo = "md5", .value = std::string(32, '0')};
  ASSERT_TRUE(rig.home.store->Tasks().SaveTask(Bg(), t));
  auto r = rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kVerify, {t.id}));
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(r->failed[t.id], "verification failed: md5 differs from the expected checksum");
}

TEST(Bulk, ResumeAllAndPauseAllLeaveWhatTheyMust) {
  BulkRig rig;
  auto plain = rig.Add("plain");
  auto confirm = rig.Add("confirm", {"confirm"});
  auto archived = rig.Add("archived");
  auto entry = T::Live(*rig.e, archived.id);
  T::Change(*rig.e, *entry, [](core::Task& t) { t.archived = true; });
  ASSERT_TRUE(rig.e->Tasks().ResumeAll());
  EXPECT_EQ(rig.Get(plain.id).status, Status::kQueued);
  EXPECT_EQ(rig.Get(confirm.id).status, Status::kPaused);
  EXPECT_EQ(rig.Get(archived.id).status, Status::kPaused);

  core::Task fin;
  fin.id = "finalizing";
  fin.url = "http://127.0.0.1:9/fin";
  fin.status = Status::kProcessing;
  auto en_fin = T::AddLive(*rig.e, fin);
  auto run = T::Launch(*rig.e, en_fin, [](std::shared_ptr<RunCtl> run) { run->fctx.Wait(); });
  T::WithLock(*rig.e, [&] { run->processing = true; });
  ASSERT_TRUE(rig.e->Tasks().PauseAll());
  EXPECT_EQ(rig.Get(plain.id).status, Status::kPaused);
  T::WithLock(*rig.e, [&] { EXPECT_EQ(run->reason, StopReason::kNone); });
  T::WithLock(*rig.e, [&] { run->Stop(StopReason::kRestart); });
  EXPECT_TRUE(run->done->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  ASSERT_TRUE(rig.e->Close());
  EXPECT_TRUE(core::Is(rig.e->Tasks().PauseAll().error(), core::ErrClosed));
  EXPECT_TRUE(core::Is(rig.e->Tasks().Bulk(Bg(), BulkOf(BulkAction::kPause, {"x"})).error(),
                       core::ErrClosed));
}

}  // namespace
}  // namespace dovrik::engine
