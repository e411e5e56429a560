#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/errors.h"
#include "engine/control_testing.h"
#include "engine/run_testing.h"
#include "store/store.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using CT = ControlTesting;
using T = EngineTesting;
using core::Status;

enum class Op { kStart, kBulkStart, kPause, kResume, kBulkResume, kRestart, kBulkRestart };

const char* OpName(Op op) {
  switch (op) {
    case Op::kStart: return "start";
    case Op::kBulkStart: return "bulk start";
    case Op::kPause: return "pause";
    case Op::kResume: return "resume";
    case Op::kBulkResume: return "bulk resume";
    case Op::kRestart: return "restart";
    case Op::kBulkRestart: return "bulk restart";
  }
  return "";
}

core::Result<void> Apply(Engine& e, Op op, const core::TaskID& id) {
  switch (op) {
    case Op::kStart:
      return e.Tasks().StartTask(id);
    case Op::kBulkStart: return CT::Start(e, id, false);
    case Op::kPause:
      return e.Tasks().PauseTask(id);
    case Op::kResume:
      return e.Tasks().ResumeTask(id);
    case Op::kBulkResume: return CT::Resume(e, id, false);
    case Op::kRestart:
      return e.Tasks().RestartTask(id);
    case Op::kBulkRestart: return CT::Restart(e, id, false);
  }
  return {};
}

enum class State {
  kQueued,
  kScheduled,
  kWaiting,
  kPaused,
  kPausedLater,
  kConfirm,
  kFailed,
  kCompleted,
  kMissing
};

// A stored task t1 in the state, with progress to lose on a restart.
core::Task InState(State s, const std::string& dir, core::Time now) {
  core::Task t = StoredTask("t1", dir);
  t.downloaded = 500;
  t.size = 1000;
  t.attempts = 2;
  t.meta["files.ownedDirs"] = dir + "/sub";
  switch (s) {
    case State::kQueued: t.status = Status::kQueued; break;
    case State::kScheduled:
      t.status = Status::kScheduled;
      t.scheduled_at = now + std::chrono::hours(1);
      break;
    case State::kWaiting:
      t.status = Status::kWaiting;
      t.wait_reason = core::WaitReason::kRetry;
      t.phase = "connecting";
      break;
    case State::kPaused: t.status = Status::kPaused; break;
    case State::kPausedLater:
      t.status = Status::kPaused;
      t.scheduled_at = now + std::chrono::hours(1);
      break;
    case State::kConfirm:
      t.status = Status::kPaused;
      t.tags = {"confirm"};
      break;
    case State::kFailed:
      t.status = Status::kFailed;
      t.error = core::NewError(core::ErrorKind::kServerError, "get", "gone");
      break;
    case State::kCompleted:
      t.status = Status::kCompleted;
      t.path = dir + "/t1.bin";
      t.files = {dir + "/t1.bin"};
      t.downloaded = 1000;
      break;
    case State::kMissing: break;
  }
  return t;
}

