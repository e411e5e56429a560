// The task store: every task, its sealed secrets, its log and the daemon's other durable records in
// one SQLite database file (dovrik.db).
//
// Open creates or opens the file, checks it, brings its schema up to date and returns a ready
// store. Writes run on one writer connection, one transaction at a time (BEGIN IMMEDIATE); reads
// run on a pool of read-only connections that see a snapshot and never wait for the writer. A Store
// is safe to use from any number of threads; it starts no thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "core/system_info.h"
#include "core/task.h"
#include "store/sqlite.h"

namespace dovrik::store {

// "store: database is corrupted": the file is not a usable database or fails its check.
extern const core::Error ErrCorrupt;
// "store: no cipher configured, refusing to store secrets".
extern const core::Error ErrNoCipher;

// The connection a transaction function works on (inside the transaction the store began).
using Tx = Conn;
using TxFunc = std::function<core::Result<void>(Tx&)>;

struct OpenOptions {
  std::shared_ptr<core::SecretCipher> cipher;  // null: no secrets can be stored
  std::shared_ptr<core::Logger> logger;        // null: a logger that writes to standard error
  const core::Clock* clock = nullptr;          // null: the system clock
};

class Store {
 public:
  // Opens or creates the database at path and returns a ready store; on failure everything opened
  // is released again. The file is never repaired, moved or deleted.
  [[nodiscard]] static core::Result<std::unique_ptr<Store>> Open(const core::Context& ctx,
                                                                 std::string_view path,
                                                                 OpenOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  bool HasCipher() const { return cipher_ != nullptr; }
  // Committed write transactions since Open.
  uint64_t WriteCount() const { return commits_.load(); }
  // Closes once; every call returns the result of that one closing.
  core::Result<void> Close();

  // Runs fn inside one write transaction. fn's failure rolls back, runs on_abort (under the writer
  // lock) and is returned unchanged. ErrClosed after Close.
  [[nodiscard]] core::Result<void> WriteTx(const core::Context& ctx, const TxFunc& fn,
                                           const std::function<void()>& on_abort = {});
  // Runs fn inside one read transaction on a reader connection (one snapshot, writes refused).
  [[nodiscard]] core::Result<void> Read(const core::Context& ctx, const TxFunc& fn);

  // Tasks and their sealed secrets.
  [[nodiscard]] core::Result<void> SaveTask(const core::Context& ctx, const core::Task& task);
  // All or nothing, in one transaction; the caller's tasks are not changed.
  [[nodiscard]] core::Result<void> SaveTasks(const core::Context& ctx,
                                             const std::vector<const core::Task*>& tasks);
  [[nodiscard]] core::Result<void> SaveTasks(const core::Context& ctx,
                                             const std::vector<core::Task>& tasks);
  // Replaces the sealed secrets of an existing task; empty secrets clear them.
  [[nodiscard]] core::Result<void> SetSecrets(const core::Context& ctx, const core::TaskID& id,
                                              const core::TaskSecrets* secrets);
  [[nodiscard]] core::Result<void> ClearSecrets(const core::Context& ctx, const core::TaskID& id);
  // The full task with segments and, when they open, its secrets; ErrTaskNotFound when missing.
  [[nodiscard]] core::Result<core::Task> GetTask(const core::Context& ctx, const core::TaskID& id);
  // The tasks found, in the order of ids; unknown ids are skipped.
  [[nodiscard]] core::Result<std::vector<core::Task>> GetTasks(
      const core::Context& ctx, const std::vector<core::TaskID>& ids);
  [[nodiscard]] core::Result<void> DeleteTask(const core::Context& ctx, const core::TaskID& id);
  // The number of task rows deleted; their logs, secrets and resume state go with them.
  [[nodiscard]] core::Result<int64_t> DeleteTasks(const core::Context& ctx,
                                                  const std::vector<core::TaskID>& ids);

  // Duplicate lookups (keys by NormalizeURL), newest first; failed tasks are no duplicates.
  [[nodiscard]] core::Result<std::vector<core::TaskID>> FindByURL(const core::Context& ctx,
                                                                  std::string_view link);
  // Duplicate key to the newest matching task.
  [[nodiscard]] core::Result<std::map<std::string, core::TaskID>> FindByURLs(
      const core::Context& ctx, const std::vector<std::string>& links);
  [[nodiscard]] core::Result<std::vector<core::TaskID>> FindBySHA256(const core::Context& ctx,
                                                                     std::string_view sha256);

  // Task and engine logs: redacted, capped and trimmed to their newest lines.
  [[nodiscard]] core::Result<void> AppendLog(const core::Context& ctx, const core::LogEntry& entry);
  [[nodiscard]] core::Result<void> AppendLogs(const core::Context& ctx,
                                              const std::vector<core::LogEntry>& entries);
  // The newest lines, oldest first; limit <= 0 means 200, at most 1000 (task) or 10000 (engine).
  [[nodiscard]] core::Result<std::vector<core::LogEntry>> TaskLogs(const core::Context& ctx,
                                                                   const core::TaskID& id,
                                                                   int limit);
  [[nodiscard]] core::Result<std::vector<core::LogEntry>> EngineLogs(const core::Context& ctx,
                                                                     int limit);

 private:
  struct Prepared;
  class ReaderPool;

  Store() = default;
  core::Result<void> CheckClosed() const;
  core::Result<void> CheckIntegrity(const core::Context& ctx);
  core::Result<void> Migrate(const core::Context& ctx);
  core::Result<bool> MigrateURLPasswords(const core::Context& ctx, Tx& tx);
  void Compact();
  core::Result<void> SeedDefaultQueues(Tx& tx);

  core::Result<core::Bytes> SealSecrets(const core::TaskID& id, const core::TaskSecrets* secrets);
  core::Result<core::TaskSecrets> OpenSecrets(const core::TaskID& id, const core::Bytes& sealed);
  core::Result<void> MergeURLPasswords(Tx& tx, const core::TaskID& id,
                                       const core::StringMap& moved);
  core::Result<void> UpsertSecrets(Tx& tx, Stmt* cached, const core::TaskID& id,
                                   const core::Bytes& sealed, core::Time at);
  core::Result<core::Task> ScanFullTask(const Stmt& row);
  core::Result<void> PruneLogs(Tx& tx, const std::string& id, int64_t added);
  core::Result<std::vector<core::LogEntry>> ReadLogs(const core::Context& ctx,
                                                     const core::TaskID* id, int limit);
  core::Result<std::vector<core::TaskID>> FindIDs(const core::Context& ctx, std::string_view sql,
                                                  std::string_view arg);

  // Set at construction.
  std::string path_;
  std::shared_ptr<core::SecretCipher> cipher_;
  std::shared_ptr<core::Logger> logger_;
  const core::Clock* clock_ = &core::SystemClock();

  // Guarded by wmu_: the writer connection, the log-count cache.
  std::mutex wmu_;
  Conn writer_;
  bool writer_ready_ = false;  // the connection settings are applied
  std::map<std::string, int64_t> log_counts_;

  std::unique_ptr<ReaderPool> readers_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> commits_{0};
  std::once_flag close_once_;
  core::Error close_err_;
};

}  // namespace dovrik::store
