/*
 * Drives an engine through RunRig with a scripted downloader in place of a real transfer, and
 * checks what the run of a task leaves behind: status, wait reason, attempts, error, events and
 * statistics. Typically a test adds a task, calls T::Pass so the scheduler looks at it, then waits
 * with Settled or WaitUntil, because a run ends on another thread. Fields of an Entry change under
 * the engine lock, so tests touch them inside T::WithLock. The rig's clock moves only when a test
 * advances it, which lets retry times be compared exactly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "engine/run.h"
#include "engine/run_testing.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::ErrorKind;
using core::Status;
using core::WaitReason;

// Captures by value, since the returned function is called long after FailWith has returned. Each
// call builds a new error, so runs never share one.
ScriptedDownloader::RunFn FailWith(ErrorKind kind, int64_t retry_after_ms = 0) {
  return [=](const core::Context&, const core::Job&) -> core::Result<core::JobResult> {
    auto err = core::NewError(kind, "get", "the server said no");
    // The retry test reads this code back from the task; other kinds carry 0.
    err->code = kind == ErrorKind::kServerError ? 503 : 0;
    err->retry_after_ms = retry_after_ms;
    return core::Fail(core::Error(err));
  };
}

size_t Count(const std::vector<core::EventPtr>& events, std::string_view type) {
  return std::count_if(events.begin(), events.end(),
                       [&](const auto& ev) { return ev->type == type; });
}

// The assertions follow the pass with no wait, so the task has to be refused inside the pass
// itself, before a run exists.
TEST(Run, NoDownloaderFailsWithoutAThread) {
  RunRig rig(Finished);
  core::Task t = Named("t");
  t.kind = core::Kind::kPlugin;
  auto entry = rig.Add(std::move(t));
  T::Pass(*rig.e);
  core::Task got = rig.Task(entry);
  EXPECT_EQ(got.status, Status::kFailed);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, ErrorKind::kUnsupported);
  EXPECT_EQ(got.error->op, "connect");
  EXPECT_EQ(got.error->message, "no downloader handles this task (kind plugin)");
  EXPECT_FALSE(got.error->retryable);
  EXPECT_FALSE(rig.Running(entry));
  EXPECT_EQ(rig.downloader->runs.load(), 0);
}

// An exception and an empty result have to end the same way: a failed task with an internal error
// whose message names the downloader.
TEST(Run, MisbehavingDownloadersBecomeInternalErrors) {
  struct Row {
    const char* name;
    ScriptedDownloader::RunFn fn;
    std::string message;
  } rows[] = {
      {"throws",
       [](const core::Context&, const core::Job&) -> core::Result<core::JobResult> {
         throw std::runtime_error("boom");
       },
       "downloader scripted panicked: boom"},
      {"returns nothing",
       [](const core::Context&, const core::Job&) -> core::Result<core::JobResult> {
         // This converts to a successful Result, so the error side shows nothing wrong; the engine
         // has to look at the value to notice.
         return core::JobResult{};
       },
       "downloader scripted returned no result"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRig rig(row.fn);
    core::Task t = Named("t");
    // -1 turns retries off, so the first failure is final and attempts stays 0. A task left
    // waiting for a retry would never settle here, as nothing advances the clock.
    t.options.max_retries = -1;
    auto entry = rig.Add(std::move(t));
    T::Pass(*rig.e);
    ASSERT_TRUE(rig.Settled(entry, Status::kFailed));
    core::Task got = rig.Task(entry);
    EXPECT_EQ(got.error->kind, ErrorKind::kInternal);
    EXPECT_EQ(got.error->message, row.message);
    EXPECT_EQ(got.attempts, 0);
  }
}

TEST(Run, JobCarriesFoldersStateAndPasswords) {
  // Guards seen, temp_is_dir and temp_perms, which the run writes and the test reads. They are
  // declared before the rig, so they are destroyed after it and a late run can't write to dead
  // variables.
  std::mutex mu;
  core::Job seen;
  // The temporary folder goes once the task completes: it is looked at while the job runs.
  bool temp_is_dir = false;
  std::filesystem::perms temp_perms{};
  RunRig rig([&](const core::Context& ctx, const core::Job& job) -> core::Result<core::JobResult> {
    {
      std::lock_guard lock(mu);
      seen = job;
      temp_is_dir = std::filesystem::is_directory(job.temp_dir);
      // The mask keeps the nine read, write and execute bits and drops set-uid, set-gid and
      // sticky, which would otherwise upset the exact comparison below.
      temp_perms =
          std::filesystem::status(job.temp_dir).permissions() & std::filesystem::perms::all;
    }
    // Called after the lock's scope has closed, so the mutex isn't held while the run finishes.
    return Finished(ctx, job);
  });
  core::Task t = Named("t");
  t.url = "http://127.0.0.1:9/file";
  t.secrets = std::make_shared<core::TaskSecrets>();
  // The key is the address with its user name but no password. The job must receive both joined:
  // user and pw become user:pw@ in seen.task.url.
  t.secrets->url_passwords["http://user@127.0.0.1:9/file"] = "pw";
  t.url = "http://user@127.0.0.1:9/file";
  // The state is stored before the task is live: the engine's own pass may start it at once.
  ASSERT_TRUE(rig.home.store->Tasks().SaveTask(core::Context::Background(), t));
  ASSERT_TRUE(rig.home.store->Values().SaveState(core::Context::Background(), "t", B("resume")));
  auto entry = rig.Add(std::move(t));
  T::Pass(*rig.e);
  ASSERT_TRUE(rig.Settled(entry, Status::kCompleted));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.dir, rig.home.tmp.Path("dl"));
  // The temporary folder lies inside the download folder, under a name that ends in the task's id.
  EXPECT_EQ(seen.temp_dir, rig.home.tmp.Path("dl/.dovrik/t"));
  EXPECT_TRUE(temp_is_dir);
  EXPECT_EQ(temp_perms, std::filesystem::perms::owner_all);
  EXPECT_EQ(seen.state, B("resume"));
  EXPECT_EQ(seen.task.url, "http://user:pw@127.0.0.1:9/file");
  EXPECT_TRUE(seen.limiter && seen.upload_limiter && seen.report);
  // Completed, the task keeps no temporary folder, and the folder is gone.
  EXPECT_FALSE(rig.Task(entry).meta.contains("engine.tempDir"));
  EXPECT_FALSE(std::filesystem::exists(seen.temp_dir));
  // The completed task leaves memory once its state is stored.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !T::Live(*rig.e, "t"); }));
}

// Three retries are allowed here, so there are four runs. Failures one to three leave the task
// waiting with attempts 1, 2 and 3; the fourth fails it and attempts stays at 3.
TEST(Failures, ServerErrorsAreRetriedThenFail) {
  RunRig rig(FailWith(ErrorKind::kServerError));
  auto entry = rig.Add(Named("t"));
  T::Pass(*rig.e);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // All three conditions are needed together: the status alone could be seen while the run is
    // still winding up, and attempts tells this wait from the previous one.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      core::Task t = rig.Task(entry);
      return !rig.Running(entry) && t.status == Status::kWaiting && t.attempts == attempt;
    }));
    core::Task t = rig.Task(entry);
    EXPECT_EQ(t.wait_reason, WaitReason::kRetry);
    EXPECT_EQ(t.error->kind, ErrorKind::kServerError);
    EXPECT_EQ(t.error->code, 503);
    std::optional<core::Time> at;
    T::WithLock(*rig.e, [&] { at = entry->retry_at; });
    ASSERT_TRUE(at);
    // The clock hasn't moved since the failure, so the difference is the whole backoff.
    core::Duration delay = *at - rig.home.clock.Now();
    EXPECT_GE(delay, std::chrono::seconds(1));
    // The upper bound doubles with each attempt: 1 << 0 is 1 s, then 2 s, then 4 s. With a lower
    // bound of 1 s the first delay has no room to vary, hence the exact check below.
    EXPECT_LE(delay, std::chrono::seconds(1 << (attempt - 1)));
    if (attempt == 1) {
      EXPECT_EQ(delay, std::chrono::seconds(1));
    }
    // Not before its time.
    T::Pass(*rig.e);
    EXPECT_EQ(rig.downloader->runs.load(), attempt);
    // Advancing by exactly the delay makes now equal to retry_at, and a retry must count as due at
    // that moment.
    rig.home.clock.Advance(delay);
    T::Pass(*rig.e);
  }
  ASSERT_TRUE(rig.Settled(entry, Status::kFailed));
  EXPECT_EQ(rig.downloader->runs.load(), 4);
  EXPECT_EQ(rig.Task(entry).attempts, 3);
  // The events of the last change follow it once the engine lock is released.
  std::vector<core::EventPtr> events;
  // Batches are appended to one list, since the events may arrive over several polls and the
  // counts below need them all.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (auto& ev : rig.Drain()) events.push_back(ev);
    return Count(events, core::kEventNotification) > 0;
  }));
  // Four runs failed but only one event is expected: a failure that will be retried isn't
  // announced as a failed task.
  EXPECT_EQ(Count(events, core::kEventTaskFailed), 1u);
  ASSERT_EQ(Count(events, core::kEventNotification), 1u);
  for (const auto& ev : events) {
    if (ev->type != core::kEventNotification) continue;
    EXPECT_EQ(ev->notification->title, "Download failed");
    EXPECT_EQ(ev->notification->level, "error");
    EXPECT_EQ(ev->notification->body, "t.bin: the server said no");
    EXPECT_EQ(ev->notification->action, "retry");
  }
  // Every failed run of a network kind is on the network page: each run records its failure
  // after its task's new state is seen, so an earlier run's record may still be on its way.
  std::vector<core::NetworkErrorRecord> recorded;
  // A query that fails leaves the last good list in place and is tried again. The limit of 10 is
  // above the expected 4, so a surplus record would show in the count.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto got = rig.e->Status().NetworkErrors(10);
    if (got) recorded = std::move(*got);
    return recorded.size() >= 4;
  }));
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded.front().host, "127.0.0.1");
}

TEST(Failures, RetryBudgetFromTheTaskOrTheSettings) {
  struct Row {
    const char* name;
    // -1 means no retries, 0 falls back to the setting, and a positive number overrides it. Runs
    // are retries plus one: 5 gives 6 runs whatever the setting, and 0 with a setting of 1 gives
    // 2.
    int64_t max_retries;
    int64_t task_retries;
    int want_runs;
  } rows[] = {
      {.name = "-1 means none", .max_retries = -1, .task_retries = 3, .want_runs = 1},
      {.name = "the task's own wins", .max_retries = 5, .task_retries = 1, .want_runs = 6},
      {.name = "the setting", .max_retries = 0, .task_retries = 1, .want_runs = 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRig rig(FailWith(ErrorKind::kServerError), {},
               [&](core::Settings& s) { s.downloads.retry.task_retries = row.task_retries; });
    core::Task t = Named("t");
    t.options.max_retries = row.max_retries;
    auto entry = rig.Add(std::move(t));
    T::Pass(*rig.e);
    // The bound lies above the largest expected count of 6 runs, so a task that never gives up
    // ends the loop and fails the check after it.
    for (int i = 0; i < 10 && rig.StatusOf(entry) != Status::kFailed; ++i) {
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        return !rig.Running(entry) && (rig.StatusOf(entry) == Status::kWaiting ||
                                    rig.StatusOf(entry) == Status::kFailed);
      }));
      // Three minutes exceeds the longest computed backoff of 120 s, so the retry is due whatever
      // the jitter picked.
      rig.home.clock.Advance(std::chrono::minutes(3));
      T::Pass(*rig.e);
    }
    ASSERT_TRUE(rig.Settled(entry, Status::kFailed));
    EXPECT_EQ(rig.downloader->runs.load(), row.want_runs);
  }
}

TEST(Failures, Backoff) {
  RunRig rig(Finished);
  int64_t pick_max = 0;
  // Replaces the random pick with its smallest value, 0, or its largest, n - 1. pick_max is
  // captured by reference, so each row can switch it.
  T::SetJitter(*rig.e, [&](int64_t n) { return pick_max ? n - 1 : 0; });
  using std::chrono::hours;
  using std::chrono::seconds;
  // The ceiling is 1 s doubled per attempt and capped at 120 s: attempt 3 gives 4 s, and attempt 8
  // would give 128 s but is cut to 120. A longer wait asked for by the server wins, up to an hour:
  // 30,000 ms gives 30 s, and 7,200,000 ms, two hours, is cut to one.
  struct Row {
    int64_t attempt;
    bool max;
    int64_t retry_after_ms;
    core::Duration want;
  } rows[] = {
      {1, true, 0, seconds(1)},       {2, false, 0, seconds(1)},   {2, true, 0, seconds(2)},
      {3, true, 0, seconds(4)},       {8, true, 0, seconds(120)},  {40, true, 0, seconds(120)},
      {1, false, 30'000, seconds(30)}, {1, false, 7'200'000, hours(1)},
      {3, true, 500, seconds(4)},  // a shorter wait asked for changes nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "attempt " << row.attempt << " max " << row.max);
    pick_max = row.max;
    core::TaskError err;
    err.retry_after_ms = row.retry_after_ms;
    EXPECT_EQ(T::Backoff(*rig.e, row.attempt, err), row.want);
  }
}

TEST(Failures, WaitsForDiskNetworkOrPause) {
  // Waiting for disk or network costs no attempt, while an ordinary retry does. The same DNS
  // failure is read both ways: offline it waits 10 s for the network, online it counts as attempt
  // 1 and waits 1 s. A cancel that nobody asked for pauses the task.
  struct Row {
    const char* name;
    ErrorKind kind;
    bool online;
    Status status;
    WaitReason reason;
    int64_t attempts;
    core::Duration wait;
  } rows[] = {
      {"disk full", ErrorKind::kDiskFull, true, Status::kWaiting, WaitReason::kDisk, 0,
       std::chrono::seconds(30)},
      {"offline", ErrorKind::kOffline, true, Status::kWaiting, WaitReason::kNetwork, 0,
       std::chrono::seconds(10)},
      {"dns while offline", ErrorKind::kDNS, false, Status::kWaiting, WaitReason::kNetwork, 0,
       std::chrono::seconds(10)},
      {"dns while online", ErrorKind::kDNS, true, Status::kWaiting, WaitReason::kRetry, 1,
       std::chrono::seconds(1)},
      {"canceled without a stop", ErrorKind::kCanceled, true, Status::kPaused, WaitReason::kNone,
       0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRig rig(FailWith(row.kind));
    // Offline, a task started by hand runs, and its failure meets an offline engine.
    if (!row.online) T::SetNetwork(*rig.e, false, false);
    auto entry = rig.Add(Named("t"), !row.online);
    // Taken before the pass; with the clock standing still, the deadlines must equal now plus the
    // wait exactly.
    core::Time now = rig.home.clock.Now();
    T::Pass(*rig.e);
    // The run count matters too: before the run starts, the task isn't running either.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return rig.downloader->runs.load() == 1 && !rig.Running(entry); }));
    core::Task got = rig.Task(entry);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.wait_reason, row.reason);
    EXPECT_EQ(got.attempts, row.attempts);
    T::WithLock(*rig.e, [&] {
      // A disk wait has its own deadline, disk_at; network waits and retries share retry_at.
      if (row.reason == WaitReason::kDisk) {
        EXPECT_EQ(entry->disk_at, now + row.wait);
      }
      if (row.reason == WaitReason::kNetwork || row.reason == WaitReason::kRetry) {
        EXPECT_EQ(entry->retry_at, now + row.wait);
      }
    });
  }
}

TEST(Run, StopReasonsDecideTheNextState) {
  struct Row {
    const char* name;
    StopReason why;
    Status status;
    WaitReason reason;
  } rows[] = {
      {"pause", StopReason::kPause, Status::kPaused, WaitReason::kNone},
      {"shutdown", StopReason::kShutdown, Status::kQueued, WaitReason::kNone},
      {"queue stopped", StopReason::kQueueStopped, Status::kQueued, WaitReason::kNone},
      {"hold", StopReason::kHold, Status::kWaiting, WaitReason::kQuota},
      {"reconnect", StopReason::kReconnect, Status::kQueued, WaitReason::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRig rig(UntilStopped);
    auto entry = rig.Add(Named("t"));
    T::Pass(*rig.e);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
    // A held task stays waiting only while the hold is real: the next pass queues it otherwise.
    if (row.why == StopReason::kHold) {
      ASSERT_TRUE(rig.e->Holds().SetHold(WaitReason::kQuota, true));
    }
    T::WithLock(*rig.e, [&] {
      if (!entry->run) return;  // the pass that saw the hold stopped it first
      // Set for every row, but only a stop for a hold may turn it into the task's wait reason; the
      // other rows expect kNone. It goes in before Stop, so the end of the run finds it.
      entry->run->hold_reason = WaitReason::kQuota;
      entry->run->forced = true;
      // As a stopping operation would, keep the scheduler from starting a queued task again.
      entry->busy = row.why != StopReason::kReconnect;
      entry->run->Stop(row.why);
    });
    if (row.why == StopReason::kReconnect) {
      // Started again at once, still counted as forced.
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        // Between the two runs entry->run may be null, which simply counts as not there yet.
        bool forced = false;
        T::WithLock(*rig.e, [&] { forced = entry->run && entry->run->forced; });
        return rig.downloader->runs.load() == 2 && forced;
      }));
      // The second run is live by now, so the checks for a stopped task below don't apply.
      continue;
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !rig.Running(entry); }));
    core::Task got = rig.Task(entry);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.wait_reason, row.reason);
    // Being stopped is not a failure, so no error may stay on the task.
    EXPECT_FALSE(got.error);
  }
}

// The marker alone isn't enough to skip the transfer: with the file on disk the task completes
// with 0 runs, with the file gone it is downloaded again in 1.
TEST(Run, PlacedPayloadIsFinalizedAgainWithoutTransfer) {
  for (bool file_kept : {true, false}) {
    SCOPED_TRACE(file_kept ? "file in place" : "file gone");
    RunRig rig(Finished);
    std::string dir = rig.home.tmp.Path("dl");
    std::filesystem::create_directories(dir);
    std::string file = dir + "/done.bin";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the task is added.
    if (file_kept) std::ofstream(file) << "x";
    core::Task t = Named("t");
    t.files = {file};
    t.meta["engine.placed"] = "1";
    auto entry = rig.Add(std::move(t));
    T::Pass(*rig.e);
    ASSERT_TRUE(rig.Settled(entry, Status::kCompleted));
    EXPECT_EQ(rig.downloader->runs.load(), file_kept ? 0 : 1);
    // A completed task carries no marker for a next run.
    EXPECT_FALSE(rig.Task(entry).meta.contains("engine.placed"));
  }
}

TEST(Run, CompletionFreesTheSlotAtOnce) {
  // Atomic because the run polls it while the test sets it.
  std::atomic<bool> release{false};
  RunRig rig(
      [&](const core::Context& ctx, const core::Job& job) -> core::Result<core::JobResult> {
        // The first task holds the only slot until released. Watching the context as well lets the
        // engine end the run if the test leaves early.
        if (job.task.id == "first") {
          while (!release.load() && !ctx.IsDone()) ctx.WaitFor(std::chrono::milliseconds(1));
        }
        return Finished(ctx, job);
      },
      {}, [](core::Settings& s) { s.downloads.max_active = 1; });
  auto first = rig.Add(Named("first"));
  T::Pass(*rig.e);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(first); }));
  auto second = rig.Add(Named("second"));
  T::Pass(*rig.e);
  EXPECT_FALSE(rig.Running(second));
  release = true;
  // No tick comes (the clock stands still): the end of the first run kicks the scheduler.
  EXPECT_TRUE(rig.Settled(second, Status::kCompleted));
}

TEST(Run, HostOf) {
  // User, port and path are dropped and letters are lowered. An IPv6 address loses its brackets,
  // as the next line shows.
  EXPECT_EQ(HostOf("https://User@Example.COM:8443/x"), "example.com");
  EXPECT_EQ(HostOf("http://[::1]:80/"), "::1");
  EXPECT_EQ(HostOf("not a url"), "");
}

// The periodic work walks the running index, and the statistics count the live statuses again
// only after a change: both follow every way a run starts and ends and a task changes or goes.
TEST(Run, RunningIndexAndCountsFollowStartsAndEnds) {
  // The task's id picks its fate: one finishes, one fails with an error that isn't retried, and
  // the others run until stopped.
  RunRig rig([](const core::Context& ctx, const core::Job& job) -> core::Result<core::JobResult> {
    if (job.task.id == "done") return Finished(ctx, job);
    if (job.task.id == "bad") {
      return core::Fail(core::Error(core::NewError(core::ErrorKind::kNotFound, "", "gone")));
    }
    return UntilStopped(ctx, job);
  });
  using V = std::vector<core::TaskID>;
  // Lists are compared by position, so want has to name the ids in alphabetical order. Call this
  // only when no run is about to start or end, since the values are read one after another.
  auto expect_runs = [&](const V& want) {
    auto [index, live] = T::Runs(*rig.e);
    EXPECT_EQ(index, live);
    EXPECT_EQ(index, want);
    // kept may reuse earlier counts while fresh counts anew; a change that forgot to mark the
    // counts as stale would make them differ.
    core::GlobalStats kept = T::ComputeStats(*rig.e), fresh = T::FreshStats(*rig.e);
    auto counts = [](const core::GlobalStats& s) {
      return std::vector<int64_t>{s.total,   s.active,  s.queued,    s.waiting,
                                  s.paused,  s.seeding, s.completed, s.failed};
    };
    EXPECT_EQ(counts(kept), counts(fresh));
    EXPECT_EQ(kept.active, static_cast<int64_t>(want.size()));
  };
  (void)T::ComputeStats(*rig.e);
  std::map<std::string, std::shared_ptr<Entry>> entry;
  for (const char* id : {"bad", "done", "paused", "removed", "restarted", "stays"}) {
    entry[id] = rig.Add(Named(id));
  }
  T::Pass(*rig.e);
  ASSERT_TRUE(rig.Settled(entry["done"], Status::kCompleted));
  ASSERT_TRUE(rig.Settled(entry["bad"], Status::kFailed));
  // Finished tasks leave memory once stored, after their run ended: counted on both sides of that
  // step, the kept and the fresh count would differ by it.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return T::Live(*rig.e, "bad") == nullptr && T::Live(*rig.e, "done") == nullptr; }));
  for (const char* id : {"paused", "removed", "restarted", "stays"}) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry[id]); })) << id;
  }
  expect_runs({"paused", "removed", "restarted", "stays"});

  // No wait follows these two calls: both runs must be out of the index by the time they return. A
  // restart is waited for, since its new run still has to begin.
  ASSERT_TRUE(rig.e->Tasks().PauseTask("paused"));
  ASSERT_TRUE(rig.e->Tasks().RemoveTask("removed", {}));
  expect_runs({"restarted", "stays"});
  ASSERT_TRUE(rig.e->Tasks().RestartTask("restarted"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry["restarted"]); }));
  expect_runs({"restarted", "stays"});
  ASSERT_TRUE(rig.e->Tasks().StartTask("paused"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry["paused"]); }));
  expect_runs({"paused", "restarted", "stays"});
  ASSERT_TRUE(rig.e->Tasks().PauseAll());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return T::Runs(*rig.e).second.empty(); }));
  expect_runs({});
  // The three are paused, restarted and stays; the removed task no longer counts.
  EXPECT_EQ(T::ComputeStats(*rig.e).paused, 3);
  // Statuses that change without a run starting or ending.
  ASSERT_TRUE(rig.e->Queues().StopQueue("main"));
  // With the queue stopped, resumed tasks go from paused to queued and none starts, so only the
  // counts change: 3 queued and no runs.
  ASSERT_TRUE(rig.e->Tasks().ResumeAll());
  expect_runs({});
  EXPECT_EQ(T::ComputeStats(*rig.e).queued, 3);
}

}  // namespace
}  // namespace dovrik::engine
