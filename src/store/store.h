// The task store: every task, its sealed secrets, its log and the daemon's other durable records in
// one SQLite database file (dovrik.db).
//
// Open creates or opens the file, checks it, brings its schema up to date and returns a ready
// store. Writes run on one writer connection, one transaction at a time (BEGIN IMMEDIATE); reads
// run on a pool of read-only connections that see a snapshot and never wait for the writer. A Store
// is safe to use from any number of threads; it starts no thread of its own.
//
// The records are reached through the store's parts, one per concern: Tasks (tasks, their secrets,
// lookups and lists), Values (resume state, key-value records, counters), Logs, Queues (queues and
// groups), Stats (daily statistics, network errors), Files (trash, duplicate sets, download
// folders) and Maintenance. The parts are views on this one store: they hold no state of their own
// and go through its writer, its reader pool and their locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/queues.h"
#include "core/requests.h"
#include "core/services.h"
#include "core/system_info.h"
#include "core/task.h"
#include "store/files_store.h"
#include "store/log_store.h"
#include "store/maintenance_store.h"
#include "store/queue_store.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/stats_store.h"
#include "store/task_store.h"
#include "store/value_store.h"

namespace dovrik::store {

namespace internal {
class MatchCache;
}

// "store: database is corrupted": the file is not a usable database or fails its check.
extern const core::Error ErrCorrupt;
// "store: no cipher configured, refusing to store secrets".
extern const core::Error ErrNoCipher;

// The connection a transaction function works on (inside the transaction the store began).
using Tx = Conn;
using TxFunc = std::function<core::Result<void>(Tx&)>;

struct OpenOptions {
  std::shared_ptr<core::SecretCipher> cipher;   // null: no secrets can be stored
  core::Logger logger = core::DefaultLogger();  // the process-wide one is redacted first
  const core::Clock* clock = nullptr;           // null: the system clock
  // The caller has just written the file from a known image of an empty store: there is nothing
  // in it to check for damage, so opening skips the integrity scan.
  bool fresh_image = false;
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
  // Close for a database its caller deletes right after: the last connection neither folds the
  // write-ahead log into the file nor refreshes the query planner's statistics. What was
  // committed stays readable from the log until the files go.
  core::Result<void> CloseForRemoval();

  // Runs fn inside one write transaction. fn's failure rolls back, runs on_abort (under the writer
  // lock) and is returned unchanged. ErrClosed after Close.
  [[nodiscard]] core::Result<void> WriteTx(const core::Context& ctx, const TxFunc& fn,
                                           const std::function<void()>& on_abort = {});
  // Runs fn inside one read transaction on a reader connection (one snapshot, writes refused).
  [[nodiscard]] core::Result<void> Read(const core::Context& ctx, const TxFunc& fn);
  // Read for a lookup of a few rows by key, the kind a download makes as it starts and ends while
  // others commit: its connections read pages without a map of the file, which each commit would
  // make them drop and fault in again.
  [[nodiscard]] core::Result<void> Lookup(const core::Context& ctx, const TxFunc& fn);

  // The parts, each one concern's records; they live as long as the store.
  TaskStore& Tasks() { return tasks_; }
  ValueStore& Values() { return values_; }
  LogStore& Logs() { return logs_; }
  QueueStore& Queues() { return queues_; }
  StatsStore& Stats() { return stats_; }
  FilesStore& Files() { return files_; }
  MaintenanceStore& Maintenance() { return maintenance_; }

 private:
  // The parts reach the shared connections, caches and helpers below; each takes wmu_ only
  // through WriteTx (Maintenance's Vacuum excepted, which holds it outside any transaction).
  friend class TaskStore;
  friend class ValueStore;
  friend class LogStore;
  friend class QueueStore;
  friend class StatsStore;
  friend class FilesStore;
  friend class MaintenanceStore;
  class ReaderPool;

  Store() = default;
  core::Result<void> ReadOn(ReaderPool& pool, const core::Context& ctx, const TxFunc& fn);
  core::Result<void> CloseOnce(bool keep);
  core::Result<void> CheckClosed() const;
  core::Result<void> CheckIntegrity(const core::Context& ctx, bool scan);
  core::Result<void> Migrate(const core::Context& ctx);
  core::Result<bool> MigrateURLPasswords(const core::Context& ctx, Tx& tx);
  void Compact();
  core::Result<void> SeedDefaultQueues(Tx& tx);

  // Sealing and opening of task secrets, shared by the tasks and the migration of URL passwords.
  core::Result<core::Bytes> SealSecrets(const core::TaskID& id, const core::TaskSecrets* secrets);
  core::Result<core::TaskSecrets> OpenSecrets(const core::TaskID& id, const core::Bytes& sealed);
  core::Result<void> MergeURLPasswords(Tx& tx, const core::TaskID& id,
                                       const core::StringMap& moved);
  core::Result<void> UpsertSecrets(Tx& tx, Stmt* cached, const core::TaskID& id,
                                   const core::Bytes& sealed, core::Time at);

  // Set at construction.
  std::string path_;
  std::shared_ptr<core::SecretCipher> cipher_;
  core::Logger logger_;
  const core::Clock* clock_ = &core::SystemClock();

  // Guarded by wmu_: the writer connection, the log-count cache.
  std::mutex wmu_;
  Conn writer_;
  bool writer_ready_ = false;  // the connection settings are applied
  std::map<std::string, int64_t> log_counts_;

  std::unique_ptr<ReaderPool> readers_;
  std::unique_ptr<ReaderPool> lookups_;
  // The matches of recent searches, reused while the searched texts stay as they were.
  std::unique_ptr<internal::MatchCache> matches_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> commits_{0};
  std::once_flag close_once_;
  core::Error close_err_;

  // The parts, views on this store.
  TaskStore tasks_{*this};
  ValueStore values_{*this};
  LogStore logs_{*this};
  QueueStore queues_{*this};
  StatsStore stats_{*this};
  FilesStore files_{*this};
  MaintenanceStore maintenance_{*this};
};

}  // namespace dovrik::store
