// Changing and removing tasks: a patch planned member by member and applied in one change (moving
// a finished task's output first), a removal with or without the files its download produced, and
// the purge of old history. It has no lock of its own: it takes the table's id_locks and mu and
// the writer's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/log.h"
#include "core/requests.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/patch_plan.h"
#include "engine/internal/persistence.h"

namespace dovrik::config {
class Manager;
}

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
class Registry;
class TaskLogWriter;
}  // namespace dovrik::engine

namespace dovrik::engine::internal {

class Adding;
class QueueBook;
class Relocator;
class Runs;
class Scheduler;
class StatsTicker;
class TaskEntries;
class TempFolders;

class TaskEditor {
 public:
  // All outlive it. check_open is the engine's refusal once it closes.
  TaskEditor(LiveTable& table, TaskWriter& writer, Persistence& persist, core::Bus& bus,
             store::Store* store, TaskEntries& entries, Registry& hooks, TempFolders& temp,
             TaskLogWriter& logs, config::Manager& cfg, const core::Clock& clock,
             const core::Logger& log, const config::Paths& paths,
             std::function<core::Result<void>()> check_open,
             Scheduler& scheduler, Runs& runs, StatsTicker& ticker, Adding& adding,
             Relocator& relocator, QueueBook& book)
      : table_(table),
        writer_(writer),
        persist_(persist),
        bus_(bus),
        store_(store),
        entries_(entries),
        hooks_(hooks),
        temp_(temp),
        logs_(logs),
        cfg_(cfg),
        clock_(clock),
        log_(log),
        paths_(paths),
        check_open_(std::move(check_open)),
        scheduler_(scheduler),
        runs_(runs),
        ticker_(ticker),
        adding_(adding),
        relocator_(relocator),
        book_(book) {}

  core::Result<core::Task> UpdateTask(const core::Context& ctx, const core::TaskID& id,
                                      const core::TaskPatch& patch) EXCLUDES(live_lock);
  // The bulk actions' form of UpdateTask, for a patch of the members those actions set (priority,
  // queue, group, category, favourite, archived, speed limit), which move no file: each id's
  // change as UpdateTask makes it, the changes of a few hundred ids stored in one transaction and
  // announced after it, with those ids' locks held meanwhile so that no other change of them comes
  // between. done is told each id's outcome, in the order of ids (ascending: the locks' order);
  // once ctx is done, the ids left are told "canceled".
  void UpdateMany(const core::Context& ctx, const std::vector<core::TaskID>& ids,
                  const core::TaskPatch& patch,
                  const std::function<void(const core::TaskID&, const core::Result<void>&)>& done)
      EXCLUDES(live_lock);
  core::Result<void> RemoveTask(const core::TaskID& id, const core::RemoveOptions& options)
      EXCLUDES(live_lock);
  core::Result<int64_t> PurgeHistory(const core::Context& ctx, core::Time cutoff)
      EXCLUDES(live_lock);

 private:
  core::Result<PatchPlan> PlanPatch(const core::Context& ctx, const core::Task& old,
                                    const core::TaskPatch& patch) EXCLUDES(live_lock);
  core::Result<void> CheckCycle(const core::Context& ctx, const core::TaskID& id,
                                const std::vector<core::TaskID>& deps) EXCLUDES(live_lock);
  core::Result<void> DeleteFiles(const core::Context& ctx, const core::Task& task, bool trash);
  bool OwnedFolder(const core::Task& task, const std::string& folder) const;
  // What the task's downloader says it wrote, for the removal (empty when it cannot tell).
  std::vector<core::TaskFile> TransferOutputs(const core::Context& ctx, const core::Task& task);
  std::vector<core::TaskFile> TransferFiles(const core::Context& ctx, const core::Task& task);

  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  core::Bus& bus_;
  store::Store* const store_;
  TaskEntries& entries_;
  Registry& hooks_;
  TempFolders& temp_;
  TaskLogWriter& logs_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  const core::Logger& log_;
  const config::Paths& paths_;
  const std::function<core::Result<void>()> check_open_;
  Scheduler& scheduler_;
  Runs& runs_;
  StatsTicker& ticker_;
  Adding& adding_;
  Relocator& relocator_;
  QueueBook& book_;
};

}  // namespace dovrik::engine::internal
