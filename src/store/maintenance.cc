// Maintenance of the whole store: what it holds, the privacy clears, the purge of old finished
// tasks, compaction and backup. Vacuum runs on the writer connection outside any transaction,
// holding the writer lock; a backup copies the live database through a connection of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "store/internal/rows.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

// Which tasks a purge deletes: finished ones, and archived ones that stopped, finished (or last
// changed) before ?1.
constexpr std::string_view kPurgeable =
    "(status = 'completed' OR (archived = 1 AND status IN ('failed', 'paused'))) "
    "AND COALESCE(completed_at, updated_at) < ?1";

// A missing file is size 0, not an error, because the -wal and -shm files come and go with the
// database's use; any other stat failure is returned with the path.
core::Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_size);
  if (errno == ENOENT) return 0;
  return core::Fail(core::Wrapf(internal::SysErr(errno), "stat {}", path));
}

}  // namespace

// Each query is paired with the field it fills, so a new count needs one row in the table below. A
// task both completed and archived counts once in history_records, since one WHERE clause covers
// both cases.
core::Result<DataCounts> MaintenanceStore::Counts(const core::Context& ctx) {
  DataCounts c;
  const std::pair<std::string_view, int64_t*> counts[] = {
      {"SELECT COUNT(*) FROM tasks", &c.tasks},
      {"SELECT COUNT(*) FROM tasks WHERE status = 'completed' OR archived = 1", &c.history_records},
      {"SELECT COUNT(*) FROM task_secrets", &c.tasks_with_session_data},
      {"SELECT COUNT(*) FROM task_logs WHERE task_id IS NOT NULL", &c.task_log_lines},
      {"SELECT COUNT(*) FROM task_logs WHERE task_id IS NULL", &c.engine_log_lines},
      {"SELECT COUNT(*) FROM network_errors", &c.network_errors},
      {"SELECT COUNT(*) FROM day_stats", &c.stats_days},
      {"SELECT COUNT(*) FROM trash", &c.trash_items},
  };
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    for (const auto& [sql, into] : counts) {
      auto st = tx.Query(sql);
      if (!st) return core::Fail(st.error());
      auto row = st->Step();
      // COUNT(*) gives one row even for an empty table, so only the error is checked here.
      if (!row) return core::Fail(row.error());
      *into = st->Int(0);
    }
    return {};
  });
  if (!r) return core::Fail(r.error());
  return c;
}

// Works on the file system alone, so the closed check has to be made explicitly. The sizes are
// taken one after another, and a write in between can shift the sum.
core::Result<int64_t> MaintenanceStore::DiskUsage() {
  if (auto r = db_.CheckClosed(); !r) return core::Fail(r.error());
  int64_t total = 0;
  for (const auto& suffix : {"", "-wal", "-shm"}) {
    auto n = FileSize(db_.Path() + suffix);
    if (!n) return core::Fail(n.error());
    total += *n;
  }
  return total;
}

// Fits tables whose rows can go with one statement and nothing else to reset; ClearLogs and
// ClearStats have more to do and run their own transactions.
core::Result<int64_t> MaintenanceStore::DeleteAll(const core::Context& ctx, std::string_view sql) {
  int64_t deleted = 0;
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run(sql);
    if (!n) return core::Fail(n.error());
    deleted = *n;
    return {};
  });
  // The transaction's result is checked before the count is used, because the callback sets the
  // count before WriteTx has returned.
  if (!r) return core::Fail(r.error());
  return deleted;
}

// Takes task and engine lines alike, and empties LogCounts() with them, as its numbers describe
// rows that are gone.
core::Result<int64_t> MaintenanceStore::ClearLogs(const core::Context& ctx) {
  int64_t deleted = 0;
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run("DELETE FROM task_logs");
    if (!n) return core::Fail(n.error());
    deleted = *n;
    db_.LogCounts().clear();
    return {};
  });
  if (!r) return core::Fail(r.error());
  return deleted;
}

core::Result<int64_t> MaintenanceStore::ClearNetworkErrors(const core::Context& ctx) {
  return DeleteAll(ctx, "DELETE FROM network_errors");
}

core::Result<int64_t> MaintenanceStore::ClearAllSecrets(const core::Context& ctx) {
  return DeleteAll(ctx, "DELETE FROM task_secrets");
}

// The day rows and both breakdown tables go in one transaction. Only day_stats rows are counted:
// one day with two categories and two domains returns 1.
core::Result<int64_t> MaintenanceStore::ClearStats(const core::Context& ctx) {
  int64_t days = 0;
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run("DELETE FROM day_stats");
    if (!n) return core::Fail(n.error());
    days = *n;
    for (auto sql : {"DELETE FROM day_stats_category", "DELETE FROM day_stats_domain"}) {
      if (auto m = tx.Run(sql); !m) return core::Fail(m.error());
    }
    return {};
  });
  if (!r) return core::Fail(r.error());
  return days;
}

