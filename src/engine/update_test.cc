/*
 * Exercises UpdateTask on engines with temporary homes and compares its answer with the stored
 * task and the files on disk. Usually a task is built, placed in engine and store with Keep,
 * patched by id and then checked. The kill test instead saves to the store alone, lets a forked
 * child die partway through a move, and starts another engine on the same home. The
 * running-transfer test uses a RunRig whose downloader counts its runs, so a restart is visible
 * from outside; there the live entry is changed under the engine's lock.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/errors.h"
#include "core/timefmt.h"
#include "engine/completion_testing.h"
#include "engine/control_testing.h"
#include "engine/move_journal.h"
#include "engine/run_testing.h"
#include "store/store.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using core::Status;
using T = EngineTesting;

// The rows share one engine because each patch must be refused and so leaves task a as it was for
// the next row. The chain c on b on a exists for the cycle row: making a wait on c closes the
// loop.
TEST(UpdateTask, RefusalsNameTheMember) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  Keep(*e, *home.store, StoredTask("a", dir));
  core::Task b = StoredTask("b", dir);
  b.depends_on = {"a"};
  Keep(*e, *home.store, b);
  core::Task c = StoredTask("c", dir);
  c.depends_on = {"b"};
  Keep(*e, *home.store, c);

  // Starts from a default patch and lets the row set only the members it is about, so a refusal
  // can come from nothing else.
  auto patch = [](auto fill) {
    core::TaskPatch p;
    fill(p);
    return p;
  };
  struct Row {
    const char* name;
    core::TaskPatch patch;
    const char* field;  // null: not a ValidationError
    // With a field this is the ValidationError's bare message; without one it is the error's whole
    // text. The cycle row therefore expects no prefix, while the check after the loop sees
    // "dependsOn: " in front.
    std::string message;
  } rows[] = {
      {"blank name", patch([](auto& p) { p.name = "  "; }), "name", "the name cannot be empty"},
      {"priority 4", patch([](auto& p) { p.priority = 4; }), "priority", "must be between 0 and 3"},
      {"priority -1 before speed", patch([](auto& p) { p.priority = -1; p.speed_limit = -1; }),
       "priority", "must be between 0 and 3"},
      {"speed", patch([](auto& p) { p.speed_limit = -1; }), "speedLimit", "must not be negative"},
      {"queue", patch([](auto& p) { p.queue_id = " nope "; }), nullptr, "queue not found: nope"},
      {"group", patch([](auto& p) { p.group_id = "g1"; }), nullptr, "group not found: g1"},
      {"time", patch([](auto& p) { p.scheduled_at = "tomorrow"; }), "scheduledAt",
       "must be an RFC 3339 time or empty"},
      {"unknown dependency", patch([](auto& p) { p.depends_on = std::vector<core::TaskID>{"zz"}; }),
       "dependsOn", "unknown task zz"},
      {"cycle", patch([](auto& p) { p.depends_on = std::vector<core::TaskID>{"c"}; }), "dependsOn",
       "dependency cycle through a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = e->Tasks().UpdateTask(Bg(), "a", row.patch);
    ASSERT_FALSE(r);
    auto v = core::As<core::ValidationError>(r.error());
    if (row.field) {
      // Fatal, because the next two checks dereference v.
      ASSERT_NE(v, nullptr) << r.error().Message();
      EXPECT_EQ(v->field, row.field);
      EXPECT_EQ(v->message, row.message);
    } else {
      EXPECT_EQ(r.error().Message(), row.message);
    }
  }
  // A cycle is named by the task being changed: c waits on b, b on a, and a would wait on c.
  auto r = e->Tasks().UpdateTask(
      Bg(), "a", patch([](auto& p) { p.depends_on = std::vector<core::TaskID>{"c"}; }));
  EXPECT_EQ(r.error().Message(), "dependsOn: dependency cycle through a");
  EXPECT_TRUE(e->Tasks().GetTask("a").value().depends_on.empty())
      << "a refused patch changes nothing";
  // The patch is empty, so the unknown id alone causes the refusal: the task is looked up even
  // when there is nothing to change.
  auto missing = e->Tasks().UpdateTask(Bg(), "zz", {});
  EXPECT_TRUE(core::Is(missing.error(), core::ErrTaskNotFound));
}

// A future time turns a paused or queued task into a scheduled one, and a past time leaves a
// paused one paused. Clearing the time queues a scheduled task but does not wake a paused one.
// Failed and completed tasks take the new time without changing status. Dropping the dependencies
// releases a task that waits for them, not one that waits to retry.
TEST(UpdateTask, ScheduleAndDependenciesByState) {
  struct Row {
    const char* name;
    Status status;
    core::WaitReason reason = core::WaitReason::kNone;
    bool had_time = false;
    // Three cases: no value leaves the patch's time unset, an empty string asks to clear the time,
    // and an offset is turned into a timestamp in the loop.
    std::optional<std::string> at;  // "+1h", "-1h" or ""
    bool drop_deps = false;
    Status want;
  } rows[] = {
      {.name = "paused, future",
       .status = Status::kPaused,
       .at = "+1h",
       .want = Status::kScheduled},
      {.name = "paused, past", .status = Status::kPaused, .at = "-1h", .want = Status::kPaused},
      {.name = "queued, future",
       .status = Status::kQueued,
       .at = "+1h",
       .want = Status::kScheduled},
      {.name = "paused, cleared",
       .status = Status::kPaused,
       .had_time = true,
       .at = "",
       .want = Status::kPaused},
      {.name = "scheduled, cleared",
       .status = Status::kScheduled,
       .had_time = true,
       .at = "",
       .want = Status::kQueued},
      {.name = "scheduled, future",
       .status = Status::kScheduled,
       .had_time = true,
       .at = "+1h",
       .want = Status::kScheduled},
      {.name = "failed, future", .status = Status::kFailed, .at = "+1h", .want = Status::kFailed},
      {.name = "completed, future",
       .status = Status::kCompleted,
       .at = "+1h",
       .want = Status::kCompleted},
      {.name = "waiting for dependencies, none left",
       .status = Status::kWaiting,
       .reason = core::WaitReason::kDependencies,
       .drop_deps = true,
       .want = Status::kQueued},
      {.name = "waiting to retry, none left",
       .status = Status::kWaiting,
       .reason = core::WaitReason::kRetry,
       .drop_deps = true,
       .want = Status::kWaiting},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh home for each row lets them all use the id t1 without seeing an earlier row's stored
    // state.
    EngineHome home;
    auto e = home.NewEngine();
    // Read once, so the old and new times share a base: "scheduled, future" moves from now plus 5
    // minutes to now plus 60.
    core::Time now = home.clock.Now();
    core::Task t = StoredTask("t1", home.tmp.Path("dl"));
    t.status = row.status;
    t.wait_reason = row.reason;
    if (row.had_time) t.scheduled_at = now + std::chrono::minutes(5);
    Keep(*e, *home.store, t);
    core::TaskPatch p;
    if (row.at) {
      // The sign comes from comparing with "+1h"; any other non-empty text counts as one hour
      // back, so "-1h" gives -1 times one hour.
      p.scheduled_at =
          row.at->empty()
              ? ""
              : core::FormatRFC3339(now + (*row.at == "+1h" ? 1 : -1) * std::chrono::hours(1));
    }
    // An engaged optional holding an empty list means "depend on nothing", which differs from a
    // patch that does not mention dependencies.
    if (row.drop_deps) p.depends_on = std::vector<core::TaskID>{};
    auto got = e->Tasks().UpdateTask(Bg(), "t1", p);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, row.want);
    if (row.at) {
      // Holds for failed and completed rows too: their status stays, yet the time is recorded.
      EXPECT_EQ(got->scheduled_at.has_value(), !row.at->empty());
    }
    EXPECT_EQ(home.store->Tasks().GetTask(Bg(), "t1").value().status, row.want) << "stored";
  }
}

// A completed single-file task in dl/.
struct FinishedFile {
  // Member order matters. The engine, folder and file are initialised from home, and the task from
  // folder and file. Destruction runs in reverse, so the engine goes before the home it was made
  // from.
  EngineHome home;
  std::unique_ptr<Engine> e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  std::string file = home.tmp.Write("dl/t1.bin", "payload");
  // Built but not yet stored, so a test can still alter it, for example by adding a warning,
  // before passing it to Keep or SaveTask.
  core::Task t = [&] {
    core::Task t = StoredTask("t1", dir);
    t.status = Status::kCompleted;
    t.path = file;
    t.files = {file};
    return t;
  }();
};

// Each block builds its own home, so files and tasks named t1 in one block cannot affect another.
// The first block is a sequence, though: its later steps start from the name and path the earlier
// ones left.
TEST(UpdateTask, RenamingAFinishedFile) {
  {
    FinishedFile f;
    Keep(*f.e, *f.home.store, f.t);
    auto got = f.e->Tasks().UpdateTask(Bg(), "t1", {.name = "t1.bin"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta.at("engine.nameLocked"), "1") << "the same name still locks it";
    EXPECT_EQ(ReadAll(f.file), "payload");

    got = f.e->Tasks().UpdateTask(Bg(), "t1", {.name = "renamed.bin"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->path, f.dir + "/renamed.bin");
    // The files list has to follow the path; a rename that updated just one of them would leave
    // the task pointing at a file that is gone.
    EXPECT_EQ(got->files, std::vector<std::string>{f.dir + "/renamed.bin"});
    EXPECT_EQ(ReadAll(f.dir + "/renamed.bin"), "payload");
    EXPECT_FALSE(fs::exists(f.file));
    EXPECT_FALSE(fs::exists(f.home.paths.data + "/moves/t1.json")) << "dropped once stored";
    EXPECT_EQ(f.home.store->Tasks().GetTask(Bg(), "t1").value().path, f.dir + "/renamed.bin");

    // Onto an existing file: refused, nothing changes.
    f.home.tmp.Write("dl/taken.bin", "theirs");
    auto r = f.e->Tasks().UpdateTask(Bg(), "t1", {.name = "taken.bin"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrConflict));
    EXPECT_EQ(r.error().Message(), "conflict: " + f.dir + "/taken.bin already exists");
    // The disk alone would not show a half-applied refusal, so the task's name is checked as well.
    EXPECT_EQ(f.e->Tasks().GetTask("t1").value().name, "renamed.bin");
    EXPECT_EQ(ReadAll(f.dir + "/taken.bin"), "theirs");

    // A new folder moves it there.
    got = f.e->Tasks().UpdateTask(Bg(), "t1", {.dir = f.home.tmp.Path("other/deeper")});
    ASSERT_TRUE(got) << got.error().Message();
    // The patch gave only a folder, so the file arrives as renamed.bin, the name from the
    // successful rename and not from the refused one.
    EXPECT_EQ(ReadAll(f.home.tmp.Path("other/deeper/renamed.bin")), "payload");
  }
  {
    // Skipped by the collision policy: the file at the path is someone else's.
    FinishedFile f;
    // Set before Keep so that the engine sees the warning. With it, a new name changes the task's
    // record only, and the file at its path stays where it is.
    f.t.warnings = {"collision_skipped"};
    Keep(*f.e, *f.home.store, f.t);
    auto got = f.e->Tasks().UpdateTask(Bg(), "t1", {.name = "mine.bin"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "mine.bin");
    EXPECT_EQ(ReadAll(f.file), "payload");
    EXPECT_FALSE(fs::exists(f.dir + "/mine.bin"));
  }
  {
    // An output that is the task's own folder is never moved as a whole.
    FinishedFile f;
    f.t.path = f.dir;
    Keep(*f.e, *f.home.store, f.t);
    auto r = f.e->Tasks().UpdateTask(Bg(), "t1", {.dir = f.home.tmp.Path("elsewhere")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "conflict: " + f.dir +
                                       " is a folder shared with other files and is not moved or "
                                       "renamed as a whole");
    EXPECT_TRUE(fs::exists(f.file));
  }
  {
    // A paused torrent's data follows a new folder under its name; a new name moves nothing.
    EngineHome home;
    auto e = home.NewEngine();
    // The data lies at folder plus task name, dl/show, so a folder patch has to carry the whole
    // show directory along.
    home.tmp.Write("dl/show/ep1.mkv", "one");
    core::Task t = StoredTask("t1", home.tmp.Path("dl"));
    t.kind = core::Kind::kTorrent;
    t.name = "show";
    t.status = Status::kPaused;
    Keep(*e, *home.store, t);
    ASSERT_TRUE(e->Tasks().UpdateTask(Bg(), "t1", {.dir = home.tmp.Path("tv")}));
    EXPECT_EQ(ReadAll(home.tmp.Path("tv/show/ep1.mkv")), "one");
    EXPECT_FALSE(fs::exists(home.tmp.Path("dl/show")));
    ASSERT_TRUE(e->Tasks().UpdateTask(Bg(), "t1", {.name = "series"}));
    // The directory is still called show although the task is now named series.
    EXPECT_TRUE(fs::exists(home.tmp.Path("tv/show/ep1.mkv")));
  }
}

// SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays exactly as the
// step left it. The exit after it keeps the function from returning; its code would fail the
// parent's check for death by signal.
[[noreturn]] void KillSelf() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(99);
}

// A rename or move of a finished file killed at each step: the next start finishes or undoes it,
// and the stored task names where the file is.
TEST(UpdateTask, MoveSurvivesAKillBetweenItsSteps) {
  struct Case {
    std::string_view point;
    bool cross;  // the new folder on /dev/shm
    // Whether the next start is expected to finish the move, with the file at the new place, or
    // undo it. In these cases only a kill after the claimed stage leads to a finished move.
    bool completed;
  } cases[] = {
      {.point = kStageJournalWritten, .cross = false, .completed = false},
      {.point = kStageJournalWritten, .cross = true, .completed = false},
      {.point = kStageJournalCopied, .cross = true, .completed = false},
      {.point = kStageJournalClaimed, .cross = true, .completed = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.point, c.cross ? "across volumes" : "on one volume"));
    FinishedFile f;
    // /dev/shm is normally a file system of its own in memory, and a rename cannot cross file
    // systems, so the move there has to copy the data.
    platform::ScopedTempDir shm("dovrik-update", "/dev/shm");
    ASSERT_TRUE(f.home.store->Tasks().SaveTask(Bg(), f.t));
    // Engine first, then the store, and both before the fork: a child receives a copy of the
    // memory but only the calling thread, so a live engine would arrive there without its workers.
    f.e.reset();
    f.home.store.reset();
    std::string to_dir = c.cross ? shm.Path("moved") : f.dir;
    std::string to = to_dir + "/new.bin";

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through a signal or _exit. Returning would run the rest of the test a
    // second time in the copied process.
    if (pid == 0) {
      auto e = f.home.NewEngine();
      if (!e->Start(Bg())) ::_exit(3);
      // The hook goes in after Start and before the patch, so the kill falls within this move.
      CompletionTesting::SetStageHook(*e, [&](std::string_view p) {
        if (p == c.point) KillSelf();
      });
      core::TaskPatch p;
      p.name = "new.bin";
      if (c.cross) p.dir = to_dir;
      (void)e->Tasks().UpdateTask(Bg(), "t1", p);
      ::_exit(3);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 3, from a failed start or a stage that was not reached, is no signal and stops the
    // test here instead of passing as a recovered move.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    auto e = f.home.NewEngine();
    // Recovery happens in this start; everything below checks its result without another patch.
    ASSERT_TRUE(e->Start(Bg()));
    core::Task after = e->Tasks().GetTask("t1").value();
    std::string where = c.completed ? to : f.file;
    EXPECT_EQ(after.path, where);
    EXPECT_EQ(after.files, std::vector<std::string>{where});
    EXPECT_EQ(ReadAll(where), "payload");
    // The place not chosen must be empty, so that one copy of the payload remains: after a kill at
    // the copied stage that means nothing at the new path.
    EXPECT_FALSE(fs::exists(c.completed ? f.file : to));
    EXPECT_FALSE(fs::exists(f.home.paths.data + "/moves/t1.json"));
    // The staging path in the target folder must be gone as well, whether the move was finished or
    // undone.
    EXPECT_FALSE(fs::exists(StagePathIn(to_dir, "t1")));
    (void)e->Close();
  }
}

// A run that counts connections and stays until stopped.
struct Counting {
  // Atomic because the test polls these values while the engine's run writes them.
  std::atomic<int> runs{0};
  std::atomic<int64_t> last_connections{0};
  ScriptedDownloader::RunFn Fn() {
    return [this](const core::Context& ctx, const core::Job& job) -> core::Result<core::JobResult> {
      // Stored before the counter is raised, so a test that has seen runs reach 2 reads the second
      // run's connection count and not the first's.
      last_connections = job.task.options.connections;
      runs.fetch_add(1);
      return UntilStopped(ctx, job);
    };
  }
};

TEST(UpdateTask, RunningTransfer) {
  // Declared before the rig, and so destroyed after it, because the function given to the rig
  // keeps a pointer to this object.
  Counting downloader;
  RunRig rig(downloader.Fn());
  auto entry = rig.Add(StoredTask("t1", rig.home.tmp.Path("dl")));
  T::Pass(*rig.e);
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return downloader.runs.load() == 1 && rig.Running(entry); }));

  // The same count changes nothing; a new one restarts the transfer once with it.
  ASSERT_TRUE(rig.e->Tasks().UpdateTask(Bg(), "t1", {.connections = 0}));
  ASSERT_TRUE(rig.e->Tasks().UpdateTask(Bg(), "t1", {.connections = 3}));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return downloader.runs.load() == 2 && rig.Running(entry); }));
  EXPECT_EQ(downloader.last_connections.load(), 3);
  auto log = rig.e->Contents().TaskLog("t1", 0).value();
  // One log entry for two patches shows that the unchanged count of 0 caused no restart and the
  // change to 3 caused one.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const core::LogEntry& l) {
                            return l.message == "connections changed: transfer restarted";
                          }),
            1);
  EXPECT_EQ(downloader.runs.load(), 2);

  // A name may change while transferring; the placement will use it.
  auto got = rig.e->Tasks().UpdateTask(Bg(), "t1", {.name = "later.bin"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "later.bin");

  // A finalizing run refuses a new name.
  T::WithLock(*rig.e, [&] { entry->run->processing = true; });
  auto r = rig.e->Tasks().UpdateTask(Bg(), "t1", {.name = "other.bin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid state for this operation: the task is being finalized");
  // Cleared again so that the next refusal cannot come from the finalizing check.
  T::WithLock(*rig.e, [&] { entry->run->processing = false; });

  // A running torrent refuses a new folder.
  T::WithLock(*rig.e, [&] { entry->t->kind = core::Kind::kTorrent; });
  // Only the kind of the live entry was switched; the transfer itself still runs, which is what
  // makes the folder change refusable.
  r = rig.e->Tasks().UpdateTask(Bg(), "t1", {.dir = rig.home.tmp.Path("x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dir: pause the torrent before changing its name or directory");
}

TEST(UpdateTask, SecretsFollowHeadersAndCookies) {
  EngineHome home;
  auto e = home.NewEngine();
  core::Task t = StoredTask("t1", home.tmp.Path("dl"));
  t.status = Status::kPaused;
  Keep(*e, *home.store, t);
  core::TaskPatch set;
  set.cookies = "sid=1";
  // One header of each sort: Authorization must end up among the secrets, X-Plain in the ordinary
  // options.
  set.headers = core::StringMap{{"Authorization", "Bearer x"}, {"X-Plain", "yes"}};
  auto got = e->Tasks().UpdateTask(Bg(), "t1", set);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->has_secrets);
  // The returned task only tells that secrets exist; their values are read from the store below.
  EXPECT_EQ(got->secrets, nullptr);
  EXPECT_EQ(got->options.headers, (core::StringMap{{"X-Plain", "yes"}}));
  auto stored = home.store->Tasks().GetTask(Bg(), "t1").value();
  ASSERT_NE(stored.secrets, nullptr);
  EXPECT_EQ(stored.secrets->cookies, "sid=1");
  EXPECT_EQ(stored.secrets->headers.at("Authorization"), "Bearer x");

  core::TaskPatch clear;
  // Cookies and headers are set but empty, which asks for removal; leaving them out of the patch
  // would not express that.
  clear.cookies = "";
  clear.headers = core::StringMap{};
  got = e->Tasks().UpdateTask(Bg(), "t1", clear);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_secrets);
  stored = home.store->Tasks().GetTask(Bg(), "t1").value();
  EXPECT_TRUE(core::IsEmpty(stored.secrets.get())) << "the sealed row is gone";

  // A store without a cipher keeps no secrets and says so once.
  EngineHome bare;
  bare.OpenStore(false);
  auto e2 = bare.NewEngine();
  Keep(*e2, *bare.store, t);
  ASSERT_TRUE(e2->Tasks().UpdateTask(Bg(), "t1", set));
  // The same patch a second time: the warning is already there and must not be added again.
  got = e2->Tasks().UpdateTask(Bg(), "t1", set);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::count(got->warnings.begin(), got->warnings.end(), "secrets_not_stored"), 1);
}

}  // namespace
}  // namespace dovrik::engine
