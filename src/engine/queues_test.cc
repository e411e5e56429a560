/*
 * Runs queue, group and hold operations against an engine with its store, and compares the answers
 * with published events, stored rows and live tasks. QueueRig starts an engine on a home whose
 * main queue is stopped, and its helpers add tasks and read counts back through the listing.
 * EngineTesting reaches past the public calls to change live tasks, launch idle runs and read the
 * effective hold. Tests that watch events subscribe before the change under test, so the drained
 * events belong to that change.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "bandwidth/manager.h"
#include "core/errors.h"
#include "core/json.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;

// A started engine whose queue main is stopped, so that added tasks stay as added.
struct QueueRig {
  // Members are destroyed in reverse order, so the engine goes before the bandwidth manager and
  // the home it was built on.
  EngineHome home;
  std::shared_ptr<bandwidth::Manager> bw = bandwidth::NewManager();
  std::unique_ptr<Engine> e;
  QueueRig() {
    home.StopMainQueue();
    e = home.NewEngine({.bandwidth = bw});
    EXPECT_TRUE(e->Start(Bg()));
  }
  // Close may already have been called by the test, so its result is dropped.
  ~QueueRig() { (void)e->Close(); }

  core::Task Add(const std::string& url, const std::string& queue = "") {
    core::AddRequest r;
    r.url = url;
    r.queue_id = queue;
    r.start = false;
    auto t = e->Tasks().AddTask(Bg(), r);
    EXPECT_TRUE(t) << core::ErrorText(t);
    // The ASSERT macros of gtest need a void function, so a failed add is reported and an empty
    // task returned.
    return t ? *t : core::Task{};
  }
  // An absent queue is reported as a failure, since the empty map returned for it would otherwise
  // look like a queue without tasks.
  std::map<Status, int64_t> Counts(const std::string& id) {
    auto all = e->Queues().ListQueues();
    EXPECT_TRUE(all) << core::ErrorText(all);
    for (const auto& q : *all) {
      if (q.id == id) return q.counts;
    }
    ADD_FAILURE() << "no queue " << id;
    return {};
  }
};

core::Queue NamedQueue(std::string id, std::string name = "Q") {
  core::Queue q;
  q.id = std::move(id);
  q.name = std::move(name);
  return q;
}

// Each row spoils or stretches one member of an otherwise valid queue. Limits are tried on both
// sides, such as max_active 64 accepted and 65 refused, or a name of 128 bytes against 129.
TEST(Queues, CreateChecksEveryMember) {
  QueueRig rig;
  struct Row {
    const char* name;
    std::function<void(core::Queue&)> set;
    std::string field;  // empty: accepted
    std::string message;
  } rows[] = {
      {"id too long", [](auto& q) { q.id = std::string(65, 'a'); }, "id",
       "letters, digits, '-', '_' and '.' only (at most 64)"},
      {"id with space", [](auto& q) { q.id = "a b"; }, "id",
       "letters, digits, '-', '_' and '.' only (at most 64)"},
      {"id with slash", [](auto& q) { q.id = "a/b"; }, "id",
       "letters, digits, '-', '_' and '.' only (at most 64)"},
      {"id of 64", [](auto& q) { q.id = std::string(64, 'b'); }, "", ""},
      {"max active -1", [](auto& q) { q.max_active = -1; }, "maxActive",
       "must be between 0 and 64"},
      {"max active 65", [](auto& q) { q.max_active = 65; }, "maxActive",
       "must be between 0 and 64"},
      {"max active 64", [](auto& q) { q.max_active = 64; }, "", ""},
      {"max active 0", [](auto& q) { q.max_active = 0; }, "", ""},
      {"priority 4", [](auto& q) { q.priority = 4; }, "priority", "must be between 0 and 3"},
      {"priority -1", [](auto& q) { q.priority = -1; }, "priority", "must be between 0 and 3"},
      {"negative limit", [](auto& q) { q.speed_limit = -1; }, "speedLimit", "must not be negative"},
      {"name 128 bytes", [](auto& q) { q.name = std::string(128, 'n'); }, "", ""},
      {"name 129 bytes", [](auto& q) { q.name = std::string(129, 'n'); }, "name",
       "longer than 128 bytes"},
      {"blank name", [](auto& q) { q.name = "   "; }, "name", "a queue name is required"},
      {"control in name", [](auto& q) { q.name = "a\x01"; }, "name",
       "control characters are not allowed"},
      {"capital after complete", [](auto& q) { q.after_complete = "Shutdown"; }, "afterComplete",
       "must be notify, shutdown, sleep, hibernate, quit or empty"},
      {"after complete quit", [](auto& q) { q.after_complete = "quit"; }, "", ""},
      {"relative dir", [](auto& q) { q.dir = "downloads/x"; }, "dir", "must be an absolute path"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Distinct ids q0, q1 and so on keep a row from failing as a duplicate of an earlier accepted
    // one; rows about the id overwrite it.
    core::Queue q = NamedQueue("q" + std::to_string(n++));
    row.set(q);
    auto made = rig.e->Queues().CreateQueue(q);
    // Accepted rows end here; the others must match in both field and message, so an error raised
    // for another reason does not pass.
    if (row.field.empty()) {
      EXPECT_TRUE(made) << core::ErrorText(made);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(FieldAndMessage(made.error()), std::make_pair(row.field, row.message));
  }
}

TEST(Queues, CreateSettlesIdNameFolderAndRefusesAUsedId) {
  QueueRig rig;
  auto sub = rig.e->Status().Events().Subscribe(64);
  // A blank id asks for a generated one, 20 characters long, and the unset creation time is filled
  // from the engine's clock.
  core::Queue q = NamedQueue("  ", "  Nightly  ");
  q.dir = "   ";
  q.created_at = core::Time{};
  auto made = rig.e->Queues().CreateQueue(q);
  ASSERT_TRUE(made) << core::ErrorText(made);
  EXPECT_EQ(made->id.size(), 20u);
  EXPECT_EQ(made->name, "Nightly");
  EXPECT_EQ(made->dir, "");
  EXPECT_EQ(made->created_at, rig.home.clock.Now());
  EXPECT_TRUE(made->counts.empty());
  auto evs = DrainEvents(sub, "queue.");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->type, core::kEventQueueUpdated);
  EXPECT_EQ((*evs[0]->data)["id"], made->id);

  core::Queue with_dir = NamedQueue("dirs");
  // Outer spaces go, and the double slash and the single-dot step collapse, leaving /srv/files/x.
  with_dir.dir = " /srv//files/./x ";
  auto cleaned = rig.e->Queues().CreateQueue(with_dir);
  ASSERT_TRUE(cleaned) << core::ErrorText(cleaned);
  EXPECT_EQ(cleaned->dir, "/srv/files/x");

  // Reuses the generated id with another name: the refusal must leave the first record, still
  // called Nightly, in the store.
  core::Queue again = NamedQueue(made->id, "Other");
  auto refused = rig.e->Queues().CreateQueue(again);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrConflict));
  EXPECT_EQ(refused.error().Message(), "conflict: queue " + made->id + " already exists");
  auto stored = rig.home.store->Queues().GetQueue(Bg(), made->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Nightly");
  sub.cancel();
}

// A right-to-left override in a name reverses what a list shows after it ("Mo\u202Eeivm.exe"
// reads as "Moexe.mvie"): names keep only what a file name keeps.
TEST(Queues, NamesOfQueuesGroupsTagsAndCategoriesDropInvisibleCharacters) {
  QueueRig rig;
  const std::string reversing = "Mo\u202Evie\u2066s\u200B\uFEFF";
  auto queue = rig.e->Queues().CreateQueue(NamedQueue("", reversing));
  ASSERT_TRUE(queue) << core::ErrorText(queue);
  EXPECT_EQ(queue->name, "Movies");
  core::Group g;
  // The spaces sit inside the invisible marks, so trimming has to come after their removal; the
  // other way round, spaces would remain around Films.
  g.name = "\u202B Films \u2069";
  auto group = rig.e->Queues().CreateGroup(g);
  ASSERT_TRUE(group) << core::ErrorText(group);
  EXPECT_EQ(group->name, "Films");
  EXPECT_FALSE(rig.e->Queues().CreateQueue(NamedQueue("", "\u202E\u202C")))
      << "a name of invisible characters only is no name";

  core::AddRequest r{.url = "http://127.0.0.1:1/a.bin", .start = false};
  r.category = "Vi\u202Edeo";
  // The second tag is a lone direction mark: it comes out empty and is dropped instead of kept as
  // a blank tag.
  r.tags = {"wo\u200Erk", "\u2067"};
  auto task = rig.e->Tasks().AddTask(Bg(), r);
  ASSERT_TRUE(task) << core::ErrorText(task);
  EXPECT_EQ(task->category, "Video");
  EXPECT_EQ(task->tags, std::vector<std::string>{"work"});
  // Patches must clean like adds, or an update could bring back what the add removes.
  core::TaskPatch patch;
  patch.category = "Mu\u061Csic";
  patch.tags = std::vector<std::string>{"\u202Dnew"};
  auto changed = rig.e->Tasks().UpdateTask(Bg(), task->id, patch);
  ASSERT_TRUE(changed) << core::ErrorText(changed);
  EXPECT_EQ(changed->category, "Music");
  EXPECT_EQ(changed->tags, std::vector<std::string>{"new"});
}

// Live changes must show in counts at once. Task a is completed and b moves to main as queued, so
// side goes from two paused to one completed, and main gains one queued beside its paused task.
TEST(Queues, CountsFollowLiveStatusesBeforeTheyAreStored) {
  QueueRig rig;
  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("side")));
  auto a = rig.Add("http://127.0.0.1:9/a", "side");
  auto b = rig.Add("http://127.0.0.1:9/b", "side");
  rig.Add("http://127.0.0.1:9/c");
  EXPECT_EQ(rig.Counts("side"), (std::map<Status, int64_t>{{Status::kPaused, 2}}));
  EXPECT_EQ(rig.Counts("main"), (std::map<Status, int64_t>{{Status::kPaused, 1}}));

  // Changed in memory only: the store still says paused.
  auto entry = T::Live(*rig.e, a.id);
  ASSERT_NE(entry, nullptr);
  T::Change(*rig.e, *entry, [](core::Task& t) { t.status = Status::kCompleted; });
  auto enb = T::Live(*rig.e, b.id);
  T::Change(*rig.e, *enb, [](core::Task& t) {
    t.status = Status::kQueued;
    t.queue_id = "main";
  });
  EXPECT_EQ(rig.Counts("side"), (std::map<Status, int64_t>{{Status::kCompleted, 1}}));
  EXPECT_EQ(rig.Counts("main"),
            (std::map<Status, int64_t>{{Status::kPaused, 1}, {Status::kQueued, 1}}));
  // Once stored, the same.
  ASSERT_TRUE(T::Flush(*rig.e));
  EXPECT_EQ(rig.Counts("side"), (std::map<Status, int64_t>{{Status::kCompleted, 1}}));
  EXPECT_EQ(rig.Counts("main"),
            (std::map<Status, int64_t>{{Status::kPaused, 1}, {Status::kQueued, 1}}));
}

TEST(Queues, DeletingMovesStoredAndLiveTasksToMain) {
  QueueRig rig;
  auto main_refused = rig.e->Queues().DeleteQueue("main");
  ASSERT_FALSE(main_refused);
  EXPECT_TRUE(core::Is(main_refused.error(), core::ErrConflict));
  EXPECT_EQ(main_refused.error().Message(), "conflict: the default queue cannot be deleted");
  auto unknown = rig.e->Queues().DeleteQueue("nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrQueueNotFound));

  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("old")));
  auto live = rig.Add("http://127.0.0.1:9/live", "old");
  // One only stored: completed tasks leave memory once written.
  core::Task done;
  done.id = "stored-only";
  done.url = "http://127.0.0.1:9/done";
  done.queue_id = "old";
  done.status = Status::kCompleted;
  // Saved past the engine, so this task exists only as a row and reaches the counts through the
  // store.
  ASSERT_TRUE(rig.home.store->Tasks().SaveTask(Bg(), done));
  EXPECT_EQ(rig.Counts("old"),
            (std::map<Status, int64_t>{{Status::kPaused, 1}, {Status::kCompleted, 1}}));

  auto sub = rig.e->Status().Events().Subscribe(64);
  ASSERT_TRUE(rig.e->Queues().DeleteQueue("old"));
  std::vector<std::string> types;
  for (const auto& ev : DrainEvents(sub, "")) {
    // Statistics events are left out, so the expected list holds just what the deletion itself
    // publishes.
    if (ev->type == core::kEventStats) continue;
    types.push_back(std::string(ev->type));
    if (ev->type == core::kEventTaskUpdated) {
      EXPECT_EQ(ev->task_id, live.id);
      EXPECT_EQ(ev->task->queue_id, "main");
    }
    if (ev->type == core::kEventQueueRemoved) {
      EXPECT_EQ((*ev->data)["id"], "old");
    }
  }
  // The live task is announced in its new queue before the old queue is removed, so a listener
  // does not see a task in a queue already gone. The row that is only stored brings no event.
  EXPECT_EQ(types, (std::vector<std::string>{"task.updated", "queue.removed"}));
  EXPECT_EQ(rig.e->Tasks().GetTask(live.id)->queue_id, "main");
  EXPECT_EQ(rig.home.store->Tasks().GetTask(Bg(), "stored-only")->queue_id, "main");
  EXPECT_EQ(rig.Counts("main"),
            (std::map<Status, int64_t>{{Status::kPaused, 1}, {Status::kCompleted, 1}}));
  auto all = rig.e->Queues().ListQueues();
  ASSERT_TRUE(all);
  for (const auto& q : *all) EXPECT_NE(q.id, "old");
  sub.cancel();
}

TEST(Queues, RecordsAreTheListedQueuesWithoutCounts) {
  QueueRig rig;
  // Same order: the names decide, without regard to case, then the ids.
  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("zeta", "alpha")));
  // This name and the next tie when case is ignored, so the ids beta and gamma decide; alpha comes
  // before both by name, though its id is zeta.
  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("beta", "Beta")));
  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("gamma", "beta")));
  // One shared order value leaves the three to be sorted by name and id alone.
  for (const char* id : {"zeta", "beta", "gamma"}) {
    ASSERT_TRUE(
        rig.e->Queues().UpdateQueue(id, core::QueuePatch{.after_complete = "notify", .order = 7}));
  }
  rig.Add("http://127.0.0.1:9/a", "beta");
  auto listed = rig.e->Queues().ListQueues();
  auto records = rig.e->Queues().QueueRecords();
  ASSERT_TRUE(listed) << core::ErrorText(listed);
  ASSERT_TRUE(records) << core::ErrorText(records);
  ASSERT_EQ(records->size(), listed->size());
  // Comparing the JSON text covers the serialized fields together, after the listing's counts are
  // cleared as the one allowed difference.
  for (size_t i = 0; i < listed->size(); ++i) {
    SCOPED_TRACE((*listed)[i].id);
    EXPECT_TRUE((*records)[i].counts.empty());
    core::Queue want = (*listed)[i];
    want.counts.clear();
    EXPECT_EQ(core::DumpJson(core::ToJson((*records)[i])), core::DumpJson(core::ToJson(want)));
  }
  EXPECT_EQ(rig.Counts("beta"), (std::map<Status, int64_t>{{Status::kPaused, 1}}));
}

// A run that lasts until it is stopped.
std::shared_ptr<RunCtl> LaunchIdle(Engine& e, const std::shared_ptr<Entry>& entry) {
  // The body only waits on its context, so a run ends when something cancels it, such as Stop.
  return T::Launch(e, entry, [](std::shared_ptr<RunCtl> run) { run->ctx.Wait(); });
}

TEST(Queues, StoppingSendsBackOnlyActiveUnforcedRuns) {
  QueueRig rig;
  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("work")));
  std::vector<std::shared_ptr<RunCtl>> runs;
  std::vector<std::shared_ptr<Entry>> entries;
  // Four runs: a plain active one, one that is finalizing, a forced one, and one in main. Stopping
  // work must give only the first a stop reason.
  for (const char* name : {"active", "finalizing", "forced", "other-queue"}) {
    core::Task t;
    t.id = name;
    t.url = std::string("http://127.0.0.1:9/") + name;
    t.queue_id = std::string(name) == "other-queue" ? "main" : "work";
    t.status = std::string(name) == "finalizing" ? Status::kProcessing : Status::kActive;
    auto entry = T::AddLive(*rig.e, std::move(t));
    auto run = LaunchIdle(*rig.e, entry);
    // The flags are set under the engine's lock, as the launched run is already live by then.
    T::WithLock(*rig.e, [&] {
      run->processing = std::string(name) == "finalizing";
      run->forced = std::string(name) == "forced";
    });
    runs.push_back(run);
    entries.push_back(entry);
  }
  ASSERT_TRUE(rig.e->Queues().StopQueue("work"));
  // No wait comes before this check: StopQueue itself returns only after the run it stops has
  // ended.
  EXPECT_TRUE(runs[0]->done->IsClosed());
  T::WithLock(*rig.e, [&] {
    EXPECT_EQ(runs[0]->reason, StopReason::kQueueStopped);
    EXPECT_EQ(runs[1]->reason, StopReason::kNone);
    EXPECT_EQ(runs[2]->reason, StopReason::kNone);
    EXPECT_EQ(runs[3]->reason, StopReason::kNone);
  });
  EXPECT_TRUE(rig.home.store->Queues().GetQueue(Bg(), "work")->stopped);
  auto unknown = rig.e->Queues().StopQueue("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "queue not found: nope");
  // The three spared runs are still waiting on their contexts and have to be ended before the rig
  // goes.
  T::WithLock(*rig.e, [&] {
    for (auto& run : runs) run->Stop(StopReason::kShutdown);
  });
  for (auto& run : runs) {
    EXPECT_TRUE(run->done->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
}

// Follows a quota hold through three steps. Patching stopped to true and back to false leaves it
// in place; StartQueue takes it away, though the patch had already cleared the flag.
TEST(Queues, OnlyStartQueueReleasesAQueueHold) {
  QueueRig rig;
  ASSERT_TRUE(rig.e->Queues().CreateQueue(NamedQueue("held")));
  ASSERT_TRUE(rig.e->Holds().SetQueueHold("held", core::WaitReason::kQuota, true));
  core::Task probe;
  probe.queue_id = "held";

  core::QueuePatch stop;
  stop.stopped = true;
  auto stopped = rig.e->Queues().UpdateQueue("held", stop);
  ASSERT_TRUE(stopped) << core::ErrorText(stopped);
  EXPECT_TRUE(stopped->stopped);
  core::QueuePatch clear;
  clear.stopped = false;
  clear.name = " Held ";
  auto cleared = rig.e->Queues().UpdateQueue("held", clear);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->stopped);
  EXPECT_EQ(cleared->name, "Held");
  EXPECT_EQ(T::EffectiveHold(*rig.e, probe), core::WaitReason::kQuota);

  ASSERT_TRUE(rig.e->Queues().StartQueue("held"));
  EXPECT_EQ(T::EffectiveHold(*rig.e, probe), core::WaitReason::kNone);

  core::QueuePatch bad;
  bad.max_active = 99;
  auto refused = rig.e->Queues().UpdateQueue("held", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FieldAndMessage(refused.error()).first, "maxActive");
  EXPECT_EQ(rig.home.store->Queues().GetQueue(Bg(), "held")->max_active, 0);
}

// The buckets a new transfer of the queue would pass.
size_t QueueLinks(bandwidth::Manager& bw, const std::string& queue) {
  auto h = bw.NewTaskLimiter({.task_id = "probe-" + queue, .queue_id = queue});
  // Counts the limiter's links; a queue with its own limit adds one to those it has anyway.
  return h->Links().size();
}

TEST(Queues, SpeedLimitChangesMoveTheQueueBucket) {
  QueueRig rig;
  // Taken as the baseline before the queue exists, so the test does not depend on how many links a
  // limiter has by default.
  size_t unlimited = QueueLinks(*rig.bw, "fast");
  core::Queue q = NamedQueue("fast");
  q.speed_limit = 500000;
  ASSERT_TRUE(rig.e->Queues().CreateQueue(q));
  EXPECT_EQ(QueueLinks(*rig.bw, "fast"), unlimited + 1);
  // A patch without speed_limit must leave the bucket alone; an absent field is not a zero.
  core::QueuePatch rename;
  rename.name = "Faster";
  ASSERT_TRUE(rig.e->Queues().UpdateQueue("fast", rename));
  EXPECT_EQ(QueueLinks(*rig.bw, "fast"), unlimited + 1);
  core::QueuePatch off;
  // Zero means no limit, so the bucket goes and the count returns to the baseline.
  off.speed_limit = 0;
  ASSERT_TRUE(rig.e->Queues().UpdateQueue("fast", off));
  EXPECT_EQ(QueueLinks(*rig.bw, "fast"), unlimited);
}

// A daemon restart builds a new bandwidth manager: the stored limit must reach it, measured as the
// rate a transfer of the queue gets through it.
TEST(Queues, AStoredSpeedLimitHoldsAfterARestart) {
  // At 100,000 bytes a second, 300,000 bytes take about 3 seconds, less 0.1 for the full bucket.
  // The check asks for more than half of 3, that is 1.5 seconds, which leaves room for timing.
  constexpr int64_t kLimit = 100000;
  constexpr int64_t kPulled = 300000;
  EngineHome home;
  home.StopMainQueue();
  {
    auto e = home.NewEngine({.bandwidth = bandwidth::NewManager()});
    ASSERT_TRUE(e->Start(Bg()));
    core::Queue q = NamedQueue("slow");
    q.speed_limit = kLimit;
    ASSERT_TRUE(e->Queues().CreateQueue(q));
    (void)e->Close();
  }
  // This manager has not seen the create, so the limit can reach it only from the store.
  auto bw = bandwidth::NewManager();
  auto e = home.NewEngine({.bandwidth = bw});
  ASSERT_TRUE(e->Start(Bg()));
  auto h = bw->NewTaskLimiter({.task_id = "t1", .queue_id = "slow"});
  auto start = std::chrono::steady_clock::now();
  for (int64_t got = 0; got < kPulled; got += 10000) ASSERT_TRUE(h->WaitN(Bg(), 10000));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bucket starts full with a tenth of a second's worth; unlimited would take no time at all.
  EXPECT_GT(secs, 0.5 * static_cast<double>(kPulled) / kLimit)
      << "the queue ran at " << static_cast<double>(kPulled) / secs << " B/s";
  (void)e->Close();
}

TEST(Queues, ASavedChangeIsAnsweredAndPublishedWhenCountsCannotBeRead) {
  QueueRig rig;
  // Without this, the create below could have to load the queues after the broken row is in, and
  // fail there instead of at the counts.
  ASSERT_TRUE(rig.e->Queues().ListQueues());  // the cache is loaded
  // A queue row the store cannot decode makes every later listing fail, writes still succeed.
  ASSERT_TRUE(rig.home.store->WriteTx(Bg(), [](store::Tx& tx) -> core::Result<void> {
    // The single brace is not valid JSON, so decoding the row fails.
    auto n = tx.Run("INSERT INTO queues(id, name, ord, data) VALUES ('broken', 'b', 0, '{')");
    if (!n) return core::Fail(n.error());
    return {};
  }));
  ASSERT_FALSE(rig.e->Queues().ListQueues());
  auto sub = rig.e->Status().Events().Subscribe(64);
  auto made = rig.e->Queues().CreateQueue(NamedQueue("kept", "Kept"));
  ASSERT_TRUE(made) << core::ErrorText(made);
  EXPECT_EQ(made->id, "kept");
  // Counts stay empty because they cannot be read, yet the answer, the event and the row all
  // exist.
  EXPECT_TRUE(made->counts.empty());
  auto evs = DrainEvents(sub, "queue.");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->type, core::kEventQueueUpdated);
  EXPECT_EQ(rig.home.LogCount("cannot read queue counts after a change"), 1u);
  EXPECT_TRUE(rig.home.store->Queues().GetQueue(Bg(), "kept"));
  sub.cancel();
}

// A closed engine refuses changes with ErrClosed but still lists its queues.
TEST(Queues, ClosedEngineRefusesChanges) {
  QueueRig rig;
  ASSERT_TRUE(rig.e->Close());
  EXPECT_TRUE(core::Is(rig.e->Queues().CreateQueue(NamedQueue("x")).error(), core::ErrClosed));
  EXPECT_TRUE(core::Is(rig.e->Queues().StartQueue("main").error(), core::ErrClosed));
  EXPECT_TRUE(core::Is(rig.e->Queues().DeleteQueue("scheduled").error(), core::ErrClosed));
  EXPECT_TRUE(rig.e->Queues().ListQueues());
}

}  // namespace
}  // namespace dovrik::engine