// The comparison is strict, so a task finished exactly at cutoff stays. completed_at wins over
// updated_at: with a cutoff of 100 s, a task completed at 10 s and updated at 500 s goes, since 10
// < 100.
core::Result<int64_t> MaintenanceStore::PurgeHistory(const core::Context& ctx, core::Time cutoff) {
  int64_t deleted = 0;
  auto at = core::UnixNanos(cutoff);
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    // Logs must go first: the subquery finds their tasks in the tasks table and would match
    // nothing once those rows were deleted. Engine lines have a NULL task_id and are not matched.
    auto logs = tx.Run("DELETE FROM task_logs WHERE task_id IN (SELECT id FROM tasks WHERE " +
                           std::string(kPurgeable) + ")",
                       at);
    if (!logs) return core::Fail(logs.error());
    auto n = tx.Run("DELETE FROM tasks WHERE " + std::string(kPurgeable), at);
    if (!n) return core::Fail(n.error());
    deleted = *n;
    // With no task deleted, the same condition matched no log lines either, so the counts still
    // hold.
    if (deleted > 0) db_.LogCounts().clear();
    return {};
  });
  if (!r) return core::Fail(r.error());
  return deleted;
}

// Uses OnWriter rather than WriteTx because SQLite refuses VACUUM inside a transaction. The steps
// are therefore not atomic: the first failure ends the run, and what earlier steps did stays.
core::Result<void> MaintenanceStore::Vacuum(const core::Context& ctx) {
  struct Step {
    std::string_view word, sql;
  };
  // The order matters: deleting and merging free pages that VACUUM then leaves out, and the
  // checkpoint follows because the rebuilt pages pass through the write-ahead log. The IS NOT NULL
  // test protects engine lines: with no tasks at all, NULL NOT IN (empty set) is true in SQLite.
  constexpr Step kSteps[] = {
      {"DELETE",
       "DELETE FROM task_logs WHERE task_id IS NOT NULL AND task_id NOT IN (SELECT id FROM tasks)"},
      {"INSERT", "INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')"},
      {"INSERT", "INSERT INTO tasks_trigram(tasks_trigram) VALUES ('optimize')"},
      {"INSERT", "INSERT INTO tasks_short(tasks_short) VALUES ('optimize')"},
      {"VACUUM", "VACUUM"},
      {"PRAGMA", "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"PRAGMA", "PRAGMA optimize"},
  };
  return db_.OnWriter([&](Conn& writer) -> core::Result<void> {
    Conn::Watch watch(writer, ctx);
    for (const auto& step : kSteps) {
      if (auto r = writer.Exec(step.sql); !r) {
        return core::Fail(core::Wrapf(r.error(), "store: vacuum: {}", step.word));
      }
    }
    db_.LogCounts().clear();
    return {};
  });
}

// Reserves the destination as an empty file first, then lets VACUUM INTO fill it, which SQLite
// allows only for a missing or empty file. If opening the connection or copying fails, the
// reserved file is removed again.
core::Result<void> MaintenanceStore::Backup(const core::Context& ctx, std::string_view path) {
  if (auto r = db_.CheckClosed(); !r) return r;
  // An embedded NUL would cut the path short at c_str(), so that "/tmp/a\0b" would create
  // "/tmp/a".
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return core::Fail(core::Errorf("store: invalid backup path {}", core::Quote(path)));
  }
  std::error_code ec;
  // Made absolute so that a bare file name also has a parent folder to pass to MakeDirs.
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return core::Fail(core::Error::New(ec.message()));
  if (auto r = internal::MakeDirs(abs.parent_path()); !r) return r;
  // O_EXCL refuses every existing entry, a symbolic link (dangling or not) included, so the copy
  // can never be written through a link to somewhere else or over a file already there.
  int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      return core::Fail(core::Errorf("store: backup destination {} already exists", abs.string()));
    }
    return core::Fail(core::Wrap(internal::SysErr(errno), "store: backup"));
  }
  // Closed before SQLite opens the file: closing a descriptor later would drop the POSIX locks
  // this process holds on it.
  if (::close(fd) != 0) {
    // errno is saved before unlink can overwrite it.
    auto err = internal::SysErr(errno);
    ::unlink(abs.c_str());
    return core::Fail(core::Wrap(err, "store: backup"));
  }
  // Our own connection: no store lock is taken, and SQLite gives the copy one snapshot while the
  // store's writer goes on.
  auto conn = Conn::Open(db_.Path(), true);
  if (conn) {
    if (auto r = conn->Exec("PRAGMA busy_timeout = 5000"); !r) conn = core::Fail(r.error());
  }
  if (!conn) {
    ::unlink(abs.c_str());
    return core::Fail(conn.error());
  }
  {
    // The inner block ends the watch and the statement before the connection is closed.
    Conn::Watch watch(*conn, ctx);
    auto st = conn->Query("VACUUM INTO ?", abs.string());
    core::Result<void> r = st ? st->Run() : core::Fail(st.error());
    if (!r) {
      ::unlink(abs.c_str());
      return core::Fail(core::Wrap(r.error(), "store: backup"));
    }
  }
  core::Result<void> result;
  // The mode given to open is subject to the umask; chmod sets exactly 0600.
  if (::chmod(abs.c_str(), 0600) != 0) result = core::Fail(internal::SysErr(errno));
  (void)conn->Close();
  return result;
}

}  // namespace dovrik::store
