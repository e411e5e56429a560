// Start, pause, resume and restart of tasks, one at a time or all of them, and the bulk actions
// over a list of ids or the tasks of a filter. Each task goes through its own frame (TaskEntries),
// so other requests interleave between tasks. It has no lock of its own: it takes the table's
// id_locks and mu.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/requests.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/persistence.h"

namespace dovrik::config {
class Manager;
}

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
class TaskLogWriter;
}

namespace dovrik::engine::internal {

class Runs;
class Scheduler;
class StatsTicker;
class TaskEditor;
class TaskEntries;
class TempFolders;

class TaskControl {
 public:
  // All outlive it; stop_timeout is read at each wait, so that a change of it holds at once.
  // contents verifies for the bulk action; check_open is the engine's refusal once it closes.
  TaskControl(LiveTable& table, Persistence& persist, store::Store* store, TaskEntries& entries,
              TaskEditor& editor, core::TaskContents& contents, TempFolders& temp,
              TaskLogWriter& logs, config::Manager& cfg, const core::Clock& clock,
              const core::Logger& log, const core::Duration& stop_timeout,
              std::function<core::Result<void>()> check_open, Scheduler& scheduler, Runs& runs,
              StatsTicker& ticker)
      : table_(table),
        persist_(persist),
        store_(store),
        entries_(entries),
        editor_(editor),
        contents_(contents),
        temp_(temp),
        logs_(logs),
        cfg_(cfg),
        clock_(clock),
        log_(log),
        stop_timeout_(stop_timeout),
        check_open_(std::move(check_open)),
        scheduler_(scheduler),
        runs_(runs),
        ticker_(ticker) {}

  core::Result<void> StartTask(const core::TaskID& id) EXCLUDES(live_lock);
  core::Result<void> PauseTask(const core::TaskID& id) EXCLUDES(live_lock);
  core::Result<void> ResumeTask(const core::TaskID& id) EXCLUDES(live_lock);
  core::Result<void> RestartTask(const core::TaskID& id) EXCLUDES(live_lock);
  core::Result<void> PauseAll() EXCLUDES(live_lock);
  core::Result<void> ResumeAll() EXCLUDES(live_lock);
  core::Result<core::BulkActionResult> Bulk(const core::Context& ctx,
                                            const core::BulkActionRequest& request)
      EXCLUDES(live_lock);

  // The forms the bulk and group actions call with explicit_op false: they refuse a task awaiting
  // confirmation with ErrAwaitingConfirmation().
  core::Result<void> StartTaskImpl(const core::Context& ctx, const core::TaskID& id,
                                   bool explicit_op) EXCLUDES(live_lock);
  core::Result<void> ResumeTaskImpl(const core::Context& ctx, const core::TaskID& id,
                                    bool explicit_op) EXCLUDES(live_lock);
  core::Result<void> RestartTaskImpl(const core::Context& ctx, const core::TaskID& id,
                                     bool explicit_op) EXCLUDES(live_lock);
  // Pauses each id; the errors of the ids that failed.
  std::map<core::TaskID, core::Error> PauseMany(const std::vector<core::TaskID>& ids)
      EXCLUDES(live_lock);

 private:
  // The per-task action of a bulk request (none for pause, which goes as one batch), or the
  // refusal of its action or parameters.
  using TaskAction = std::function<core::Result<void>(const core::Context&, const core::TaskID&)>;
  // The patch of an action that changes members of the task (then the action is empty): those go
  // through the editor's UpdateMany.
  struct BulkPlan {
    TaskAction one;
    std::optional<core::TaskPatch> patch;
  };
  core::Result<BulkPlan> MakeBulkAction(const core::BulkActionRequest& request);
  // Puts a stopped task back in its queue (or schedule).
  core::Result<void> ResumeLocked(const std::shared_ptr<Entry>& entry, ChangeBatch& pass)
      REQUIRES(live_lock);

  LiveTable& table_;
  Persistence& persist_;
  store::Store* const store_;
  TaskEntries& entries_;
  TaskEditor& editor_;
  core::TaskContents& contents_;
  TempFolders& temp_;
  TaskLogWriter& logs_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  const core::Logger& log_;
  const core::Duration& stop_timeout_;
  const std::function<core::Result<void>()> check_open_;
  Scheduler& scheduler_;
  Runs& runs_;
  StatsTicker& ticker_;
};

}  // namespace dovrik::engine::internal
