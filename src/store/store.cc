#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/text.h"
#include "security/redacting_handler.h"
#include "store/internal/match_cache.h"
#include "store/internal/rows.h"

namespace dovrik::store {

const core::Error ErrCorrupt = core::Error::New("store: database is corrupted");
const core::Error ErrNoCipher =
    core::Error::New("store: no cipher configured, refusing to store secrets");

namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 120s;
constexpr auto kCloseLimit = 10s;
constexpr auto kReaderIdle = 5min;

bool IsNotADatabase(const core::Error& err) {
  auto text = core::AsciiLower(err.Message());
  return text.find("not a database") != std::string::npos ||
         text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

bool IsBusy(const core::Error& err) {
  if ((SqliteCode(err) & 0xff) == SQLITE_BUSY) return true;
  auto text = core::AsciiLower(err.Message());
  return text.find("database is locked") != std::string::npos ||
         text.find("sqlite_busy") != std::string::npos;
}

core::Error CorruptError(std::string_view detail) { return core::Annotate(ErrCorrupt, detail); }

// Retries fn while the database is busy, with pauses doubling from 5 ms up to 320 ms; only ctx
// bounds it.
core::Result<void> RetryBusy(const core::Context& ctx,
                             const std::function<core::Result<void>()>& fn) {
  auto delay = 5ms;
  for (;;) {
    auto r = fn();
    if (r || !IsBusy(r.error())) return r;
    if (ctx.WaitFor(delay)) return r;
    if (delay < 250ms) delay *= 2;
  }
}

// SQLite's page caches, in KiB: the writer's, and the readers' together (a connection per
// processor), so that a large history does not hold a cache per processor. The readers read the
// start of the database file through a memory map, the system's page cache, which they share.
// Every page a reader has touched through its map counts in the process's resident memory, once
// per reader, so the maps share one budget: past its share of it a reader reads pages into its
// small cache. Loads of many rows by id (GetTasks) read through the lookups, which map nothing.
constexpr int64_t kWriterCacheKiB = 8000;
constexpr int64_t kReadersCacheKiB = 8000;
constexpr int64_t kReadersMapBytes = int64_t{64} << 20;
constexpr int64_t kReaderMinMapBytes = int64_t{1} << 20;
// Lookups read a few pages of a table or index. A reader whose snapshot is older than the last
// commit drops its whole map when its next transaction begins, and maps and faults the file in
// again; a lookup on a connection without a map reads its few pages instead.
constexpr size_t kLookupConns = 4;
constexpr int64_t kLookupCacheKiB = 256;
// Searches kept for the lists that repeat them (a client polling its view, the next page): a dense
// set costs a bit per task between its first and last match, 125 KiB over a million tasks.
constexpr size_t kKeptSearches = 32;
constexpr size_t kKeptSearchBytes = size_t{8} << 20;

size_t ReaderCount() { return std::max<size_t>(std::thread::hardware_concurrency(), 4); }

// What a connection is for: the writer, a reader (with a map of the file) or a lookup.
enum class Role { kWriter, kReader, kLookup };

// The per-connection settings, in the order every connection applies them.
core::Result<void> Setup(Conn& conn, Role role) {
  const bool writer = role == Role::kWriter;
  int64_t cache =
      writer ? kWriterCacheKiB
      : role == Role::kLookup
          ? kLookupCacheKiB
          : std::max<int64_t>(kReadersCacheKiB / static_cast<int64_t>(ReaderCount()), 256);
  auto r = conn.Exec(fmt::format(
      "PRAGMA busy_timeout = 5000; PRAGMA cache_size = -{}; PRAGMA temp_store = MEMORY;"
      " PRAGMA foreign_keys = ON;",
      cache));
  if (r && writer) r = conn.Exec("PRAGMA journal_mode = WAL;");
  if (r) r = conn.Exec("PRAGMA synchronous = NORMAL;");
  if (r && role == Role::kReader) {
    r = conn.Exec(fmt::format(
        "PRAGMA mmap_size = {};",
        std::max(kReadersMapBytes / static_cast<int64_t>(ReaderCount()), kReaderMinMapBytes)));
  }
  if (r && !writer) r = conn.Exec("PRAGMA query_only = ON;");
  return r;
}

core::Result<Conn> OpenConn(const std::string& path, Role role) {
  auto conn = Conn::Open(path, role != Role::kWriter);
  if (!conn) return conn;
  if (auto r = Setup(*conn, role); !r) return core::Fail(r.error());
  return conn;
}

}  // namespace

namespace internal {

core::Error SysErr(int err) {
  return core::Error::New(std::error_code(err, std::generic_category()).message());
}

core::Result<void> MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(internal::SysErr(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto r = MakeDirs(dir.parent_path());
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::Fail(internal::SysErr(errno));
  return {};
}

}  // namespace internal

// Up to max read-only connections; idle ones are kept for kReaderIdle.
class internal::Connections::ReaderPool {
 public:
  // lookup: connections for Lookup, without a map of the file.
  ReaderPool(std::string path, size_t max, bool lookup)
      : path_(std::move(path)), max_(max), lookup_(lookup) {}

