/*
 * Exercises opening, closing and transactions of a store against real SQLite files, a fresh
 * temporary folder for each database. One group of tests covers bad paths, permissions, damaged
 * files and a locked file at opening; the other covers rollback, snapshots, refused writes and the
 * ways to close. Several tests act through the store and then look behind it, by a raw connection
 * or the file's bytes, so the store's own answers are not the sole evidence. Where timing matters,
 * an atomic flag or a pipe tells the test that the other side has reached its state before the
 * test goes on.
 */
#include "store/store.h"
#include "store/schema.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "store/store_testing.h"
#include "support/wait.h"

namespace dovrik::store {
namespace {

using testing::CapturedLog;
using testing::DamageIndex;
using testing::MakeTask;
using testing::QueryInt;
using testing::Raw;
using testing::TempDir;
using namespace std::chrono_literals;

// A failed opening is recorded without ending the test and gives null, so a caller that goes on to
// use the store asserts on the pointer first.
std::unique_ptr<Store> MustOpen(const std::string& path, OpenOptions opts = {}) {
  // An untouched options value carries the process-wide logger, recognised by its handler, and
  // gets an empty one instead. A logger the test passes, such as that of CapturedLog, has another
  // handler and stays.
  if (opts.logger.handler() == core::DefaultLogger().handler()) opts.logger = core::Logger();
  auto s = Store::Open(core::Context::Background(), path, std::move(opts));
  // ASSERT_TRUE returns without a value and would not compile in a function that returns a
  // pointer. The message is built on failure alone, so error() is not asked of a success.
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(StoreOpen, RefusesBadPaths) {
  struct Row {
    const char* name;
    std::string path;
    std::string want;
  };
  // The last path gives its length, 8, because a plain literal would end at the embedded zero byte
  // and lose the "b". The expected message shows that byte as the four characters \x00.
  Row rows[] = {
      {"empty", "", "store: invalid database path \"\""},
      {"query", "/tmp/a?b.db", "store: invalid database path \"/tmp/a?b.db\""},
      {"fragment", "/tmp/a#b.db", "store: invalid database path \"/tmp/a#b.db\""},
      {"nul", std::string("/tmp/a\0b", 8), "store: invalid database path \"/tmp/a\\x00b\""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Store::Open(core::Context::Background(), row.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), row.want);
  }
}

TEST(StoreOpen, CreatesFoldersAndFileOwnerOnlyAndReopens) {
  TempDir dir;
  auto path = dir / "a/b/dovrik.db";
  {
    // The scope ends the first store before the file is inspected and opened again.
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Path(), path);
    EXPECT_FALSE(s->HasCipher());
    ASSERT_TRUE(s->Close());
  }
  struct stat st;
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions. Both folders were
  // missing, so the modes checked here are those the store gave them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT MAX(version) FROM schema_migrations"), kSchemaVersion);
  EXPECT_EQ(QueryInt(raw, "PRAGMA foreign_keys"), 0);  // a raw connection does not set it
  // Lets go of the raw connection before the store opens the file again.
  raw = Conn();

  CapturedLog log;
  auto again = MustOpen(path, {.logger = log.logger});
  ASSERT_TRUE(again);
  // The schema was already at kSchemaVersion, so a second opening has nothing to apply.
  EXPECT_EQ(log.Count("applied migration"), 0u);
}

TEST(StoreOpen, RelativePathBecomesAbsolute) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = MustOpen("rel/dovrik.db");
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test. The path is then checked from a different directory than the one it was
  // resolved in.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path(), dir / "rel/dovrik.db");
}

TEST(StoreOpen, GarbageFileIsCorruptAndLeftAlone) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  // Two 4096-byte blocks of 'x' hold no SQLite header, so the file cannot be read as a database at
  // all.
  std::string garbage(8192, 'x');
  std::ofstream(path, std::ios::binary) << garbage;
  auto s = Store::Open(core::Context::Background(), path, {.logger = core::Logger()});
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrCorrupt)) << s.error().Message();
  EXPECT_TRUE(s.error().Message().starts_with("store: database is corrupted: "))
      << s.error().Message();
  EXPECT_EQ(testing::ReadAll(path), garbage);
}

