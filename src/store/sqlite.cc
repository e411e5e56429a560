/*
 * Opens SQLite connections, runs statements on them and keeps compiled statements for reuse by
 * their SQL text. Prepare takes a statement from the connection's cache or compiles one; the Stmt
 * holds only a weak reference to that cache, hands its statement back on release, and finalizes it
 * once the cache is gone. A failed bind is remembered in the Stmt and comes out at the next Step,
 * so binds can be chained unchecked. Whatever closes or replaces a connection empties its cache
 * first. While a Watch lives, a progress callback lets a context stop a running statement.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/internal/rows.h"

namespace dovrik::store {

int SqliteCode(const core::Error& err) {
  if (auto e = core::As<SqliteError>(err)) return e->code;
  return 0;
}

// The handle's message is used only while its last error is still rc; otherwise it would describe
// some other call, so the generic text of the code stands in, as it does for a null db.
core::Error SqliteResultError(sqlite3* db, int rc) {
  std::string text =
      db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return core::Error(std::make_shared<SqliteError>(rc, std::move(text)));
}

// The statements a connection got back, by their SQL text. A connection is used by one thread at
// a time, and its statements on that thread, so the cache needs no lock.
class StmtCache {
 public:
  // Beyond this many kept statements (texts built from a filter vary) the rest are finalized.
  static constexpr size_t kMaxKept = 128;

  // Being transparent, together with std::equal_to<>, lets find look up a string_view without
  // building a std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  ~StmtCache() { Clear(); }

  // A taken statement leaves the list, so no two Stmts share one. Preparing a text again while its
  // first statement is out compiles a second; once both are back, the list holds two. An emptied
  // list stays in the map and counts as a miss.
  sqlite3_stmt* Take(std::string_view sql) {
    auto it = kept_.find(sql);
    if (it == kept_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* st = it->second.back();
    it->second.pop_back();
    --count_;
    return st;
  }

  void Put(sqlite3_stmt* st) {
    // The result is ignored because reset repeats the error of the last step, which Step already
    // returned. Without the reset a half-read SELECT would go on holding its read lock while kept.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    const char* sql = sqlite3_sql(st);
    // Nothing is evicted: with 128 kept, the statement coming back is the one finalized.
    if (sql == nullptr || count_ >= kMaxKept) {
      sqlite3_finalize(st);
      return;
    }
    auto it = kept_.find(std::string_view(sql));
    if (it == kept_.end()) it = kept_.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
    it->second.push_back(st);
    ++count_;
  }

  void Clear() {
    for (auto& [sql, list] : kept_) {
      for (sqlite3_stmt* st : list) sqlite3_finalize(st);
    }
    kept_.clear();
    count_ = 0;
  }

 private:
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> kept_;
  size_t count_ = 0;
};

// The source is left with a null stmt_, so its destructor releases nothing and the statement has
// one owner.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::move(other.home_)),
      bind_rc_(other.bind_rc_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  // The lock fails once DropCache has let go of the cache, or when Prepare gave the statement no
  // home.
  if (auto home = home_.lock()) {
    home->Put(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Stmt::Check(int rc) {
  // The first failure wins; a later bind that succeeds does not hide it.
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  Check(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  Check(sqlite3_bind_double(stmt_, i, v));
  return *this;
}
Stmt& Stmt::Bind(int i, PointerArg v) {
  Check(sqlite3_bind_pointer(stmt_, i, v.ptr, v.type, nullptr));
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  Check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::Bind(int i, const core::Bytes& v) {
  // A zero-length blob stays a blob, not NULL.
  static const uint8_t kEmpty = 0;
  Check(sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  Check(sqlite3_bind_null(stmt_, i));
  return *this;
}
Stmt& Stmt::Bind(int i, const std::optional<int64_t>& v) { return v ? Bind(i, *v) : BindNull(i); }

core::Result<bool> Stmt::Step() {
  // Returning before sqlite3_step keeps a statement from running with a parameter that was left
  // NULL by its failed bind.
  if (bind_rc_ != 0) return core::Fail(SqliteResultError(db_, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::Fail(SqliteResultError(db_, sqlite3_extended_errcode(db_)));
}

core::Result<void> Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = 0;
}

// These tests belong before the reads: after a converting read, such as Text on an integer column,
// sqlite3_column_type is no longer defined for that value.
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
bool Stmt::IsInt(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }
bool Stmt::IsNumber(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}
bool Stmt::IsText(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }
std::string_view Stmt::TextView(int col) const {
  // The text is asked for before its length, since sqlite3_column_text may convert the value and
  // the byte count must be that of the converted form.
  auto p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  auto p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
core::Bytes Stmt::Blob(int col) const {
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; IsNull tells them apart.
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? core::Bytes(p, p + n) : core::Bytes();
}

Conn::Conn(Conn&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    DropCache();
    // If statements are still out, sqlite3_close_v2 defers the real close until the last is
    // finalized. A null handle is a no-op.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Conn::~Conn() {
  DropCache();
  sqlite3_close_v2(db_);
}

// Kept statements would keep the connection open; statements still out finalize themselves.
void Conn::DropCache() {
  if (cache_) cache_->Clear();
  cache_.reset();
}

core::Result<Conn> Conn::Open(const std::string& path, bool read_only) {
  // SQLite's memory statistics take one process-wide lock on every allocation, and Debian's
  // SQLite has no lookaside memory, so every small allocation is one: connections on every
  // processor waited on each other. It has to be set before SQLite starts; past that it stays on.
  static std::once_flag stats_once;
  std::call_once(stats_once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // once.
  int flags = SQLITE_OPEN_NOMUTEX |
              (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Conn conn;
  // SQLite usually returns a handle even when opening fails; owning it before rc is checked lets
  // conn's destructor close it on each early return.
  conn.db_ = db;
  if (rc != SQLITE_OK) {
    auto err = SqliteResultError(db, db ? sqlite3_extended_errcode(db) : rc);
    return core::Fail(err);
  }
  // From here on errors carry their detail: a unique violation reads 2067 rather than the plain
  // constraint code 19.
  sqlite3_extended_result_codes(db, 1);
  // The substring index's triggers call it on every connection that writes tasks.
  if (rc = internal::RegisterShortGrams(db); rc != SQLITE_OK) {
    return core::Fail(SqliteResultError(db, rc));
  }
  // Lists gather a search's matches once and look their rows up in them.
  if (rc = internal::RegisterRowSets(db); rc != SQLITE_OK) {
    return core::Fail(SqliteResultError(db, rc));
  }
  return conn;
}

core::Result<void> Conn::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Fail(SqliteResultError(db_, sqlite3_extended_errcode(db_)));
  return {};
}

core::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!cache_) cache_ = std::make_shared<StmtCache>();
  if (sqlite3_stmt* kept = cache_->Take(sql)) return Stmt(db_, kept, cache_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return core::Fail(SqliteResultError(db_, sqlite3_extended_errcode(db_)));
  // Only a statement that is the whole text can be found again by it.
  bool whole = tail == sql.data() + sql.size();
  // For "SELECT 1; SELECT 2" only the first statement is compiled and tail stops after its
  // semicolon. It gets no home and is finalized after use.
  return Stmt(db_, stmt, whole ? std::weak_ptr<StmtCache>(cache_) : std::weak_ptr<StmtCache>());
}

core::Result<std::string> Conn::QueryText(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return core::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return core::Fail(row.error());
  // No row gives an empty string, the same as a NULL or empty value.
  if (!*row) return std::string();
  return stmt->Text(0);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

core::Result<void> Conn::Close() {
  DropCache();
  if (db_ == nullptr) return {};
  // Unlike sqlite3_close_v2, this reports SQLITE_BUSY while statements are out. The error is then
  // built before the handle is given up, as its message is read from it.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    auto err = SqliteResultError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return core::Fail(err);
  }
  db_ = nullptr;
  return {};
}

int Conn::Progress(void* self) {
  auto conn = static_cast<Conn*>(self);
  // A nonzero return makes SQLite abort the running statement with SQLITE_INTERRUPT.
  return conn->ctx_ != nullptr && conn->ctx_->IsDone() ? 1 : 0;
}

Conn::Watch::Watch(Conn& conn, const core::Context& ctx) : conn_(conn) {
  conn_.ctx_ = &ctx;
  // SQLite calls Progress about every 1000 virtual machine instructions. Both ctx and conn are
  // held by address, so ctx must outlive the guard and conn must not be moved meanwhile.
  sqlite3_progress_handler(conn_.db_, 1000, &Conn::Progress, &conn_);
}

Conn::Watch::~Watch() {
  sqlite3_progress_handler(conn_.db_, 0, nullptr, nullptr);
  conn_.ctx_ = nullptr;
}

}  // namespace dovrik::store
