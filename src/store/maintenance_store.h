// The maintenance part of a Store: what the database holds, the privacy clears, the purge of old
// finished tasks, compaction and backup. Reached as store.Maintenance(); safe from any thread, as
// the store is.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "store/internal/part.h"
#include "store/records.h"

namespace dovrik::store {

class MaintenanceStore : public internal::Part {
 public:
  using Part::Part;

  // Counts reads one snapshot; the clears return the rows deleted (ClearStats: days).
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
  core::Result<int64_t> DeleteAll(const core::Context& ctx, std::string_view sql);
};

}  // namespace dovrik::store