// A file whose pages are damaged but whose header reads: opening scans it at once, or in the
// background with every write held until the scan ends and refused with its finding. Either way
// the file is left as it was.
TEST(StoreOpen, ADamagedFileIsFoundAtOnceOrBeforeAnyWrite) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "at once");
    TempDir dir;
    auto path = dir / "dovrik.db";
    {
      auto s = MustOpen(path);
      ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), MakeTask("a")));
      ASSERT_TRUE(s->Close());
    }
    DamageIndex(path, "idx_tasks_created");
    // Taken after the damage and before the opening, so any byte the store changes shows up in the
    // last comparison.
    auto damaged = testing::ReadAll(path);
    auto s = Store::Open(core::Context::Background(), path,
                         {.logger = core::Logger(), .check_in_background = background});
    auto expect_corrupt = [](const core::Error& err) {
      EXPECT_TRUE(core::Is(err, ErrCorrupt)) << err.Message();
      EXPECT_TRUE(err.Message().starts_with("store: database is corrupted: ")) << err.Message();
    };
    if (!background) {
      ASSERT_FALSE(s);
      expect_corrupt(s.error());
    } else {
      ASSERT_TRUE(s) << s.error().Message();
      // The opening has succeeded, so the finding has to reach the caller through this write,
      // which waits for the scan.
      auto saved = (*s)->Tasks().SaveTask(core::Context::Background(), MakeTask("b"));
      ASSERT_FALSE(saved);
      expect_corrupt(saved.error());
      auto checked = (*s)->Checked(core::Context::Background());
      ASSERT_FALSE(checked);
      // The refused write and Checked report the same outcome of the one scan.
      EXPECT_EQ(checked.error().Message(), saved.error().Message());
      ASSERT_TRUE((*s)->Close());
    }
    // Compared as a bool so that a failure does not print two binary files.
    EXPECT_TRUE(testing::ReadAll(path) == damaged) << "the damaged file was written";
  }
}

// A sound file scanned in the background takes writes once the scan passed.
TEST(StoreOpen, ASoundFileScannedInTheBackgroundTakesWrites) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  // Creates the file with its current schema, so the next opening has an existing database to scan
  // and no migration that would force the scan to run first.
  ASSERT_TRUE(MustOpen(path)->Close());
  auto s = MustOpen(path, {.check_in_background = true});
  // Saved before Checked is asked, so the write itself has to wait for the scan and then pass.
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), MakeTask("a")));
  EXPECT_TRUE(s->Checked(core::Context::Background()));
  EXPECT_TRUE(s->Tasks().GetTask(core::Context::Background(), "a"));
}

TEST(StoreOpen, ParentThatIsAFileFails) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto s = Store::Open(core::Context::Background(), dir / "file/dovrik.db");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("store: create directory: ")) << s.error().Message();
}

// Another process holds the file locked for 8 seconds. An Open whose context ends first gives
// up with the busy error; one without a limit retries until the lock goes and succeeds.
TEST(StoreOpen, RetriesWhileAnotherProcessLocksTheFile) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  // The child says "locked" on the pipe once its exclusive transaction holds the file.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(held[0]);
    // The sqlite3 shell hands descriptor 3 on to its .shell commands, and the echo below writes
    // there. _exit leaves without running the exit handlers copied from the test process.
    if (::dup2(held[1], 3) < 0) _exit(126);
    // The arguments run in order, so "locked" is sent after the exclusive transaction has begun
    // and written its row.
    execlp("sqlite3", "sqlite3", path.c_str(), "CREATE TABLE IF NOT EXISTS x(a);",
           "BEGIN EXCLUSIVE;", "INSERT INTO x VALUES (1);", ".shell echo locked >&3",
           ".shell sleep 8", "COMMIT;", nullptr);
    _exit(127);
  }
  ::close(held[1]);
  char said[6] = {};
  // Six bytes are "locked" without its newline. The parent has closed its own write end, so a
  // child that dies early ends the read with 0 instead of blocking it.
  ASSERT_EQ(::read(held[0], said, sizeof said), 6) << "the child ended before it held the lock";
  ::close(held[0]);
  // One second lies well within the eight the lock is held, so this attempt cannot outlast it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
  auto failed = Store::Open(ctx, path, {.logger = core::Logger()});
  cancel();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("database is locked"), std::string::npos)
      << failed.error().Message();
  // The low byte is SQLite's primary code, and 5 is SQLITE_BUSY. An extended code such as 261 (5 +
  // 256) is reduced to 5 as well.
  EXPECT_TRUE((SqliteCode(failed.error()) & 0xff) == 5) << SqliteCode(failed.error());

  auto s = Store::Open(core::Context::Background(), path, {.logger = core::Logger()});
  int status = 0;
  // The child is reaped before the opening is asserted, so a failure there does not leave it
  // behind.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(s) << s.error().Message();
  auto raw = Raw(path);
  // The other process's row is kept and the store's schema stands beside its table.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM x"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT MAX(version) FROM schema_migrations"), kSchemaVersion);
}

