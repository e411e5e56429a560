/*
 * Runs each maintenance operation on a store of the test's own, made by StoreFixture, and checks
 * both the returned number and what is left behind. Rows are seeded through the store's other
 * parts, such as Tasks, Logs and Stats, and mostly read back the same way. Tables checked directly
 * are read through a second, raw connection to the same file. The backup tests look at the
 * destination too: its mode, its contents when reopened as a store, and that a refused path
 * changes nothing on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "store/fixture_testing.h"
#include "support/wait.h"

namespace dovrik::store {
namespace {

using testing::kT0;
using testing::MakeTask;
using testing::QueryInt;
using testing::Raw;
using testing::ReadAll;
using testing::StoreFixture;
using namespace std::chrono_literals;

// Gives 0 for a missing file, as DiskUsage does, so the two can be compared whether or not a
// companion file exists.
int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file
// type: a regular file of 0100600 gives 0600. A missing entry gives 0, which fails the mode checks
// below.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// An empty task makes an engine line. The named task need not exist, which is how the tests make
// orphaned lines.
core::LogEntry Line(std::string task) {
  return {.level = "info", .message = "line", .task_id = std::move(task)};
}

TEST(Counts, ZeroOnANewDatabaseThenEachSet) {
  StoreFixture f;
  auto zero = f.s->Maintenance().Counts(core::Context::Background());
  ASSERT_TRUE(zero);
  // Comparing the JSON text pins the key names and their order along with the zeros.
  EXPECT_EQ(core::DumpJson(core::ToJson(*zero)),
            R"({"tasks":0,"historyRecords":0,"tasksWithSessionData":0,"taskLogLines":0,)"
            R"("engineLogLines":0,"networkErrors":0,"statsDays":0,"trashItems":0})");

  auto done = MakeTask("done");
  done.status = core::Status::kCompleted;
  auto archived = MakeTask("archived");
  archived.archived = true;
  auto sealed = MakeTask("sealed");
  sealed.secrets = std::make_shared<core::TaskSecrets>();
  sealed.secrets->cookies = "sid=1";
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(),
                                     {done, archived, sealed, MakeTask("plain")}));
  // "ghost" has no task, yet its line counts as a task line because its task_id is set: three task
  // lines (done, plain, ghost) and one engine line.
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(),
                                     {Line("done"), Line("plain"), Line(""), Line("ghost")}));
  ASSERT_TRUE(f.s->Stats().AddNetworkError(core::Context::Background(), {.message = "x"}));
  ASSERT_TRUE(
      f.s->Stats().AddDayStats(core::Context::Background(), "2024-01-01", 1, 0, 0, 0, "a", "b"));
  ASSERT_TRUE(
      f.s->Stats().AddDayStats(core::Context::Background(), "2024-01-02", 1, 0, 0, 0, "a", "b"));
  ASSERT_TRUE(f.s->Files().AddTrash(core::Context::Background(),
                                    {.original_path = "/o", .trash_path = "/t"}));
  auto c = f.s->Maintenance().Counts(core::Context::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tasks, 4);
  // "done" counts by its status and "archived" by its flag.
  EXPECT_EQ(c->history_records, 2);
  EXPECT_EQ(c->tasks_with_session_data, 1);
  EXPECT_EQ(c->task_log_lines, 3);
  EXPECT_EQ(c->engine_log_lines, 1);
  EXPECT_EQ(c->network_errors, 1);
  // Both additions share a category and a domain but not a date, so it is the dates that make 2.
  EXPECT_EQ(c->stats_days, 2);
  EXPECT_EQ(c->trash_items, 1);
}

TEST(Clear, LogsStatsAndSecrets) {
  StoreFixture f;
  auto sealed = MakeTask("sealed");
  sealed.secrets = std::make_shared<core::TaskSecrets>();
  sealed.secrets->cookies = "sid=1";
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), sealed));
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(),
                                     {Line("sealed"), Line("sealed"), Line("")}));
  // Two additions to one date with different categories and domains: a single day row with several
  // breakdown rows, so that a clear counting the wrong table would not return 1.
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2024-01-01", 9, 0, 0, 0, "a",
                                       "x.example"));
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2024-01-01", 9, 0, 0, 0, "b",
                                       "y.example"));

  EXPECT_EQ(f.s->Maintenance().ClearLogs(core::Context::Background()).value(),
            3);  // engine lines too
  EXPECT_TRUE(f.s->Logs().EngineLogs(core::Context::Background(), 0)->empty());
  ASSERT_TRUE(f.s->Logs().AppendLog(core::Context::Background(),
                                    Line("sealed")));  // counts again from the table
  EXPECT_EQ(f.s->Logs().TaskLogs(core::Context::Background(), "sealed", 0)->size(), 1u);

  EXPECT_EQ(f.s->Maintenance().ClearStats(core::Context::Background()).value(),
            1);  // days, not breakdown rows
  // One sum is enough for both tables: counts are not negative, so 0 means that each is empty.
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw,
                     "SELECT (SELECT COUNT(*) FROM day_stats_category) + "
                     "(SELECT COUNT(*) FROM day_stats_domain)"),
            0);

  // The task itself outlives its secrets, and clearing again succeeds with 0 rather than failing.
  EXPECT_EQ(f.s->Maintenance().ClearAllSecrets(core::Context::Background()).value(), 1);
  auto task = f.s->Tasks().GetTask(core::Context::Background(), "sealed");
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->has_secrets);
  EXPECT_EQ(f.s->Maintenance().ClearAllSecrets(core::Context::Background()).value(), 0);
}

// The cutoff is kT0 + 100 s throughout, and the seeds lie clearly on either side of it, at 10 s or
// at 200 s and later.
TEST(PurgeHistory, FinishedAndArchivedStoppedTasksBeforeTheCutoff) {
  StoreFixture f;
  struct Seed {
    const char* id;
    core::Status status;
    bool archived;
    int completed, updated;  // seconds after kT0; completed 0: none
    bool purged;
  };
  // The first two rows set completed and updated on opposite sides of the cutoff, to show that the
  // completion time decides. The next two have no completion time, so the update time does. The
  // rest are all old enough and differ only in status and archiving.
  const Seed seeds[] = {
      {"completed old", core::Status::kCompleted, false, 10, 500, true},
      {"completed new", core::Status::kCompleted, false, 200, 10, false},
      {"completed by update time", core::Status::kCompleted, false, 0, 10, true},
      {"completed updated late", core::Status::kCompleted, false, 0, 200, false},
      {"archived paused", core::Status::kPaused, true, 0, 10, true},
      {"archived failed", core::Status::kFailed, true, 0, 10, true},
      {"failed not archived", core::Status::kFailed, false, 0, 10, false},
      {"archived active", core::Status::kActive, true, 0, 10, false},
      {"active", core::Status::kActive, false, 0, 10, false},
  };
  std::vector<core::Task> tasks;
  // Summed from the table, so adding a row keeps the expected number right; here it comes to 4 of
  // 9.
  int purged = 0;
  for (const auto& sp : seeds) {
    auto t = MakeTask(sp.id);
    t.status = sp.status;
    t.archived = sp.archived;
    // Left unset for 0, which makes the purge's COALESCE fall back to updated_at.
    if (sp.completed) t.completed_at = kT0 + std::chrono::seconds(sp.completed);
    t.updated_at = kT0 + std::chrono::seconds(sp.updated);
    purged += sp.purged;
    tasks.push_back(t);
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  // One line each for a purged task, a kept task and the engine; only the first may go.
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(),
                                     {Line("completed old"), Line("active"), Line("")}));
  // The only resume state belongs to a task that is purged, so task_state must end up empty.
  ASSERT_TRUE(f.s->Values().SaveState(core::Context::Background(), "archived paused", {1, 2}));

  EXPECT_EQ(f.s->Maintenance().PurgeHistory(core::Context::Background(), kT0 + 100s).value(),
            purged);
  for (const auto& sp : seeds) {
    SCOPED_TRACE(sp.id);
    EXPECT_EQ(!f.s->Tasks().GetTask(core::Context::Background(), sp.id).has_value(), sp.purged);
  }
  EXPECT_TRUE(f.s->Logs().TaskLogs(core::Context::Background(), "completed old", 0)->empty());
  EXPECT_EQ(f.s->Logs().TaskLogs(core::Context::Background(), "active", 0)->size(), 1u);
  EXPECT_EQ(f.s->Logs().EngineLogs(core::Context::Background(), 0)->size(), 1u);
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_state"), 0);
  // The same cutoff again finds nothing: the first purge left no matching task.
  EXPECT_EQ(f.s->Maintenance().PurgeHistory(core::Context::Background(), kT0 + 100s).value(), 0);
  // The full-text index lost the purged rows with them.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'example'"),
            static_cast<int64_t>(std::size(seeds)) - purged);
}

// Only the two "ghost" lines have a task_id without a task; the line of "kept" and the engine line
// must survive.
TEST(Vacuum, DropsOrphanedTaskLinesAndTruncatesTheLog) {
  StoreFixture f;
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), MakeTask("kept")));
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(),
                                     {Line("kept"), Line("ghost"), Line("ghost"), Line("")}));
  ASSERT_TRUE(f.s->Maintenance().Vacuum(core::Context::Background()));
  EXPECT_TRUE(f.s->Logs().TaskLogs(core::Context::Background(), "ghost", 0)->empty());
  EXPECT_EQ(f.s->Logs().TaskLogs(core::Context::Background(), "kept", 0)->size(), 1u);
  EXPECT_EQ(f.s->Logs().EngineLogs(core::Context::Background(), 0)->size(), 1u);
  // Checked before anything else is written, since a new write would make the log grow again.
  EXPECT_EQ(SizeOf(f.path + "-wal"), 0);
  auto usage = f.s->Maintenance().DiskUsage();
  ASSERT_TRUE(usage);
  // The -wal file is left out of the sum because it was just found to be empty.
  EXPECT_EQ(*usage, SizeOf(f.path) + SizeOf(f.path + "-shm"));

  // DiskUsage could still read the file sizes after the close, so this also proves that it checks
  // for a closed store itself.
  ASSERT_TRUE(f.s->Close());
  EXPECT_TRUE(
      core::Is(f.s->Maintenance().Vacuum(core::Context::Background()).error(), core::ErrClosed));
  EXPECT_TRUE(core::Is(f.s->Maintenance().DiskUsage().error(), core::ErrClosed));
}

TEST(Backup, WritesAnOpenableCopyWhileWritesGoOn) {
  StoreFixture f;
  // Declared before the thread that uses them, as the fixture is, so that the jthread is joined
  // before any of them is destroyed, on an early return too.
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  // Ten tasks per transaction: a consistent copy holds a multiple of ten.
  std::jthread writer([&] {
    // Ids are new in each batch (t0-0 to t0-9, then t1-0 and so on), so every batch adds ten
    // tasks. The cap ends the thread even if stop is never set.
    for (int b = 0; !stop && b < 400; ++b) {
      std::vector<core::Task> tasks;
      for (int i = 0; i < 10; ++i) tasks.push_back(MakeTask(fmt::format("t{}-{}", b, i)));
      if (!f.s->Tasks().SaveTasks(core::Context::Background(), tasks)) return;
      // Counted only after the save succeeded, so batches >= 3 means that at least 30 tasks are
      // stored before the backup starts.
      ++batches;
    }
  });
  // stop is set before FAIL returns from the test; otherwise the join in the jthread's destructor
  // would wait for the remaining batches.
  if (!testsupport::WaitUntil([&] { return batches >= 3; }, std::chrono::seconds(60))) {
    stop = true;
    FAIL() << "the writer saved no batch";
  }
  // Neither folder exists yet, so the backup has to create both levels.
  auto dest = f.dir / "copies/nested/backup.db";
  ASSERT_TRUE(f.s->Maintenance().Backup(core::Context::Background(), dest));
  stop = true;
  writer.join();

  EXPECT_EQ(ModeOf(dest), 0600u);
  EXPECT_EQ(ModeOf(f.dir / "copies"), 0700u);
  auto copy = Store::Open(core::Context::Background(), dest, {.logger = core::Logger()});
  ASSERT_TRUE(copy) << copy.error().Message();
  // One task per page is enough: total covers the whole list, whatever the limit.
  auto page = (*copy)->Tasks().ListTasks(core::Context::Background(), {.limit = 1});
  ASSERT_TRUE(page);
  EXPECT_GE(page->total, 30);
  // A copy that caught part of a batch would show a total such as 37.
  EXPECT_EQ(page->total % 10, 0);
  auto queues = (*copy)->Queues().ListQueues(core::Context::Background());
  ASSERT_TRUE(queues);
  // The default queues are seeded only by the first migration, which the copy already records, so
  // these two came over with the data.
  EXPECT_EQ(queues->size(), 2u);
}

TEST(Backup, RefusesExistingDestinationsAndBadPaths) {
  StoreFixture f;
  auto existing = f.dir / "existing.db";
  std::ofstream(existing) << "keep me";
  auto empty_target = f.dir / "empty-target";
  // Braces create an empty file through a temporary; with parentheses the line would declare a
  // variable named empty_target.
  std::ofstream{empty_target};
  auto dangling = f.dir / "dangling";
  auto dangling_target = f.dir / "elsewhere.db";
  ASSERT_EQ(::symlink(dangling_target.c_str(), dangling.c_str()), 0);
  auto link = f.dir / "link";
  // An empty target is the telling case: VACUUM INTO accepts an empty file, so only the refusal of
  // the link itself keeps the copy out of it.
  ASSERT_EQ(::symlink(empty_target.c_str(), link.c_str()), 0);

  struct Row {
    const char* name;
    std::string path;
    std::string message;
  };
  // The NUL row gives its length, 8, because a string built from the literal alone would stop at
  // "/tmp/a".
  const Row rows[] = {
      {"existing file", existing, "store: backup destination " + existing + " already exists"},
      // A link is refused as it stands: the copy never goes where it points.
      {"dangling link", dangling, "store: backup destination " + dangling + " already exists"},
      {"link to an empty file", link, "store: backup destination " + link + " already exists"},
      {"empty", "", "store: invalid backup path \"\""},
      {"nul", std::string("/tmp/a\0b", 8), "store: invalid backup path \"/tmp/a\\x00b\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.s->Maintenance().Backup(core::Context::Background(), row.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), row.message);
  }
  // Checked after all the rows, so no refused backup may have written to, replaced or followed any
  // entry.
  EXPECT_EQ(ReadAll(existing), "keep me");
  EXPECT_EQ(ReadAll(empty_target), "");
  EXPECT_FALSE(std::filesystem::exists(dangling_target));
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // The destination is new and valid, so the closed store is the only reason left to refuse it.
  ASSERT_TRUE(f.s->Close());
  EXPECT_TRUE(
      core::Is(f.s->Maintenance().Backup(core::Context::Background(), f.dir / "late.db").error(),
               core::ErrClosed));
}

}  // namespace
}  // namespace dovrik::store