// Every operation in every state of a task without a run, on an engine that is not started (a
// started one would run the queued tasks at once).
TEST(Control, StateTableWithoutARun) {
  constexpr const char* kCompleted =
      "invalid state for this operation: the task is completed (restart it to download it again)";
  constexpr const char* kConfirm =
      "invalid state for this operation: the download waits for its confirmation (confirm it, or "
      "start it on its own)";
  struct Row {
    State state;
    Op op;
    Status want = Status::kQueued;
    const char* err = nullptr;
    bool scheduled = false;  // the scheduled time is still set
    bool reset = false;      // progress discarded
    bool force = false;
  } rows[] = {
      {.state = State::kQueued, .op = Op::kStart, .force = true},
      {.state = State::kQueued, .op = Op::kPause, .want = Status::kPaused},
      {.state = State::kQueued, .op = Op::kResume},
      {.state = State::kQueued, .op = Op::kRestart, .reset = true},
      {.state = State::kScheduled, .op = Op::kStart, .force = true},
      {.state = State::kScheduled, .op = Op::kPause, .want = Status::kPaused, .scheduled = true},
      {.state = State::kScheduled, .op = Op::kResume},
      {.state = State::kScheduled,
       .op = Op::kRestart,
       .want = Status::kQueued,
       .scheduled = true,
       .reset = true},
      {.state = State::kWaiting, .op = Op::kStart, .force = true},
      {.state = State::kWaiting, .op = Op::kPause, .want = Status::kPaused},
      {.state = State::kWaiting, .op = Op::kResume},
      {.state = State::kWaiting, .op = Op::kRestart, .reset = true},
      {.state = State::kPaused, .op = Op::kStart, .force = true},
      {.state = State::kPaused, .op = Op::kPause, .want = Status::kPaused},
      {.state = State::kPaused, .op = Op::kResume},
      {.state = State::kPaused, .op = Op::kRestart, .reset = true},
      {.state = State::kPausedLater,
       .op = Op::kResume,
       .want = Status::kScheduled,
       .scheduled = true},
      {.state = State::kConfirm, .op = Op::kStart, .force = true},
      {.state = State::kConfirm, .op = Op::kBulkStart, .want = Status::kPaused, .err = kConfirm},
      {.state = State::kConfirm, .op = Op::kPause, .want = Status::kPaused},
      {.state = State::kConfirm, .op = Op::kResume},
      {.state = State::kConfirm, .op = Op::kBulkResume, .want = Status::kPaused, .err = kConfirm},
      {.state = State::kConfirm, .op = Op::kRestart, .reset = true},
      {.state = State::kConfirm, .op = Op::kBulkRestart, .want = Status::kPaused, .err = kConfirm},
      {.state = State::kFailed, .op = Op::kStart, .force = true},
      {.state = State::kFailed,
       .op = Op::kPause,
       .want = Status::kFailed,
       .err = "invalid state for this operation: cannot pause a failed task"},
      {.state = State::kFailed, .op = Op::kResume},
      {.state = State::kFailed, .op = Op::kRestart, .reset = true},
      {.state = State::kCompleted, .op = Op::kStart, .want = Status::kCompleted, .err = kCompleted},
      {.state = State::kCompleted,
       .op = Op::kPause,
       .want = Status::kCompleted,
       .err = "invalid state for this operation: cannot pause a completed task"},
      {.state = State::kCompleted,
       .op = Op::kResume,
       .want = Status::kCompleted,
       .err = kCompleted},
      {.state = State::kCompleted, .op = Op::kRestart, .reset = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("state {} {}", static_cast<int>(row.state), OpName(row.op)));
    EngineHome home;
    auto e = home.NewEngine();
    core::Task t = InState(row.state, home.tmp.Path("dl"), home.clock.Now());
    Keep(*e, *home.store, t);
    ASSERT_TRUE(home.store->Values().SaveState(Bg(), "t1", B("state")));

    auto r = Apply(*e, row.op, "t1");
    if (row.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), row.err);
      EXPECT_TRUE(core::Is(r.error(), core::ErrInvalidState));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
    }
    core::Task got = e->Tasks().GetTask("t1").value();
    EXPECT_EQ(got.status, row.want);
    EXPECT_EQ(got.scheduled_at.has_value(), row.scheduled);
    EXPECT_EQ(got.wait_reason, core::WaitReason::kNone);
    EXPECT_EQ(got.downloaded, row.reset ? 0 : t.downloaded);
    EXPECT_EQ(got.meta.contains("files.ownedDirs"), !row.reset);
    EXPECT_EQ(got.size, 1000) << "a restart keeps the size";
    auto state = home.store->Values().LoadState(Bg(), "t1").value();
    EXPECT_EQ(state.has_value(), !row.reset) << "the resume state goes with a restart only";
    if (row.state == State::kFailed && !row.err) {
      EXPECT_EQ(got.attempts, 0);
      EXPECT_EQ(got.error, nullptr);
    }
    if (row.state == State::kWaiting && row.op == Op::kPause) {
      EXPECT_EQ(got.phase, "connecting");
    }
    if (row.reset) {
      EXPECT_TRUE(got.path.empty());
      EXPECT_TRUE(got.files.empty());
    }
    auto live = T::Live(*e, "t1");
    if (row.force) {
      ASSERT_NE(live, nullptr);
      EXPECT_TRUE(CT::Force(*e, live)) << "the scheduler takes it first";
    }
    // Finished tasks leave memory again once stored; the stored copy is what they left.
    if (core::IsTerminal(got.status)) {
      EXPECT_EQ(live, nullptr);
    }
    auto stored = home.store->Tasks().GetTask(Bg(), "t1").value();
    EXPECT_EQ(stored.status, got.status);
  }
}

TEST(Control, UnknownTaskAndClosedEngine) {
  EngineHome home;
  auto e = home.NewEngine();
  for (Op op : {Op::kStart, Op::kPause, Op::kResume, Op::kRestart}) {
    SCOPED_TRACE(OpName(op));
    auto r = Apply(*e, op, "nope");
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrTaskNotFound));
    EXPECT_EQ(r.error().Message(), "task not found: nope");
  }
  Keep(*e, *home.store, StoredTask("t1", home.tmp.Path("dl")));
  ASSERT_TRUE(e->Close());
  for (Op op : {Op::kStart, Op::kPause, Op::kResume, Op::kRestart}) {
    SCOPED_TRACE(OpName(op));
    auto r = Apply(*e, op, "t1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrClosed));
  }
}

