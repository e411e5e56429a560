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
#include "store/records.h"
#include "store/sqlite.h"

namespace dovrik::store {

namespace internal {
struct ListQuery;
class MatchCache;
}

// "store: database is corrupted": the file is not a usable database or fails its check.
extern const core::Error ErrCorrupt;
// "store: no cipher configured, refusing to store secrets".
extern const core::Error ErrNoCipher;

// Largest resume state and key-value record, both sizes included.
inline constexpr size_t kMaxStateBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxValueBytes = 8 * 1024 * 1024;
// Network error records kept, by id.
inline constexpr int64_t kMaxNetworkErrors = 5000;

// The connection a transaction function works on (inside the transaction the store began).
using Tx = Conn;
using TxFunc = std::function<core::Result<void>(Tx&)>;

struct OpenOptions {
  std::shared_ptr<core::SecretCipher> cipher;  // null: no secrets can be stored
  core::Logger logger = core::DefaultLogger();  // the process-wide one is redacted first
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

  // Tasks and their sealed secrets.
  [[nodiscard]] core::Result<void> SaveTask(const core::Context& ctx, const core::Task& task);
  // All or nothing, in one transaction; the caller's tasks are not changed. The resume states of
  // drop_states are deleted in that same transaction, so that a task stored as finished never
  // keeps a checkpoint, nor loses it while it is not.
  [[nodiscard]] core::Result<void> SaveTasks(const core::Context& ctx,
                                             const std::vector<const core::Task*>& tasks,
                                             const std::vector<core::TaskID>& drop_states = {});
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
  // Tasks with that content, newest first; at most limit ids when limit is 0 or more.
  [[nodiscard]] core::Result<std::vector<core::TaskID>> FindBySHA256(const core::Context& ctx,
                                                                     std::string_view sha256,
                                                                     int64_t limit = -1);
  // The same tasks with their files and whether each completed, read without decoding them.
  [[nodiscard]] core::Result<std::vector<TaskFile>> TaskFilesBySHA256(const core::Context& ctx,
                                                                     std::string_view sha256,
                                                                     int64_t limit = -1);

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

  // Task lists. Filters, sorts and pages over indexed columns; the count and the page come from one
  // snapshot. A query searches the full-text index by word prefixes (or as FTS5 syntax when it
  // looks like it) and falls back to substring matching when FTS5 refuses it. Validation errors
  // on "sort" and "order". The store sets no default and no maximum page size: a limit of 0 or
  // less lists every match, so a caller that passes outside input must cap the limit itself.
  [[nodiscard]] core::Result<core::TaskPage> ListTasks(const core::Context& ctx,
                                                       const core::TaskFilter& filter);

  // Queues and groups, stored whole; a queue's counts and a group's totals are computed from the
  // task rows on every read (saved ones are dropped). Validation errors for a blank id (or queue
  // name); ErrQueueNotFound / ErrGroupNotFound for unknown ids.
  [[nodiscard]] core::Result<void> SaveQueue(const core::Context& ctx, const core::Queue& queue);
  [[nodiscard]] core::Result<core::Queue> GetQueue(const core::Context& ctx, std::string_view id);
  // By order, then name (ASCII case ignored), then id.
  [[nodiscard]] core::Result<std::vector<core::Queue>> ListQueues(const core::Context& ctx);
  // Moves the queue's tasks to main in the same transaction; deleting main is ErrConflict.
  [[nodiscard]] core::Result<void> DeleteQueue(const core::Context& ctx, std::string_view id);
  [[nodiscard]] core::Result<void> SaveGroup(const core::Context& ctx, const core::Group& group);
  [[nodiscard]] core::Result<core::Group> GetGroup(const core::Context& ctx, std::string_view id);
  // By creation time, then name (ASCII case ignored), then id.
  [[nodiscard]] core::Result<std::vector<core::Group>> ListGroups(const core::Context& ctx);
  // Detaches the group's tasks (they stay) in the same transaction.
  [[nodiscard]] core::Result<void> DeleteGroup(const core::Context& ctx, std::string_view id);

  // Resume state: opaque bytes per stored task, at most kMaxStateBytes (validation error on
  // "state"); ErrTaskNotFound for a task without row. LoadState gives nullopt when there is none.
  [[nodiscard]] core::Result<void> SaveState(const core::Context& ctx, const core::TaskID& id,
                                             const core::Bytes& state);
  [[nodiscard]] core::Result<std::optional<core::Bytes>> LoadState(const core::Context& ctx,
                                                                   const core::TaskID& id);
  [[nodiscard]] core::Result<void> DeleteState(const core::Context& ctx, const core::TaskID& id);

  // Named records that outlive restarts: at most kMaxValueBytes per value; an empty key is refused
  // (before the size). GetKV gives nullopt for an unknown key.
  [[nodiscard]] core::Result<std::optional<core::Bytes>> GetKV(const core::Context& ctx,
                                                               std::string_view key);
  [[nodiscard]] core::Result<void> SetKV(const core::Context& ctx, std::string_view key,
                                         const core::Bytes& value);
  [[nodiscard]] core::Result<void> DeleteKV(const core::Context& ctx, std::string_view key);
  // Counters kept as decimal text in the key-value records. An increment reads and writes in one
  // write transaction, so concurrent increments never return the same value; an unusable, negative
  // or maximal stored value starts again at 1. Peek gives what the next increment would.
  [[nodiscard]] core::Result<int64_t> IncrementCounter(const core::Context& ctx,
                                                       std::string_view name);
  [[nodiscard]] core::Result<int64_t> PeekCounter(const core::Context& ctx, std::string_view name);