  // A connection, waiting for a free one when max are in use.
  core::Result<Conn> Acquire(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return core::Fail(core::ErrClosed);
      auto now = std::chrono::steady_clock::now();
      while (!idle_.empty() && now - idle_.front().since > kReaderIdle) {
        idle_.pop_front();
        --open_;
      }
      if (!idle_.empty()) {
        Conn c = std::move(idle_.back().conn);
        idle_.pop_back();
        return c;
      }
      if (open_ < max_) {
        ++open_;
        lock.unlock();
        auto c = OpenConn(path_, lookup_ ? Role::kLookup : Role::kReader);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      if (ctx.IsDone()) return core::Fail(ctx.Err());
      cv_.wait_for(lock, 50ms);
    }
  }

  void Release(Conn conn) {
    std::lock_guard lock(mu_);
    if (closed_) {
      --open_;
      return;  // closed as it goes out of scope
    }
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    cv_.notify_one();
  }

  core::Result<void> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::vector<core::Error> errs;
    for (auto& i : idle_) {
      if (auto r = i.conn.Close(); !r) errs.push_back(r.error());
      --open_;
    }
    idle_.clear();
    cv_.notify_all();
    if (auto e = core::Join(errs)) return core::Fail(e);
    return {};
  }

 private:
  struct Idle {
    Conn conn;
    std::chrono::steady_clock::time_point since;
  };
  const std::string path_;
  const size_t max_;
  const bool lookup_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

core::Result<std::unique_ptr<Store>> Store::Open(const core::Context& ctx, std::string_view path,
                                                 OpenOptions options) {
  if (path.empty() || path.find_first_of(std::string_view("?#\0", 3)) != std::string_view::npos) {
    return core::Fail(core::Errorf("store: invalid database path {}", core::Quote(path)));
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return core::Fail(core::Error::New(ec.message()));
  if (auto r = internal::MakeDirs(abs.parent_path()); !r) {
    return core::Fail(core::Wrap(r.error(), "store: create directory"));
  }
  int fd = ::open(abs.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return core::Fail(core::Wrapf(internal::SysErr(errno), "store: open {}", abs.string()));
  ::close(fd);

  core::Logger logger = std::move(options.logger);
  // The process-wide logger may write to a terminal unfiltered: what the store says about tasks
  // goes through the redaction first.
  if (logger.handler() == core::DefaultLogger().handler()) {
    logger = core::Logger(security::NewRedactingHandler(logger.handler()));
  }
  std::unique_ptr<Store> s(
      new Store(abs.string(), std::move(options.cipher), std::move(logger), options.clock));
  if (auto r = s->db_.OpenWriter(); !r) return core::Fail(r.error());

  auto [octx, cancel] = core::WithTimeout(ctx, kOpenLimit);
  auto fail = [&](core::Error err) {
    cancel();
    s->db_.Abandon();
    return core::Fail(std::move(err));
  };
  const bool scan_now = !options.fresh_image && !options.check_in_background;
  if (auto r = RetryBusy(octx, [&] { return s->db_.CheckIntegrity(octx, scan_now); }); !r)
    return fail(r.error());
  if (!options.fresh_image && options.check_in_background) s->db_.StartBackgroundCheck();
  auto migrated = s->db_.OnWriter(
      [&](Conn& writer) {
        return s->Migrate(octx, writer, [&] { return s->db_.Checked(octx); });
      },
      true);
  if (!migrated) return fail(migrated.error());
  if (auto r = s->db_.OpenReaders(octx); !r) return fail(r.error());
  cancel();
  return s;
}

Store::Store(std::string path, std::shared_ptr<core::SecretCipher> cipher, core::Logger logger,
             const core::Clock* clock)
    : db_(std::move(path), std::move(logger), clock), secrets_(std::move(cipher), db_) {}

Store::~Store() { (void)Close(); }

core::Result<void> Store::Close() { return db_.Close(true); }

core::Result<void> Store::CloseForRemoval() { return db_.Close(false); }

void Store::ReleaseWriterCache() {
  (void)db_.OnWriter([](Conn& writer) { return writer.Exec("PRAGMA shrink_memory;"); });
}

core::Result<void> Store::WriteTx(const core::Context& ctx, const TxFunc& fn,
                                  const std::function<void()>& on_abort) {
  return db_.WriteTx(ctx, fn, on_abort);
}

core::Result<void> Store::Read(const core::Context& ctx, const TxFunc& fn) {
  return db_.Read(ctx, fn);
}

core::Result<void> Store::Lookup(const core::Context& ctx, const TxFunc& fn) {
  return db_.Lookup(ctx, fn);
}

namespace internal {

Connections::Connections(std::string path, core::Logger logger, const core::Clock* clock)
    : path_(std::move(path)),
      logger_(std::move(logger)),
      clock_(clock ? clock : &core::SystemClock()) {}

Connections::~Connections() = default;

core::Result<void> Connections::OpenWriter() {
  // The connection settings are applied inside the busy retry of CheckIntegrity: another process
  // may hold the file locked while journal_mode is switched.
  auto writer = Conn::Open(path_, false);
  if (!writer) return core::Fail(core::Wrap(writer.error(), "store: open"));
  writer_ = std::move(*writer);
  return {};
}

core::Result<void> Connections::OpenReaders(const core::Context& ctx) {
  readers_ = std::make_unique<ReaderPool>(path_, ReaderCount(), false);
  lookups_ = std::make_unique<ReaderPool>(path_, kLookupConns, true);
  matches_ = std::make_unique<MatchCache>(kKeptSearches, kKeptSearchBytes);
  auto ping = readers_->Acquire(ctx);
  if (!ping) return core::Fail(core::Wrap(ping.error(), "store: open readers"));
  if (auto r = ping->Exec("SELECT 1"); !r)
    return core::Fail(core::Wrap(r.error(), "store: open readers"));
  readers_->Release(std::move(*ping));
  return {};
}

void Connections::Abandon() {
  StopBackgroundCheck();
  if (readers_) (void)readers_->Close();
  if (lookups_) (void)lookups_->Close();
  (void)writer_.Close();
  closed_ = true;
}

core::Result<void> Connections::OnWriter(const std::function<core::Result<void>(Conn&)>& fn,
                                         bool opening) {
  if (auto r = CheckClosed(); !r) return r;
  if (!opening) {
    if (auto r = Checked(core::Context::Background()); !r) return r;
  }
  std::lock_guard lock(wmu_);
  if (auto r = CheckClosed(); !r) return r;
  return fn(writer_);
}

core::Result<void> Connections::CheckClosed() const {
  if (closed_) return core::Fail(core::ErrClosed);
  return {};
}

namespace {

// The full scan for damage, on any connection to the file.
core::Result<void> QuickCheck(Conn& conn) {
  auto fail = [](const core::Error& err) {
    if (IsNotADatabase(err)) return core::Fail(CorruptError(err.Message()));
    return core::Fail(core::Wrap(err, "store: quick_check"));
  };
  auto stmt = conn.Prepare("PRAGMA quick_check");
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> problems;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto text = stmt->Text(0);
    if (text != "ok" && problems.size() < 5) problems.push_back(std::move(text));
  }
  if (!problems.empty()) {
    return core::Fail(CorruptError(fmt::format("{}", fmt::join(problems, "; "))));
  }
  return {};
}

}  // namespace

core::Result<void> Connections::CheckIntegrity(const core::Context& ctx, bool scan) {
  Conn::Watch watch(writer_, ctx);
  if (!writer_ready_) {
    if (auto r = Setup(writer_, Role::kWriter); !r) {
      if (IsNotADatabase(r.error())) return core::Fail(CorruptError(r.error().Message()));
      return core::Fail(core::Wrap(r.error(), "store: open"));
    }
    writer_ready_ = true;
  }
  auto mode = writer_.QueryText("PRAGMA journal_mode");
  if (!mode) {
    if (IsNotADatabase(mode.error())) return core::Fail(CorruptError(mode.error().Message()));
    return core::Fail(core::Wrap(mode.error(), "store: open"));
  }
  if (core::AsciiLower(*mode) != "wal") {
    return core::Fail(
        core::Errorf("store: cannot enable WAL journal mode (got {})", core::Quote(*mode)));
  }
  if (!scan) return {};
  return QuickCheck(writer_);
}

void Connections::StartBackgroundCheck() {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  check_cancel_ = cancel;
  check_done_ = false;
  checker_ = std::thread([this, ctx = ctx] {
    core::Error err;
    if (auto conn = OpenConn(path_, Role::kLookup); !conn) {
      err = IsNotADatabase(conn.error()) ? CorruptError(conn.error().Message())
                                         : core::Wrap(conn.error(), "store: open");
    } else {
      {
        Conn::Watch watch(*conn, ctx);
        if (auto r = RetryBusy(ctx, [&] { return QuickCheck(*conn); }); !r) err = r.error();
      }
      (void)conn->Close();
    }
    std::lock_guard lock(check_mu_);
    check_err_ = std::move(err);
    check_done_ = true;
    check_cv_.notify_all();
  });
}

void Connections::StopBackgroundCheck() {
  if (check_cancel_) check_cancel_();
  if (checker_.joinable()) checker_.join();
}

core::Result<void> Connections::Checked(const core::Context& ctx) {
  if (!check_done_.load()) {
    // The caller's context ending wakes the wait as the scan's end does.
    auto woken = ctx.OnDone([this] {
      std::lock_guard lock(check_mu_);
      check_cv_.notify_all();
    });
    std::unique_lock lock(check_mu_);
    check_cv_.wait(lock, [&] { return check_done_.load() || ctx.IsDone(); });
    if (!check_done_.load()) return core::Fail(core::Wrap(ctx.Err(), "store: quick_check"));
  }
  std::lock_guard lock(check_mu_);
  if (check_err_) return core::Fail(check_err_);
  return {};
}

core::Result<void> Connections::WriteTx(const core::Context& ctx, const TxFunc& fn,
                                        const std::function<void()>& on_abort) {
  if (auto r = CheckClosed(); !r) return r;
  if (auto r = Checked(ctx); !r) return r;
  std::lock_guard lock(wmu_);
  if (auto r = CheckClosed(); !r) return r;
  if (ctx.IsDone()) return core::Fail(core::Wrap(ctx.Err(), "store: begin"));
  Conn::Watch watch(writer_, ctx);
  // Run, not Exec: the connection keeps these compiled, where Exec would parse them every time.
  if (auto r = writer_.Run("BEGIN IMMEDIATE"); !r) {
    return core::Fail(core::Wrap(r.error(), "store: begin"));
  }
  if (auto r = fn(writer_); !r) {
    (void)writer_.Run("ROLLBACK");
    if (on_abort) on_abort();
    return r;
  }
  if (auto r = writer_.Run("COMMIT"); !r) {
    // A failed COMMIT can leave the transaction open; end it so the next one can begin.
    if (!sqlite3_get_autocommit(writer_.raw())) (void)writer_.Run("ROLLBACK");
    if (on_abort) on_abort();
    return core::Fail(core::Wrap(r.error(), "store: commit"));
  }
  ++commits_;
  return {};
}

core::Result<void> Connections::Read(const core::Context& ctx, const TxFunc& fn) {
  return ReadOn(*readers_, ctx, fn);
}

core::Result<void> Connections::Lookup(const core::Context& ctx, const TxFunc& fn) {
  return ReadOn(*lookups_, ctx, fn);
}

core::Result<void> Connections::ReadOn(ReaderPool& pool, const core::Context& ctx,
                                       const TxFunc& fn) {
  if (auto r = CheckClosed(); !r) return r;
  auto conn = pool.Acquire(ctx);
  if (!conn) return core::Fail(core::Wrap(conn.error(), "store: begin read"));
  core::Result<void> result;
  {
    Conn::Watch watch(*conn, ctx);
    if (auto r = conn->Run("BEGIN"); !r) {
      pool.Release(std::move(*conn));
      return core::Fail(core::Wrap(r.error(), "store: begin read"));
    }
    result = fn(*conn);
    (void)conn->Run("ROLLBACK");
  }
  pool.Release(std::move(*conn));
  return result;
}

core::Result<void> Connections::Close(bool keep) {
  std::call_once(close_once_, [this, keep] {
    StopBackgroundCheck();
    {
      std::lock_guard lock(wmu_);
      closed_ = true;
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kCloseLimit);
      // Nothing is written to a file whose scan found damage, not even the planner's figures.
      bool sound = check_done_.load() && !check_err_;
      if (writer_.raw() && keep && sound) {
        Conn::Watch watch(writer_, ctx);
        (void)writer_.Exec("PRAGMA optimize");
      } else if (writer_.raw()) {
        // The writer closes after the readers, so it is the last connection: no checkpoint.
        sqlite3_db_config(writer_.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      }
      cancel();
    }
    std::vector<core::Error> errs;
    for (ReaderPool* pool : {readers_.get(), lookups_.get()}) {
      if (!pool) continue;
      if (auto r = pool->Close(); !r) errs.push_back(r.error());
    }
    {
      std::lock_guard lock(wmu_);
      if (auto r = writer_.Close(); !r) errs.push_back(r.error());
    }
    close_err_ = core::Join(errs);
  });
  if (close_err_) return core::Fail(close_err_);
  return {};
}

}  // namespace internal
}  // namespace dovrik::store
