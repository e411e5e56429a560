#include "protocol/torrent/internal/completion_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "core/file_path.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/errors.h"

namespace dovrik::torrent {

namespace {

constexpr uint8_t kComplete = 'c';
constexpr uint8_t kIncomplete = 'i';

core::Bytes PieceKey(uint32_t piece) {
  return {static_cast<uint8_t>(piece >> 24), static_cast<uint8_t>(piece >> 16),
          static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)};
}

std::string Stamp(core::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

bool IsDamage(const core::Error& err) {
  if (core::Is(err, ErrCorruptDB)) return true;
  int code = store::SqliteCode(err) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_FORMAT ||
         err.Message().find("file size too small") != std::string::npos;
}

// A byte far past anything SQLite locks (its locks sit near 1 GiB), so the owner lock and the
// database's own locks never meet.
constexpr int64_t kOwnerLockOffset = int64_t{1} << 62;
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

struct Opened {
  store::Conn conn;
  platform::UniqueFd lock;
};

// Takes the owner lock on the file: one daemon at a time works with it, as with a key-value file
// held open by its owner. Waits at most kLockWait for another holder.
core::Result<platform::UniqueFd> LockOwner(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return core::Fail(platform::Errno("open", path));
  // SQLite would create the file under the umask; the pages may hold task IDs.
  if (::fchmod(fd.Get(), 0600) != 0) return core::Fail(platform::Errno("chmod", path));
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto taken = platform::TryLockExclusive(fd.Get(), kOwnerLockOffset, 1);
    if (!taken) return core::Fail(taken.error());
    if (*taken) return fd;
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(core::Errorf("timeout: {} is in use by another process", path));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// One open attempt: the owner lock, then the connection and the two tables. Damage found by
// SQLite is reported as ErrCorruptDB.
core::Result<Opened> OpenOnce(const std::string& path) {
  auto lock = LockOwner(path);
  if (!lock) return core::Fail(lock.error());
  auto conn = store::Conn::Open(path, false);
  if (!conn) return core::Fail(conn.error());
  auto setup = conn->Exec(
      "PRAGMA busy_timeout = 2000; PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;");
  if (setup) {
    setup = conn->Exec(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS completion(ns TEXT NOT NULL, key BLOB NOT NULL, "
        "  value BLOB NOT NULL, PRIMARY KEY(ns, key)) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS roots(ns TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL) "
        "  WITHOUT ROWID;"
        "COMMIT;");
  }
  if (setup) {
    auto verdict = conn->QueryText("PRAGMA quick_check");
    if (!verdict) {
      setup = core::Fail(verdict.error());
    } else if (*verdict != "ok") {
      setup = core::Fail(core::Wrap(ErrCorruptDB, *verdict));
    }
  }
  if (!setup) {
    core::Error err = setup.error();
    (void)conn->Close();
    if (IsDamage(err) && !core::Is(err, ErrCorruptDB)) {
      err = core::WithMessage(ErrCorruptDB, ErrCorruptDB.Message() + ": " + err.Message());
    }
    return core::Fail(err);
  }
  return Opened{std::move(*conn), std::move(*lock)};
}

// Runs fn on the connection inside one transaction, rolled back when fn or the commit fails;
// ErrClosed once the database is closed.
core::Result<void> InTransaction(store::Conn& conn, bool closed,
                                 const std::function<core::Result<void>(store::Conn&)>& fn) {
  if (closed) return core::Fail(core::ErrClosed);
  if (auto r = conn.Exec("BEGIN IMMEDIATE"); !r) return r;
  auto r = fn(conn);
  if (r) r = conn.Exec("COMMIT");
  if (!r) (void)conn.Exec("ROLLBACK");
  return r;
}

}  // namespace

core::Result<std::unique_ptr<CompletionDB>> CompletionDB::Open(const std::string& dir,
                                                               const core::Clock* clock) {
  const core::Clock& clk = clock ? *clock : core::SystemClock();
  auto wrap = [](core::Error err) {
    return core::Wrap(std::move(err), "open piece completion database");
  };
  if (auto r = platform::MakeDirs(dir, 0700); !r) return core::Fail(wrap(r.error()));
  const std::string path = core::JoinFilePath(dir, kCompletionFile);
  auto conn = OpenOnce(path);
  if (!conn && IsDamage(conn.error()) && ::access(path.c_str(), F_OK) == 0) {
    const std::string aside = path + ".corrupt-" + Stamp(clk.Now());
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      ::unlink((path + "-journal").c_str());
      conn = OpenOnce(path);
    }
  }
  if (!conn) return core::Fail(wrap(conn.error()));
  return std::unique_ptr<CompletionDB>(
      new CompletionDB(std::move(conn->conn), std::move(conn->lock)));
}

CompletionDB::~CompletionDB() { (void)Close(); }

core::Result<CompletionDB::Lookup> CompletionDB::Get(std::string_view ns, uint32_t piece) {
  {
    core::MutexLock lock(mu_);
    if (auto it = pending_.find(ns); it != pending_.end() && it->second.contains(piece)) {
      return Lookup{.determined = true, .complete = true};
    }
  }
  return GetDurable(ns, piece);
}

core::Result<CompletionDB::Lookup> CompletionDB::GetDurable(std::string_view ns, uint32_t piece) {
  core::MutexLock lock(db_mu_);
  if (closed_) return core::Fail(core::ErrClosed);
  auto st =
      conn_.Query("SELECT value FROM completion WHERE ns = ?1 AND key = ?2", ns, PieceKey(piece));
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return Lookup{};
  core::Bytes v = st->Blob(0);
  if (v.size() != 1) return Lookup{};
  if (v[0] == kComplete) return Lookup{.determined = true, .complete = true};
  if (v[0] == kIncomplete) return Lookup{.determined = true, .complete = false};
  return Lookup{};
}

void CompletionDB::MarkComplete(std::string_view ns, uint32_t piece) {
  core::MutexLock lock(mu_);
  pending_[std::string(ns)][piece] = ++gen_;
}

core::Result<void> CompletionDB::MarkNotComplete(std::string_view ns,
                                                 const std::vector<uint32_t>& pieces) {
  if (pieces.empty()) return {};
  core::MutexLock db_lock(db_mu_);
  {
    core::MutexLock lock(mu_);
    if (auto it = pending_.find(ns); it != pending_.end()) {
      for (uint32_t piece : pieces) it->second.erase(piece);
      if (it->second.empty()) pending_.erase(it);
    }
  }
  return InTransaction(conn_, closed_, [&](store::Conn& conn) -> core::Result<void> {
    auto st = conn.Prepare("INSERT OR REPLACE INTO completion(ns, key, value) VALUES (?1, ?2, ?3)");
    if (!st) return core::Fail(st.error());
    for (uint32_t piece : pieces) {
      st->Reset();
      st->Bind(1, ns).Bind(2, PieceKey(piece)).Bind(3, core::Bytes{kIncomplete});
      if (auto run = st->Run(); !run) return run;
    }
    return {};
  });
}

core::Result<void> CompletionDB::Commit(std::string_view ns, const FlushFunc& flush) {
  Marks selection;
  std::vector<uint32_t> pieces;
  {
    core::MutexLock lock(mu_);
    auto it = pending_.find(ns);
    if (it == pending_.end()) return {};
    selection = it->second;
  }
  // Ascending: the map is ordered.
  for (const auto& [piece, gen] : selection) pieces.push_back(piece);
  if (flush) {
    if (auto r = flush(pieces); !r) return r;
  }
  return WritePending(ns, selection);
}

core::Result<void> CompletionDB::WritePending(std::string_view ns, const Marks& selection) {
  core::MutexLock db_lock(db_mu_);
  std::vector<std::pair<uint32_t, uint64_t>> writes;
  {
    core::MutexLock lock(mu_);
    auto it = pending_.find(ns);
    if (it == pending_.end()) return {};
    for (const auto& [piece, gen] : selection) {
      auto p = it->second.find(piece);
      if (p != it->second.end() && p->second == gen) writes.emplace_back(piece, gen);
    }
  }
  if (writes.empty()) return {};
  // The marks are copied out so that no file I/O runs under mu_; the generation test below keeps
  // any mark made meanwhile pending, since its data may have come after the flush.
  auto r = InTransaction(conn_, closed_, [&](store::Conn& conn) -> core::Result<void> {
    auto st = conn.Prepare("INSERT OR REPLACE INTO completion(ns, key, value) VALUES (?1, ?2, ?3)");
    if (!st) return core::Fail(st.error());
    for (const auto& [piece, gen] : writes) {
      st->Reset();
      st->Bind(1, ns).Bind(2, PieceKey(piece)).Bind(3, core::Bytes{kComplete});
      if (auto run = st->Run(); !run) return run;
    }
    return {};
  });
  if (!r) return r;
  core::MutexLock lock(mu_);
  auto it = pending_.find(ns);
  if (it == pending_.end()) return {};
  for (const auto& [piece, gen] : writes) {
    auto p = it->second.find(piece);
    if (p != it->second.end() && p->second == gen) it->second.erase(p);
  }
  if (it->second.empty()) pending_.erase(it);
  return {};
}

bool CompletionDB::HasRecords(std::string_view ns) {
  core::MutexLock lock(db_mu_);
  if (closed_) return false;
  auto st = conn_.Query("SELECT 1 FROM completion WHERE ns = ?1 LIMIT 1", ns);
  if (!st) return false;
  auto row = st->Step();
  return row && *row;
}

core::Result<std::optional<std::string>> CompletionDB::Root(std::string_view ns) {
  core::MutexLock lock(db_mu_);
  if (closed_) return core::Fail(core::ErrClosed);
  auto st = conn_.Query("SELECT value FROM roots WHERE ns = ?1", ns);
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return std::optional<std::string>();
  core::Bytes v = st->Blob(0);
  return std::optional<std::string>(std::string(v.begin(), v.end()));
}

core::Result<void> CompletionDB::SetRoot(std::string_view ns, std::string_view root) {
  core::MutexLock lock(db_mu_);
  return InTransaction(conn_, closed_, [&](store::Conn& conn) -> core::Result<void> {
    auto n = conn.Run("INSERT OR REPLACE INTO roots(ns, value) VALUES (?1, ?2)", ns,
                      core::Bytes(root.begin(), root.end()));
    if (!n) return core::Fail(n.error());
    return {};
  });
}

core::Result<std::vector<bool>> CompletionDB::CompletedPieces(std::string_view ns, int64_t n) {
  if (n <= 0) return std::vector<bool>{};
  std::vector<bool> out(static_cast<size_t>(n), false);
  {
    core::MutexLock lock(db_mu_);
    if (closed_) return core::Fail(core::ErrClosed);
    auto st = conn_.Query("SELECT key, value FROM completion WHERE ns = ?1", ns);
    if (!st) return core::Fail(st.error());
    auto r = st->Each([&](const store::Stmt& row) -> core::Result<void> {
      core::Bytes k = row.Blob(0);
      core::Bytes v = row.Blob(1);
      if (k.size() != 4) return {};
      uint64_t piece =
          (uint64_t{k[0]} << 24) | (uint64_t{k[1]} << 16) | (uint64_t{k[2]} << 8) | k[3];
      if (piece < out.size()) out[piece] = v.size() == 1 && v[0] == kComplete;
      return {};
    });
    if (!r) return core::Fail(r.error());
  }
  core::MutexLock lock(mu_);
  if (auto it = pending_.find(ns); it != pending_.end()) {
    for (const auto& [piece, gen] : it->second) {
      if (piece < out.size()) out[piece] = true;
    }
  }
  return out;
}

core::Result<std::vector<std::string>> CompletionDB::Namespaces() {
  core::MutexLock lock(db_mu_);
  if (closed_) return core::Fail(core::ErrClosed);
  auto st = conn_.Prepare("SELECT ns FROM completion UNION SELECT ns FROM roots ORDER BY 1");
  if (!st) return core::Fail(st.error());
  std::vector<std::string> out;
  auto r = st->Each([&](const store::Stmt& row) -> core::Result<void> {
    out.push_back(row.Text(0));
    return {};
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<void> CompletionDB::ForgetPrefix(std::string_view prefix) {
  {
    core::MutexLock lock(mu_);
    for (auto it = pending_.lower_bound(prefix);
         it != pending_.end() && std::string_view(it->first).starts_with(prefix);) {
      it = pending_.erase(it);
    }
  }
  core::MutexLock lock(db_mu_);
  // Compared as bytes: a prefix match on text must not depend on collation or LIKE's wildcards.
  return InTransaction(conn_, closed_, [&](store::Conn& conn) -> core::Result<void> {
    for (std::string_view table : {"completion", "roots"}) {
      auto n = conn.Run(fmt::format("DELETE FROM {} WHERE substr(CAST(ns AS BLOB), 1, ?2) = "
                                    "CAST(?1 AS BLOB)",
                                    table),
                        prefix, static_cast<int64_t>(prefix.size()));
      if (!n) return core::Fail(n.error());
    }
    return {};
  });
}

core::Result<void> CompletionDB::Close() {
  core::MutexLock lock(db_mu_);
  if (closed_) return {};
  closed_ = true;
  auto r = conn_.Close();
  lock_.Reset();
  return r;
}

}  // namespace dovrik::torrent
