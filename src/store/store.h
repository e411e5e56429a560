// The task store: every task, its sealed secrets, its log and the daemon's other durable records in
// one SQLite database file (dovrik.db).
//
// Open creates or opens the file, checks it, brings its schema up to date and returns a ready
// store. Writes run on one writer connection, one transaction at a time (BEGIN IMMEDIATE); reads
// run on a pool of read-only connections that see a snapshot and never wait for the writer. A Store
// is safe to use from any number of threads; it starts no thread of its own but the integrity
// scan asked to run in the background.
//
// The records are reached through the store's parts, one per concern: Tasks (tasks, their secrets,
// lookups and lists), Values (resume state, key-value records, counters), Logs, Queues (queues and
// groups), Stats (daily statistics, network errors), Files (trash, duplicate sets, download
// folders) and Maintenance. The parts hold no state of their own: each is handed the store's
// connections (internal/connections.h: the writer, the reader pools, their locks and shared caches)
// at construction, and the tasks part the sealing of secrets (internal/secrets.h) too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "store/internal/connections.h"
#include "store/internal/secrets.h"
#include "store/log_store.h"
#include "store/maintenance_store.h"
#include "store/queue_store.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/stats_store.h"
#include "store/task_store.h"
#include "store/value_store.h"

namespace dovrik::store {

// "store: database is corrupted": the file is not a usable database or fails its check.
extern const core::Error ErrCorrupt;
// "store: no cipher configured, refusing to store secrets".
extern const core::Error ErrNoCipher;

struct OpenOptions {
  std::shared_ptr<core::SecretCipher> cipher;   // null: no secrets can be stored
  core::Logger logger = core::DefaultLogger();  // the process-wide one is redacted first
  const core::Clock* clock = nullptr;           // null: the system clock
  // The caller has just written the file from a known image of an empty store: there is nothing
  // in it to check for damage, so opening skips the integrity scan.
  bool fresh_image = false;
  // The scan for damage runs on a connection of its own while the caller goes on; every write
  // waits for its outcome (a damaged file is never written), and Checked says it. A schema that
  // needs a migration is still scanned before it changes.
  bool check_in_background = false;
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

  const std::string& Path() const { return db_.Path(); }
  // Waits for the integrity scan of Open (at once when it ran in Open) and returns its outcome:
  // what Open would have failed with.
  [[nodiscard]] core::Result<void> Checked(const core::Context& ctx) { return db_.Checked(ctx); }
  bool HasCipher() const { return secrets_.HasCipher(); }
  // Committed write transactions since Open.
  uint64_t WriteCount() const { return db_.WriteCount(); }
  // Closes once; every call returns the result of that one closing.
  core::Result<void> Close();
  // Close for a database its caller deletes right after: the last connection neither folds the
  // write-ahead log into the file nor refreshes the query planner's statistics. What was
  // committed stays readable from the log until the files go.
  core::Result<void> CloseForRemoval();
  // Hands back the writer's page cache: a change of many tasks fills it, later writes of a few
  // rows need little of it. Nothing once closed.
  void ReleaseWriterCache();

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
  Store(std::string path, std::shared_ptr<core::SecretCipher> cipher, core::Logger logger,
        const core::Clock* clock);
  // before_change runs before the first change of the schema, when there is one to make.
  core::Result<void> Migrate(const core::Context& ctx, Conn& writer,
                             const std::function<core::Result<void>()>& before_change);
  core::Result<bool> MigrateURLPasswords(const core::Context& ctx, Tx& tx);
  void Compact(Conn& writer);
  core::Result<void> SeedDefaultQueues(Tx& tx);

  // The connections and the cipher every part goes through, made first and closed last.
  internal::Connections db_;
  internal::Secrets secrets_;

  // The parts, one concern's records each.
  TaskStore tasks_{db_, secrets_};
  ValueStore values_{db_};
  LogStore logs_{db_};
  QueueStore queues_{db_};
  StatsStore stats_{db_};
  FilesStore files_{db_};
  MaintenanceStore maintenance_{db_};
};

}  // namespace dovrik::store