TEST(StoreTx, FailedTransactionRollsBackAndRunsOnAbortOnce) {
  TempDir dir;
  auto s = MustOpen(dir / "dovrik.db");
  ASSERT_TRUE(s);
  // A baseline, so the test does not depend on how many transactions the opening itself commits.
  auto before = s->WriteCount();
  auto own = core::Error::New("boom");
  int aborts = 0;
  auto r = s->WriteTx(
      core::Context::Background(),
      [&](Tx& tx) -> core::Result<void> {
        if (auto e = tx.Exec("INSERT INTO kv(key, value, updated_at) VALUES ('a', x'00', 1)"); !e) {
          return e;
        }
        // The insert has succeeded by now, so it is fn's own failure that must undo it.
        return core::Fail(own);
      },
      [&] { ++aborts; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), own);
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(s->WriteCount(), before);

  ASSERT_TRUE(s->WriteTx(core::Context::Background(), [](Tx& tx) {
    return tx.Exec("INSERT INTO kv(key, value, updated_at) VALUES ('b', x'00', 1)");
  }));
  EXPECT_EQ(s->WriteCount(), before + 1);
  int64_t n = -1;
  ASSERT_TRUE(s->Read(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
    n = QueryInt(tx, "SELECT COUNT(*) FROM kv");
    return {};
  }));
  // Row 'b' alone: 'a' went with the rollback.
  EXPECT_EQ(n, 1);
}

TEST(StoreTx, ReadersRefuseWritesAndForeignKeysAreOn) {
  TempDir dir;
  auto s = MustOpen(dir / "dovrik.db");
  ASSERT_TRUE(s);
  using ReadFn = core::Result<void> (Store::*)(const core::Context&, const TxFunc&);
  // Both ways to read go through the same checks by member pointer; the flag says whether their
  // connections map the file.
  for (auto [name, read, mapped] : {std::tuple{"Read", ReadFn{&Store::Read}, true},
                                    std::tuple{"Lookup", ReadFn{&Store::Lookup}, false}}) {
    auto r = (s.get()->*read)(core::Context::Background(), [](Tx& tx) {
      return tx.Exec("INSERT INTO kv(key, value, updated_at) VALUES ('a', x'00', 1)");
    });
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().Message().find("readonly"), std::string::npos) << r.error().Message();
    // Each read sees what was committed since the connection's last one.
    for (int i = 0; i < 3; ++i) {
      // Replacing the row under one key makes updated_at run 0, 1, 2, so a reader stuck on an
      // older snapshot would return a smaller number than i.
      ASSERT_TRUE(s->WriteTx(core::Context::Background(), [&](Tx& tx) {
        return tx.Exec(fmt::format(
            "INSERT OR REPLACE INTO kv(key, value, updated_at) VALUES ('n', x'00', {})", i));
      }));
      int64_t seen = -1, map = -1;
      ASSERT_TRUE((s.get()->*read)(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
        seen = QueryInt(tx, "SELECT updated_at FROM kv WHERE key = 'n'");
        map = QueryInt(tx, "PRAGMA mmap_size");
        return {};
      }));
      EXPECT_EQ(seen, i) << name;
      EXPECT_EQ(map > 0, mapped) << name;
      // The readers' maps share one budget, however many processors there are to read.
      const int64_t readers = std::max<int64_t>(std::thread::hardware_concurrency(), 4);
      // With 16 processors each map may be at most 4 MiB, since 16 times 4 MiB is the 64 MiB
      // budget. The floor of 4 also covers a processor count reported as 0. Above 64 readers the
      // bound is not checked.
      if (mapped && readers <= 64) {
        EXPECT_LE(map * readers, int64_t{64} << 20) << name;
      }
    }
  }

  // No task 'x' exists, so the insert fails because the writer enforces foreign keys, which SQLite
  // sets per connection.
  auto fk = s->WriteTx(core::Context::Background(), [](Tx& tx) {
    return tx.Exec("INSERT INTO task_secrets(task_id, sealed, updated_at) VALUES ('x', x'00', 1)");
  });
  ASSERT_FALSE(fk);
  EXPECT_EQ(SqliteCode(fk.error()), 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
}