  // Daily statistics keyed by local date (YYYY-MM-DD); each call adds to the day, and downloaded
  // bytes also to the category and domain given (when not empty). Counters must not be negative.
  [[nodiscard]] core::Result<void> AddDayStats(const core::Context& ctx, std::string_view date,
                                               int64_t downloaded, int64_t uploaded,
                                               int64_t completed, int64_t failed,
                                               std::string_view category, std::string_view domain);
  // One entry per local calendar day, oldest first, ending today; days <= 0 means 30, at most
  // 3660. Each day keeps its 50 domains with the most bytes.
  [[nodiscard]] core::Result<std::vector<core::DayStats>> History(const core::Context& ctx,
                                                                  int days);
  [[nodiscard]] core::Result<int64_t> TotalDownloaded(const core::Context& ctx);
  [[nodiscard]] core::Result<int64_t> TotalUploaded(const core::Context& ctx);
  // Records a failure (message redacted and capped, the record's id ignored); the newest
  // kMaxNetworkErrors records by id remain.
  [[nodiscard]] core::Result<void> AddNetworkError(const core::Context& ctx,
                                                   const core::NetworkErrorRecord& record);
  // Newest first; limit <= 0 means 100, at most kMaxNetworkErrors.
  [[nodiscard]] core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(
      const core::Context& ctx, int limit);

  // Trash records: blank paths are validation errors; a used id is ErrDuplicate; unknown ids on
  // get and delete are ErrNotFound. Listed newest first.
  [[nodiscard]] core::Result<TrashItem> AddTrash(const core::Context& ctx, const TrashItem& item);
  [[nodiscard]] core::Result<std::vector<TrashItem>> ListTrash(const core::Context& ctx);
  [[nodiscard]] core::Result<TrashItem> GetTrash(const core::Context& ctx, std::string_view id);
  [[nodiscard]] core::Result<void> DeleteTrash(const core::Context& ctx, std::string_view id);
  // Hashes shared by completed tasks, most recently completed first; limit outside 1..1000 means
  // 1000, each set holds its 100 newest tasks.
  [[nodiscard]] core::Result<std::vector<DuplicateSet>> DuplicateSets(const core::Context& ctx,
                                                                      int limit);
  // The distinct non-empty download folders of all tasks, sorted; limit outside 1..10000 means
  // 10000.
  [[nodiscard]] core::Result<std::vector<std::string>> TaskDirs(const core::Context& ctx,
                                                                int limit);

  // Maintenance. Counts reads one snapshot; the clears return the rows deleted (ClearStats: days).
  [[nodiscard]] core::Result<DataCounts> Counts(const core::Context& ctx);
  // Bytes of the database file and its -wal and -shm companions (missing ones count 0).
  [[nodiscard]] core::Result<int64_t> DiskUsage();
  [[nodiscard]] core::Result<int64_t> ClearLogs(const core::Context& ctx);
  [[nodiscard]] core::Result<int64_t> ClearNetworkErrors(const core::Context& ctx);
  [[nodiscard]] core::Result<int64_t> ClearAllSecrets(const core::Context& ctx);
  [[nodiscard]] core::Result<int64_t> ClearStats(const core::Context& ctx);
  // Deletes completed tasks, and archived failed or paused ones, finished (or last changed) before
  // cutoff, with their logs, secrets and resume state. The number of tasks deleted.
  [[nodiscard]] core::Result<int64_t> PurgeHistory(const core::Context& ctx, core::Time cutoff);
  // Drops orphaned task log lines, merges the full-text index, rebuilds the file and truncates the
  // write-ahead log, holding the writer lock throughout (outside any transaction).
  [[nodiscard]] core::Result<void> Vacuum(const core::Context& ctx);
  // Writes a consistent, compacted copy of the live database to a new file (0600) through a
  // connection of its own; writes go on meanwhile. A destination that exists, dangling symbolic
  // links included, is refused and left untouched; a missing parent folder is created (0700).
  [[nodiscard]] core::Result<void> Backup(const core::Context& ctx, std::string_view path);

 private:
  core::Result<void> CloseOnce(bool keep);
  using ListArg = std::variant<int64_t, std::string, PointerArg>;
  // A list's text condition: rows of a full-text table (tasks_fts, tasks_trigram) matching expr.
  // exact: the match alone decides; otherwise the list's own conditions check its rows again.
  struct ListMatch {
    std::string_view table;
    std::string expr;
    bool exact = true;
    // The words of a plain query (expr being each one's prefix phrase), so that a word no longer
    // term of the index begins with is asked for as that term alone.
    std::vector<std::string> words;
  };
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
  core::Result<std::string> ExactWords(Tx& tx, const ListMatch& match);
  core::Result<core::TaskPage> ListWith(const core::Context& ctx, const internal::ListQuery& query,
                                        const std::string& order_by, const std::string& nulls_by,
                                        const core::TaskFilter& filter,
                                        const std::optional<ListMatch>& match = std::nullopt);
  core::Result<std::vector<core::Queue>> ReadQueues(const core::Context& ctx,
                                                    const std::string* id);
  core::Result<std::vector<core::Group>> ReadGroups(const core::Context& ctx,
                                                    const std::string* id);
  core::Result<int64_t> DeleteAll(const core::Context& ctx, std::string_view sql);
  core::Result<int64_t> SumDays(const core::Context& ctx, std::string_view sql);
  core::Result<std::vector<core::TaskID>> FindIDs(const core::Context& ctx, std::string_view sql,
                                                  std::string_view arg,
                                                  std::optional<int64_t> limit = std::nullopt);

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
  // The matches of recent searches, reused while the searched texts stay as they were.
  std::unique_ptr<internal::MatchCache> matches_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> commits_{0};
  std::once_flag close_once_;
  core::Error close_err_;
};

}  // namespace dovrik::store