// A downloader that runs until stopped, or, while stubborn is set, until let go.
struct Stubborn {
  std::atomic<bool> stubborn{false};
  std::atomic<bool> let_go{false};
  std::atomic<int> runs{0};
  ScriptedDownloader::RunFn Fn() {
    return [this](const core::Context& ctx, const core::Job& job) -> core::Result<core::JobResult> {
      runs.fetch_add(1);
      job.report->Progress(300, 1000);
      if (stubborn.load()) {
        testsupport::WaitUntil([&] { return let_go.load(); }, std::chrono::seconds(60));
      } else {
        ctx.Wait();
      }
      return core::Fail(core::Error(core::NewError(core::ErrorKind::kCanceled, "", "canceled")));
    };
  }
};

TEST(Control, RunningTask) {
  Stubborn downloader;
  RunRig rig(downloader.Fn());
  auto entry = rig.Add(StoredTask("t1", rig.home.tmp.Path("dl")));
  T::Pass(*rig.e);
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return rig.Running(entry) && downloader.runs.load() == 1; }));

  // Start and resume of a running task change nothing.
  ASSERT_TRUE(rig.e->Tasks().StartTask("t1"));
  ASSERT_TRUE(rig.e->Tasks().ResumeTask("t1"));
  EXPECT_TRUE(rig.Running(entry));
  EXPECT_EQ(rig.StatusOf(entry), Status::kActive);

  // Pause stops the run; its end makes the task paused with its progress kept.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Task(entry).downloaded == 300; }));
  ASSERT_TRUE(rig.e->Tasks().PauseTask("t1"));
  EXPECT_FALSE(rig.Running(entry)) << "pause waits for the run";
  EXPECT_EQ(rig.StatusOf(entry), Status::kPaused);
  EXPECT_EQ(rig.Task(entry).downloaded, 300);

  // Restart of a running task: stopped, reset, queued, and run again.
  ASSERT_TRUE(rig.e->Tasks().StartTask("t1"));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return downloader.runs.load() == 2 && rig.Running(entry); }));
  ASSERT_TRUE(rig.e->Tasks().RestartTask("t1"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return downloader.runs.load() == 3; }));
  auto log = rig.e->Contents().TaskLog("t1", 0).value();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const core::LogEntry& l) { return l.message == "task restarted"; }));
}

TEST(Control, RunThatIgnoresTheStop) {
  Stubborn downloader;
  downloader.stubborn = true;
  RunRig rig(downloader.Fn());
  CT::SetStopTimeout(*rig.e, std::chrono::milliseconds(50));
  auto entry = rig.Add(StoredTask("t1", rig.home.tmp.Path("dl")));
  T::Pass(*rig.e);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Task(entry).downloaded == 300; }));

  // A restart gives up, and the run, once it returns, leaves the task paused and not reset.
  auto r = rig.e->Tasks().RestartTask("t1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrConflict));
  EXPECT_EQ(r.error().Message(), "conflict: the download did not stop in time, try again");
  EXPECT_FALSE(CT::Busy(*rig.e, entry));
  downloader.let_go = true;
  ASSERT_TRUE(rig.Settled(entry, Status::kPaused));
  EXPECT_EQ(rig.Task(entry).downloaded, 300);

  // A pause counts as done at once and says so in the engine log.
  downloader.let_go = false;
  ASSERT_TRUE(rig.e->Tasks().StartTask("t1"));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return rig.Running(entry) && downloader.runs.load() == 2; }));
  ASSERT_TRUE(rig.e->Tasks().PauseTask("t1"));
  EXPECT_EQ(rig.home.LogCount("a paused download did not stop in time"), 1u);
  downloader.let_go = true;
  ASSERT_TRUE(rig.Settled(entry, Status::kPaused));
}

TEST(Control, FinalizingRun) {
  EngineHome home;
  auto e = home.NewEngine();
  auto entry = Keep(*e, *home.store, StoredTask("t1", home.tmp.Path("dl")));
  auto run = T::Launch(*e, entry, [&](std::shared_ptr<RunCtl> run) {
    T::WithLock(*e, [&] {
      run->processing = true;
      entry->t->status = Status::kProcessing;
    });
    run->fctx.Wait();
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    bool p = false;
    T::WithLock(*e, [&] { p = run->processing; });
    return p;
  }));
  auto r = e->Tasks().PauseTask("t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid state for this operation: the task is being finalized");
  ASSERT_TRUE(e->Tasks().StartTask("t1")) << "a running task is left alone";
  // A restart cancels the finalization and resets the task.
  ASSERT_TRUE(e->Tasks().RestartTask("t1"));
  EXPECT_TRUE(run->done->IsClosed());
  EXPECT_EQ(e->Tasks().GetTask("t1").value().status, Status::kQueued);
}

}  // namespace
}  // namespace dovrik::engine
