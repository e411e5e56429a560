// What a task holds: its files and outputs, its log, the check of its files and its secrets. It
// has no lock of its own: the changes go through the entries' frame, the table's mu and the writer.
#pragma once

#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/manager.h"
#include "core/task.h"

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
class Registry;
class TaskLogWriter;
}  // namespace dovrik::engine

namespace dovrik::engine::internal {

class Scheduler;
class LiveTable;
class TaskEntries;
class TaskWriter;

class TaskContentsDesk final : public core::TaskContents {
 public:
  // All outlive it; check_open is the engine's refusal once it closes.
  TaskContentsDesk(TaskEntries& entries, LiveTable& table, TaskWriter& writer, core::Bus& bus,
                   store::Store* store, Registry& hooks, TaskLogWriter& logs,
                   const core::Clock& clock, std::function<core::Result<void>()> check_open,
                   Scheduler& scheduler)
      : entries_(entries),
        table_(table),
        writer_(writer),
        bus_(bus),
        store_(store),
        hooks_(hooks),
        logs_(logs),
        clock_(clock),
        check_open_(std::move(check_open)),
        scheduler_(scheduler) {}

  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::TaskID& id) override;
  core::Result<void> SetTaskFiles(const core::TaskID& id,
                                  const std::vector<core::FileSelection>& files) override;
  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::TaskID& id) override;
  core::Result<std::vector<core::LogEntry>> TaskLog(const core::TaskID& id, int limit) override;
  core::Result<core::VerifyResult> VerifyTask(const core::Context& ctx,
                                              const core::TaskID& id) override;
  core::Result<void> ClearTaskSecrets(const core::Context& ctx, const core::TaskID& id) override;

 private:
  TaskEntries& entries_;
  LiveTable& table_;
  TaskWriter& writer_;
  core::Bus& bus_;
  store::Store* const store_;
  Registry& hooks_;
  TaskLogWriter& logs_;
  const core::Clock& clock_;
  const std::function<core::Result<void>()> check_open_;
  Scheduler& scheduler_;
};

}  // namespace dovrik::engine::internal
