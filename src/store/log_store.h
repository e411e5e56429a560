// The logs part of a Store: task and engine logs, redacted, capped and trimmed to their newest
// lines. Reached as store.Logs(); safe from any thread, as the store is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "store/internal/part.h"
#include "store/sqlite.h"

namespace dovrik::store {

class LogStore : public internal::Part {
 public:
  using Part::Part;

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
  // Called inside the write transaction, under the store's writer lock (the log-count cache).
  core::Result<void> PruneLogs(Conn& tx, const std::string& id, int64_t added);
  core::Result<std::vector<core::LogEntry>> ReadLogs(const core::Context& ctx,
                                                     const core::TaskID* id, int limit);
};

}  // namespace dovrik::store
