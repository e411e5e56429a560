// A thin owner of the SQLite C API: a connection, a prepared statement and the error they report.
//
// Every statement binds its values as parameters; nothing here builds SQL from values. A connection
// is used by one thread at a time (its owner, the store's pools, guarantee that); a statement
// belongs to the connection that prepared it and must be destroyed before it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dovrik::store {

// An SQLite failure: the extended result code and SQLite's own message.
struct SqliteError final : core::ErrorDetail {
  SqliteError(int result_code, std::string text) : code(result_code), message(std::move(text)) {}
  int code;
  std::string message;
  std::string Message() const override { return message; }
};

// The extended SQLite result code carried along err's chain, 0 when none.
int SqliteCode(const core::Error& err);

// A pointer for a function of SQL that asks for the same type (a string of static storage); SQL
// cannot make one, and sees NULL.
struct PointerArg {
  void* ptr;
  const char* type;
};

class StmtCache;

// A prepared statement; move-only. On destruction it goes back, reset, to the cache of the
// connection that prepared it (when that connection is still open), else it is finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<StmtCache> home = {})
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds parameter i (1-based). Texts and blobs are copied by SQLite.
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const core::Bytes& v);
  Stmt& BindNull(int i);
  // Valid while the statement runs.
  Stmt& Bind(int i, PointerArg v);
  // NULL when absent.
  Stmt& Bind(int i, const std::optional<int64_t>& v);

  // One step: true when a row is ready, false when done. An error from a bind is reported here.
  [[nodiscard]] core::Result<bool> Step();
  // Steps to the end (for statements that return no rows).
  [[nodiscard]] core::Result<void> Run();
  // Steps to the end, handing each row to fn; fn's first failure ends the walk and is returned.
  template <class Fn>
  [[nodiscard]] core::Result<void> Each(Fn&& fn) {
    for (;;) {
      auto row = Step();
      if (!row) return core::Fail(row.error());
      if (!*row) return {};
      if (core::Result<void> r = fn(static_cast<const Stmt&>(*this)); !r) return r;
    }
  }
  // Resets and clears the bindings for the next use.
  void Reset();

  bool IsNull(int col) const;
  // Whether the column holds an integer, a number (an integer or a real) or a text; nothing is
  // converted.
  bool IsInt(int col) const;
  bool IsNumber(int col) const;
  bool IsText(int col) const;
  // The column's text without a copy: valid until the next step or reset.
  std::string_view TextView(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  core::Bytes Blob(int col) const;

 private:
  void Check(int rc);
  void Release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<StmtCache> home_;
  int bind_rc_ = 0;  // first failed bind, reported by Step
};

// An open connection; move-only, closed on destruction.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens path read-write (created when missing) or read-only; extended result codes on.
  [[nodiscard]] static core::Result<Conn> Open(const std::string& path, bool read_only);

  // Runs one or more statements that take no parameters (fixed SQL only).
  [[nodiscard]] core::Result<void> Exec(std::string_view sql);
  // A statement for sql: one this connection prepared before and got back, or a new one. The
  // task upsert alone costs more to compile than to run (its triggers and constraints).
  [[nodiscard]] core::Result<Stmt> Prepare(std::string_view sql);
  // Prepares sql with args bound to its parameters 1, 2, ... in order.
  template <class... A>
  [[nodiscard]] core::Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return st;
    int i = 1;
    (st->Bind(i++, args), ...);
    (void)i;
    return st;
  }
  // Runs one statement with args bound; the number of rows it changed.
  template <class... A>
  [[nodiscard]] core::Result<int64_t> Run(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st) return core::Fail(st.error());
    if (auto r = st->Run(); !r) return core::Fail(r.error());
    return Changes();
  }
  // The single text value of a fixed query ("PRAGMA journal_mode").
  [[nodiscard]] core::Result<std::string> QueryText(std::string_view sql);
  // Rows changed by the last statement.
  int64_t Changes() const;
  // The row id of the last row inserted on this connection.
  int64_t LastInsertRowid() const;

  // Lets ctx interrupt long statements until the returned guard ends; one at a time.
  class Watch {
   public:
    Watch(Conn& conn, const core::Context& ctx);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Conn& conn_;
  };

  [[nodiscard]] core::Result<void> Close();
  sqlite3* raw() const { return db_; }

 private:
  static int Progress(void* self);
  void DropCache();

  sqlite3* db_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  const core::Context* ctx_ = nullptr;  // set while a Watch is alive
};

// The error of rc on db, with SQLite's message.
core::Error SqliteResultError(sqlite3* db, int rc);

}  // namespace dovrik::store