TEST(StoreTx, CloseTwiceAndAfterClose) {
  TempDir dir;
  auto s = MustOpen(dir / "dovrik.db");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  // The function does nothing and would succeed, so the error can come from the closed store
  // alone.
  auto w = s->WriteTx(core::Context::Background(), [](Tx&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::Is(w.error(), core::ErrClosed));
  auto r = s->Read(core::Context::Background(), [](Tx&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrClosed));
  auto l = s->Lookup(core::Context::Background(), [](Tx&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(l);
  EXPECT_TRUE(core::Is(l.error(), core::ErrClosed));
}

TEST(StoreTx, CloseForRemovalLeavesTheLogAndKeepsWhatWasCommitted) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WriteTx(core::Context::Background(), [](Tx& tx) {
    return tx.Exec("INSERT INTO kv(key, value, updated_at) VALUES ('a', x'00', 1)");
  }));
  EXPECT_TRUE(s->CloseForRemoval());
  // A later Close returns the result of the closing already done and does not fold the log after
  // all.
  EXPECT_TRUE(s->Close());
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(path + "-wal", ec), 0u) << ec.message();
  auto raw = Raw(path);
  // The row is read by plain SQLite from the file together with its log.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM kv"), 1);
}

TEST(StoreTx, CloseWaitsForTheRunningWrite) {
  TempDir dir;
  auto s = MustOpen(dir / "dovrik.db");
  ASSERT_TRUE(s);
  std::atomic<bool> inside{false}, finished{false};
  // Declared after the store and the flags, so leaving the test early joins the thread before they
  // are destroyed.
  std::jthread writer([&] {
    (void)s->WriteTx(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
      inside = true;
      // A write that takes a while is the case under test: Close has to wait for it to end.
      std::this_thread::sleep_for(200ms);
      finished = true;
      return tx.Exec("INSERT INTO kv(key, value, updated_at) VALUES ('a', x'00', 1)");
    });
  });
  while (!inside) std::this_thread::yield();
  // The flag was set inside the transaction, so Close meets a write in progress.
  EXPECT_TRUE(s->Close());
  // Set after the sleep, so true here means Close did not return while the function was still
  // sleeping.
  EXPECT_TRUE(finished);
  writer.join();
  auto raw = Raw(dir / "dovrik.db");
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM kv"), 1);
}

// Readers see a consistent snapshot and never wait for a long write transaction.
TEST(StoreTx, ReadersRunWhileAWriteIsOpen) {
  TempDir dir;
  auto s = MustOpen(dir / "dovrik.db");
  ASSERT_TRUE(s);
  std::atomic<bool> inside{false}, release{false};
  std::jthread writer([&] {
    (void)s->WriteTx(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
      // The row is inserted before the flag is raised, so readers start while an uncommitted
      // change is pending.
      if (auto r = tx.Exec("INSERT INTO kv(key, value, updated_at) VALUES ('a', x'00', 1)"); !r) {
        return r;
      }
      inside = true;
      (void)testsupport::WaitUntil([&] { return release.load(); }, 60s);
      return {};
    });
  });
  while (!inside) std::this_thread::yield();
  std::vector<std::jthread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto r = s->Read(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
          // Zero rows means the pending insert stayed invisible to this snapshot.
          if (QueryInt(tx, "SELECT COUNT(*) FROM kv") == 0) ++ok;
          return {};
        });
        EXPECT_TRUE(r);
      }
    });
  }
  // Destroying the threads joins them, so every read has ended before the writer is released;
  // readers that waited for the writer would hold the test up here.
  readers.clear();
  // 8 threads with 20 reads each make 160.
  EXPECT_EQ(ok, 160);
  release = true;
  // Once the thread has ended its transaction is over, so the next read takes a snapshot that
  // includes the row.
  writer.join();
  int64_t n = -1;
  ASSERT_TRUE(s->Read(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
    n = QueryInt(tx, "SELECT COUNT(*) FROM kv");
    return {};
  }));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace dovrik::store
