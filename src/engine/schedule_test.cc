/*
 * Exercises the scheduler by adding tasks to a test engine, asking for passes and checking which
 * tasks run, which wait and why; the temporary folder rules are checked here too. RunRig holds an
 * engine with chosen queues and settings, and T reaches into its internals. Runs start
 * asynchronously, so a start is awaited with WaitUntil, while statuses set by the pass are read
 * straight after it. Timed tests advance the rig's clock instead of sleeping. Entry fields that
 * the engine also uses are read and changed under WithLock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/run_testing.h"
#include "engine/schedule.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;
using core::WaitReason;

size_t CountRunning(RunRig& rig, const std::vector<std::shared_ptr<Entry>>& entries) {
  size_t n = 0;
  for (const auto& entry : entries) n += rig.Running(entry);
  return n;
}

TEST(Scheduler, LimitsAndSequentialQueues) {
  // Three tasks are added for each row, so a want below 3 shows a limit at work; the last row has
  // room for three in its queue and is held to 1 by sequential alone.
  struct Row {
    const char* name;
    int64_t max_active;  // downloads.maxActive
    // 0 sets no limit of the queue's own: the first row runs two tasks with it.
    int64_t queue_max;
    bool sequential;
    size_t want;
  } rows[] = {
      {.name = "global limit", .max_active = 2, .queue_max = 0, .sequential = false, .want = 2},
      {.name = "maxActive 0 still runs one", .max_active = 0, .queue_max = 0, .sequential = false,
       .want = 1},
      {.name = "queue limit below the global one", .max_active = 4, .queue_max = 1,
       .sequential = false, .want = 1},
      {.name = "sequential queue runs one", .max_active = 4, .queue_max = 3, .sequential = true,
       .want = 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRig rig(UntilStopped, {core::Queue{.id = "q", .name = "Q", .max_active = row.queue_max,
                                          .sequential = row.sequential}});
    // Straight into the engine: the settings validator refuses 0, the scheduler must cope anyway.
    T::Override(*rig.e, [&](core::Settings& s) { s.downloads.max_active = row.max_active; });
    std::vector<std::shared_ptr<Entry>> tasks;
    for (int i = 0; i < 3; ++i) {
      core::Task t = Named("t" + std::to_string(i));
      t.queue_id = "q";
      tasks.push_back(rig.Add(std::move(t)));
    }
    T::Pass(*rig.e);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return CountRunning(rig, tasks) == row.want; }));
    // Throws away the events of the first pass, so that the check at the end sees only what came
    // after, when nothing more can start.
    rig.Drain();
    T::Pass(*rig.e);
    EXPECT_EQ(CountRunning(rig, tasks), row.want);
    // The ones left over stay queued, and a pass that starts nothing announces nothing.
    for (const auto& entry : tasks) {
      if (!rig.Running(entry)) {
        EXPECT_EQ(rig.StatusOf(entry), Status::kQueued);
      }
    }
    for (const auto& ev : rig.Drain()) {
      EXPECT_NE(ev->type, core::kEventTaskUpdated) << ev->task_id;
    }
  }
}

TEST(Scheduler, ForcedAndReconnectingTasksPassTheLimits) {
  RunRig rig(UntilStopped, {core::Queue{.id = "q", .name = "Q", .stopped = true}},
             [](core::Settings& s) { s.downloads.max_active = 1; });
  // Takes the single global slot, so whatever starts later has gone past the limit.
  auto busy = rig.Add(Named("busy"));
  T::Pass(*rig.e);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(busy); }));

  // Offline, quota hold, stopped queue and a full global limit: only force gets through.
  T::SetNetwork(*rig.e, false, false);
  ASSERT_TRUE(rig.e->Holds().SetHold(WaitReason::kQuota, true));
  core::Task forced = Named("forced");
  forced.queue_id = "q";
  auto f = rig.Add(std::move(forced));
  T::WithLock(*rig.e, [&] { f->force = true; });
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(f); }));
  // Starting the task uses up the entry's force flag, and the run carries it on as forced.
  T::WithLock(*rig.e, [&] {
    EXPECT_FALSE(f->force);
    EXPECT_TRUE(f->run->forced);
  });

  // A reconnect passes the global limit (but not the network or a hold).
  ASSERT_TRUE(rig.e->Holds().SetHold(WaitReason::kQuota, false));
  T::SetNetwork(*rig.e, true, false);
  // The counterpart to again: same pass and same settings, but without the reconnect flag, so the
  // full limit keeps it queued.
  auto plain = rig.Add(Named("plain"));
  auto again = rig.Add(Named("again"));
  T::WithLock(*rig.e, [&] { again->reconnect = true; });
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(again); }));
  EXPECT_FALSE(rig.Running(plain));
  EXPECT_EQ(rig.StatusOf(plain), Status::kQueued);
}

TEST(Scheduler, CandidateOrder) {
  RunRig rig(UntilStopped,
             {core::Queue{.id = "high", .name = "High", .priority = 3},
              core::Queue{.id = "low", .name = "Low", .priority = 0}});
  core::Time t0 = rig.home.clock.Now();
  // age counts back from t0, so a larger one means created earlier.
  auto make = [&](std::string id, std::string queue, int prio, int age) {
    core::Task t = Named(std::move(id));
    t.queue_id = std::move(queue);
    t.priority = prio;
    t.created_at = t0 - std::chrono::seconds(age);
    // These entries are not added to the engine; the sort works on their fields and the rig's
    // queues.
    return std::make_shared<Entry>(std::make_unique<core::Task>(std::move(t)));
  };
  auto forced = make("f", "low", 0, 0);
  forced->force = true;
  auto reconnect = make("r", "low", 0, 0);
  reconnect->reconnect = true;
  // The list starts out of order. f leads because it is forced and r follows because it
  // reconnects; then comes the queue of priority 3. There a has the higher task priority, 2
  // against 1, b0 is 7 seconds old against 5, and b1 and b2 tie down to the id.
  std::vector<std::shared_ptr<Entry>> c = {
      make("d", "low", 3, 9),  make("b2", "high", 1, 5), make("b1", "high", 1, 5),
      make("a", "high", 2, 0), reconnect,                make("b0", "high", 1, 7),
      forced,                  make("e", "gone", 3, 9),
  };
  T::Sort(*rig.e, c);
  std::vector<std::string> ids;
  for (const auto& entry : c) ids.push_back(entry->id);
  // A queue that does not exist counts as priority 0, order 0 and id "", so it sorts before "low".
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "r", "a", "b0", "b1", "b2", "e", "d"}));
}

TEST(Scheduler, DependenciesFailedDoneAndUnknown) {
  RunRig rig(UntilStopped);
  core::Task dep = Named("dep");
  dep.status = Status::kFailed;
  auto d = rig.Add(std::move(dep));
  core::Task child = Named("child");
  child.depends_on = {"dep"};
  auto c = rig.Add(std::move(child));
  // The failed dependency parks the child with a warning and does not fail it, so completing dep
  // later is enough to start it.
  T::Pass(*rig.e);
  core::Task got = rig.Task(c);
  EXPECT_EQ(got.status, Status::kWaiting);
  EXPECT_EQ(got.wait_reason, WaitReason::kDependencies);
  EXPECT_EQ(got.warnings, std::vector<std::string>{"dependency_failed"});

  T::Change(*rig.e, *d, [](core::Task& t) { t.status = Status::kCompleted; });
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(c); }));
  EXPECT_TRUE(rig.Task(c).warnings.empty());

  // An id the store does not know is satisfied once the cache learned so.
  core::Task orphan = Named("orphan");
  orphan.depends_on = {"nobody"};
  auto o = rig.Add(std::move(orphan));
  // Pass returns the time at which it wants to run again; the default time would mean it had
  // nothing to come back for.
  core::Time want = T::Pass(*rig.e);
  EXPECT_NE(want, core::Time{});  // a quick retry of the lookup
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(o); }));
}

TEST(Scheduler, OfflineQueuesWaitForTheNetwork) {
  // Both rounds go offline and are parked alike; they part only when the network returns, where
  // without the setting the task stays waiting although the network no longer blocks it.
  for (bool auto_resume : {true, false}) {
    SCOPED_TRACE(auto_resume ? "auto resume" : "no auto resume");
    RunRig rig(UntilStopped, {}, [&](core::Settings& s) {
      s.automation.auto_resume_on_network = auto_resume;
    });
    T::SetNetwork(*rig.e, false, false);
    auto entry = rig.Add(Named("t"));
    T::Pass(*rig.e);
    core::Task got = rig.Task(entry);
    EXPECT_EQ(got.status, Status::kWaiting);
    EXPECT_EQ(got.wait_reason, WaitReason::kNetwork);
    T::SetNetwork(*rig.e, true, false);
    T::Pass(*rig.e);
    if (auto_resume) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
    } else {
      EXPECT_EQ(rig.StatusOf(entry), Status::kWaiting);
    }
  }
}

TEST(Scheduler, SeedingTakesNoSlot) {
  // With one slot in all, the second task can start only if the seeding run does not count.
  RunRig rig(UntilStopped, {}, [](core::Settings& s) { s.downloads.max_active = 1; });
  core::Task seed = Named("seed");
  seed.status = Status::kSeeding;
  auto s = rig.Add(std::move(seed));
  auto release = std::make_shared<DoneSignal>();
  // The body blocks until release closes, which keeps the seeding run alive while the pass
  // decides.
  T::Launch(*rig.e, s, [release](std::shared_ptr<RunCtl>) {
    release->WaitUntil(std::chrono::steady_clock::time_point::max());
  });
  auto entry = rig.Add(Named("t"));
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
  release->Close();
}

TEST(Scheduler, TimedWaitsComeBackAtTheirTime) {
  RunRig rig(UntilStopped);
  core::Time now = rig.home.clock.Now();
  core::Task sched = Named("sched");
  sched.status = Status::kScheduled;
  sched.scheduled_at = now + std::chrono::seconds(30);
  auto s = rig.Add(std::move(sched));
  core::Task retry = Named("retry");
  retry.status = Status::kWaiting;
  retry.wait_reason = WaitReason::kRetry;
  auto r = rig.Add(std::move(retry));
  T::WithLock(*rig.e, [&] { r->retry_at = now + std::chrono::seconds(2); });

  // Two tasks are due, after 2 and after 30 seconds, and the pass returns the nearer time without
  // starting either.
  EXPECT_EQ(T::Pass(*rig.e), now + std::chrono::seconds(2));
  EXPECT_EQ(rig.StatusOf(s), Status::kScheduled);
  EXPECT_EQ(rig.StatusOf(r), Status::kWaiting);
  rig.home.clock.Advance(std::chrono::seconds(2));
  // The retry is now due and starts, which leaves the scheduled task's 30 seconds as the next
  // time.
  EXPECT_EQ(T::Pass(*rig.e), now + std::chrono::seconds(30));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(r); }));
  T::WithLock(*rig.e, [&] { EXPECT_FALSE(r->retry_at); });
  // 2 + 28 seconds reach the scheduled time exactly, so a time counts as due when it equals now.
  rig.home.clock.Advance(std::chrono::seconds(28));
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(s); }));
}

// More live tasks than the pass walks in one hold of the engine lock: every one is reached once.
TEST(Scheduler, APassReachesEveryLiveTask) {
  RunRig rig(UntilStopped);
  T::Override(*rig.e, [](core::Settings& s) { s.downloads.max_active = 2; });
  core::Time now = rig.home.clock.Now();
  std::vector<std::shared_ptr<Entry>> due;
  for (int i = 0; i < 1500; ++i) {
    core::Task t = Named("due" + std::to_string(i));
    t.status = Status::kScheduled;
    // Already due, so the pass turns each of them into a queued task and starts two.
    t.scheduled_at = now;
    due.push_back(rig.Add(std::move(t)));
  }
  core::Task later = Named("later");
  later.status = Status::kScheduled;
  later.scheduled_at = now + std::chrono::seconds(30);
  auto l = rig.Add(std::move(later));

  // later is the only task with a time still ahead, so getting its time back shows that the walk
  // reached it.
  EXPECT_EQ(T::Pass(*rig.e), now + std::chrono::seconds(30));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountRunning(rig, due) == 2; }));
  size_t queued = 0;
  for (const auto& entry : due) queued += rig.StatusOf(entry) == Status::kQueued;
  EXPECT_EQ(queued, due.size() - 2);
  EXPECT_EQ(rig.StatusOf(l), Status::kScheduled);
}

// A request that waits for the engine lock during a walk over every live task gets it before
// the walk's next slice, not after the whole walk.
TEST(Scheduler, AWalkLetsAWaitingRequestInBetweenSlices) {
  EngineHome home;
  auto e = home.NewEngine();
  T::SetLetRequestsIn(*e, std::chrono::minutes(1));
  // Makes three slices, the last with a single entry.
  for (size_t i = 0; i < 2 * T::kLiveSlice + 1; ++i) {
    T::AddLive(*e, Named(fmt::format("t{:04}", i)));
  }
  std::thread request;
  core::Result<core::Task> got = core::Fail(core::Error::New("not asked"));
  size_t seen = 0;
  // -1 marks a check that never ran, so the 0 expected below can only come from the start of the
  // second slice.
  int waiting_at_next_slice = -1;
  T::ForEachLive(*e, [&](const std::shared_ptr<Entry>&) {
    if (seen == 0) {
      // Started from inside the walk, while the engine lock is held, so GetTask has to wait; the
      // walk goes on only once the request is counted as waiting.
      request = std::thread([&] { got = e->Tasks().GetTask("t0000"); });
      ASSERT_TRUE(testsupport::WaitUntil([&] { return T::RequestsWaiting(*e) == 1; }));
    }
    // This is the first entry of the second slice, so the request must have been let in between
    // the two.
    if (seen == T::kLiveSlice) waiting_at_next_slice = T::RequestsWaiting(*e);
    ++seen;
  });
  // got is written by the request's thread and may be read only after the join.
  request.join();
  EXPECT_EQ(seen, 2 * T::kLiveSlice + 1);
  EXPECT_EQ(waiting_at_next_slice, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "t0000");
}

TEST(Scheduler, DiskWaitsAreRecheckedOnTheNearestExistingFolder) {
  RunRig rig(UntilStopped);
  // Shared with the engine, which checks from its own threads until it is closed.
  struct Checks {
    std::mutex mu;
    std::vector<std::pair<std::string, int64_t>> asked;
    std::atomic<bool> enough{false};
  };
  auto checks = std::make_shared<Checks>();
  auto calls = [checks] {
    // Returns a copy, so the checks below can look at it without the lock.
    std::lock_guard lock(checks->mu);
    return checks->asked;
  };
  T::SetCheckSpace(*rig.e, [checks](const std::string& path, int64_t need) -> core::Result<void> {
    std::lock_guard lock(checks->mu);
    checks->asked.emplace_back(path, need);
    if (checks->enough.load()) return {};
    return core::Fail(core::Error(core::NewError(core::ErrorKind::kDiskFull, "write", "full")));
  });
  core::Task t = Named("t");
  t.status = Status::kWaiting;
  t.wait_reason = WaitReason::kDisk;
  // 10 MiB in all with 4 MiB done leaves 6 MiB to fetch; the check is expected to ask for that and
  // 256 MiB on top, 262 MiB together.
  t.size = 10 << 20;
  t.downloaded = 4 << 20;
  // Ends in the task's id, so the recorded folder is accepted, but none of its parts exist below
  // the test's folder, which is therefore the one examined.
  t.meta["engine.tempDir"] = rig.home.tmp.Path("not/yet/t");
  auto entry = rig.Add(std::move(t));
  core::Time now = rig.home.clock.Now();
  T::Pass(*rig.e);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].first, rig.home.tmp.Path());
  EXPECT_EQ(calls()[0].second, (256 << 20) + (6 << 20));
  EXPECT_EQ(rig.StatusOf(entry), Status::kWaiting);
  T::WithLock(*rig.e, [&] { EXPECT_EQ(entry->disk_at, now + std::chrono::seconds(30)); });

  // Room alone does not wake the task: disk_at is still 30 seconds ahead, so the count of calls
  // stays at 1.
  checks->enough = true;
  T::Pass(*rig.e);  // not due yet
  EXPECT_EQ(calls().size(), 1u);
  rig.home.clock.Advance(std::chrono::seconds(30));
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
}

TEST(Scheduler, MissingQueueMovesToMain) {
  RunRig rig(UntilStopped);
  core::Task t = Named("t");
  t.queue_id = "deleted";
  auto entry = rig.Add(std::move(t));
  T::Pass(*rig.e);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
  // The move is written to the task itself and is not just a fallback for this one start.
  EXPECT_EQ(rig.Task(entry).queue_id, "main");
}

TEST(TempFolders, NamesAndReuse) {
  EXPECT_TRUE(SafeID("abc-123"));
  // The accented letter is two bytes above 127 in UTF-8, which must not be taken for control
  // characters.
  EXPECT_TRUE(SafeID("tâche"));
  // 129 bytes is one past the limit.
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("a:b"),
                          std::string("."), std::string(".."), std::string(""),
                          std::string("a/b"), std::string("a\x7f")}) {
    EXPECT_FALSE(SafeID(bad)) << bad;
  }

  core::Settings s;
  core::Task t;
  t.id = "t1";
  t.dir = "/home/u/dl";
  EXPECT_EQ(TempDirFor(t, s), "/home/u/dl/.dovrik/t1");
  s.downloads.temp_dir = " relative/tmp ";
  EXPECT_EQ(TempDirFor(t, s), "/home/u/dl/.dovrik/t1");
  // The spaces are trimmed and the path is cleaned before the id is joined on.
  s.downloads.temp_dir = " /var/tmp/./dovrik/ ";
  EXPECT_EQ(TempDirFor(t, s), "/var/tmp/dovrik/t1");

  struct Row {
    const char* recorded;
    bool reused;
  } rows[] = {
      {"/kept/t1", true}, {"/kept/t1/", false}, {"kept/t1", false},
      {"/kept/other", false}, {"/kept/../t1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.recorded);
    t.meta["engine.tempDir"] = row.recorded;
    EXPECT_EQ(ValidTempDir(row.recorded, "t1"), row.reused);
    // A refused record falls back to the common folder set above, not to the task's own.
    EXPECT_EQ(TempDirFor(t, s), row.reused ? row.recorded : "/var/tmp/dovrik/t1");
  }
}

TEST(TempFolders, ExistingAncestor) {
  platform::ScopedTempDir tmp{"dovrik-ancestor"};
  std::filesystem::create_directories(tmp.Path("a/b"));
  EXPECT_EQ(ExistingAncestor(tmp.Path("a/b")), tmp.Path("a/b"));
  // Two missing levels and a trailing slash still lead to the last folder that exists.
  EXPECT_EQ(ExistingAncestor(tmp.Path("a/b/c/d/")), tmp.Path("a/b"));
  EXPECT_EQ(ExistingAncestor("/no-such-root-folder/x"), "/");
}

// A task of a stopped queue is left as it is, unless a hold parks it.
TEST(Scheduler, StoppedQueueKeepsItsTasksUnlessAHoldParksThem) {
  RunRig rig(UntilStopped, {core::Queue{.id = "q", .name = "Q", .stopped = true}});
  core::Task t = Named("idle");
  t.queue_id = "q";
  auto idle = rig.Add(std::move(t));
  uint64_t ver = 0;
  T::WithLock(*rig.e, [&] { ver = idle->ver; });
  T::Pass(*rig.e);
  EXPECT_FALSE(rig.Running(idle));
  EXPECT_EQ(rig.StatusOf(idle), Status::kQueued);
  // An unchanged version shows that the pass left the entry alone, where the status by itself
  // could hide a needless change.
  T::WithLock(*rig.e, [&] { EXPECT_EQ(idle->ver, ver); });
  ASSERT_TRUE(rig.e->Holds().SetQueueHold("q", WaitReason::kSchedule, true));
  T::Pass(*rig.e);
  EXPECT_EQ(rig.StatusOf(idle), Status::kWaiting);
  EXPECT_EQ(rig.Task(idle).wait_reason, WaitReason::kSchedule);
}

// The scheduler's index against the same sets made afresh from the live table, after each change
// an operation makes: a change the index missed would start the wrong task or none.
TEST(Scheduler, TheIndexFollowsTheTableThroughEveryChange) {
  RunRig rig(UntilStopped, {core::Queue{.id = "low", .name = "Low", .priority = 0}},
             [](core::Settings& s) { s.downloads.max_active = 1; });
  auto patch = [&](const std::string& id, core::TaskPatch p) {
    auto r = rig.e->Tasks().UpdateTask(Bg(), id, p);
    ASSERT_TRUE(r) << r.error().Message();
  };
  auto ok = [](const core::Result<void>& r) { ASSERT_TRUE(r) << r.error().Message(); };
  // Lives outside the steps because later ones need it; no step replaces c by a new entry, so the
  // pointer stays that of the live task.
  std::shared_ptr<Entry> c;
  // The steps build on each other in one engine, so their order is fixed: forcing c has to get
  // past the limit because b holds the only slot since the second step.
  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"added",
       [&] {
         // One set-up: a pass that came between two adds would start "a" before "b" is there.
         T::WithoutPasses(*rig.e, [&] {
           rig.Add(Named("a"));
           core::Task b = Named("b");
           b.priority = 3;
           rig.Add(std::move(b));
           core::Task ct = Named("c");
           ct.queue_id = "low";
           c = rig.Add(std::move(ct));
           core::Task d = Named("d");
           d.depends_on = {"a"};
           rig.Add(std::move(d));
           core::Task e = Named("e");
           e.queue_id = "low";
           rig.Add(std::move(e));
           core::Task later = Named("s");
           later.status = Status::kScheduled;
           later.scheduled_at = rig.home.clock.Now() + std::chrono::hours(1);
           rig.Add(std::move(later));
           core::Task x = Named("x");
           x.queue_id = "gone";
           rig.Add(std::move(x));
         });
       }},
      {"a pass starts one",
       [&] {
         T::Pass(*rig.e);
         ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(T::Live(*rig.e, "b")); }));
       }},
      {"priority raised", [&] { patch("c", {.priority = 3}); }},
      {"replaced by an entry of the same id and key",
       [&] {
         // The copies take over the ids and keys of a and d, so the index must let go of the old
         // entries by pointer without dropping the new ones.
         for (const char* id : {"a", "d"}) T::AddLive(*rig.e, T::Live(*rig.e, id)->t->Clone());
       }},
      {"moved to another queue", [&] { patch("a", {.queue_id = "low"}); }},
      {"paused", [&] { ok(rig.e->Tasks().PauseTask("a")); }},
      {"resumed", [&] { ok(rig.e->Tasks().ResumeTask("a")); }},
      {"queue reordered",
       [&] {
         // Edits no task, yet the queue's priority is part of the key of each task queued there.
         auto r = rig.e->Queues().UpdateQueue("low", {.priority = 3});
         ASSERT_TRUE(r) << r.error().Message();
       }},
      {"forced",
       [&] {
         ok(rig.e->Tasks().StartTask("c"));
         ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(c); }));
       }},
      {"queue deleted", [&] { ok(rig.e->Queues().DeleteQueue("low")); }},
      {"run paused",
       [&] {
         ok(rig.e->Tasks().PauseTask("c"));
         ASSERT_TRUE(rig.Settled(c, Status::kPaused));
       }},
      {"schedule cleared", [&] { patch("s", {.scheduled_at = ""}); }},
      {"dependency dropped", [&] { patch("d", {.depends_on = std::vector<core::TaskID>{}}); }},
      {"removed", [&] { ok(rig.e->Tasks().RemoveTask("e", {})); }},
      {"another pass", [&] { T::Pass(*rig.e); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // An ASSERT in a step or helper only leaves that function, so the test has to stop here
    // itself.
    if (testing::Test::HasFatalFailure()) return;
    auto [kept, fresh] = T::ScheduleIndexes(*rig.e);
    EXPECT_EQ(kept.queued, fresh.queued);
    EXPECT_EQ(kept.special, fresh.special);
    EXPECT_EQ(kept.waking, fresh.waking);
    EXPECT_EQ(kept.deps, fresh.deps);
    EXPECT_TRUE(kept.keys_own);
  }
}

// Past a full limit a pass still parks the tasks a hold or a failed dependency keeps and moves
// those of a missing queue, while the queue with room left starts its first.
TEST(Scheduler, PastAFullLimitHoldsDependenciesAndMissingQueuesStillAct) {
  // r1 will fill queue one and half of the global limit of 2, so one global slot is left for the
  // second pass.
  RunRig rig(UntilStopped,
             {core::Queue{.id = "one", .name = "One", .max_active = 1, .priority = 3},
              core::Queue{.id = "held", .name = "Held", .priority = 2}},
             [](core::Settings& s) { s.downloads.max_active = 2; });
  auto in = [&](std::string id, std::string queue) {
    core::Task t = Named(std::move(id));
    t.queue_id = std::move(queue);
    return t;
  };
  auto r1 = rig.Add(in("r1", "one"));
  T::Pass(*rig.e);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(r1); }));

  core::Task dep = Named("dep");
  dep.status = Status::kFailed;
  rig.Add(std::move(dep));
  auto o1 = rig.Add(in("o1", "one"));
  auto o2 = rig.Add(in("o2", "one"));
  core::Task child = in("o3", "one");
  child.depends_on = {"dep"};
  auto o3 = rig.Add(std::move(child));
  auto h1 = rig.Add(in("h1", "held"));
  // held ranks above main, but the hold parks h1 and leaves the last slot to p1; p2 then finds the
  // limit full.
  auto p1 = rig.Add(in("p1", "main"));
  auto p2 = rig.Add(in("p2", "main"));
  auto g1 = rig.Add(in("g1", "gone"));
  ASSERT_TRUE(rig.e->Holds().SetQueueHold("held", WaitReason::kSchedule, true));
  T::Pass(*rig.e);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(p1); }));
  for (const auto& entry : {o1, o2, p2}) {
    EXPECT_FALSE(rig.Running(entry)) << entry->id;
    EXPECT_EQ(rig.StatusOf(entry), Status::kQueued) << entry->id;
  }
  core::Task got = rig.Task(o3);
  EXPECT_EQ(got.status, Status::kWaiting);
  EXPECT_EQ(got.wait_reason, WaitReason::kDependencies);
  EXPECT_EQ(got.warnings, std::vector<std::string>{"dependency_failed"});
  got = rig.Task(h1);
  EXPECT_EQ(got.status, Status::kWaiting);
  EXPECT_EQ(got.wait_reason, WaitReason::kSchedule);
  got = rig.Task(g1);
  EXPECT_EQ(got.status, Status::kQueued);
  // Moved to main although it cannot start, so the move does not wait for a free slot.
  EXPECT_EQ(got.queue_id, "main");
  EXPECT_FALSE(rig.Running(g1));
}

}  // namespace
}  // namespace dovrik::engine
