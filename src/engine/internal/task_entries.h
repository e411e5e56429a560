// The entries the operations on one task work on, and the reads of tasks. Every operation on one
// task runs in OnEntry's frame: the task's lock (the table's id_locks) held throughout, its entry
// brought into memory from the store when it has none, and a finished entry let go again once its
// last change is stored. The frame's helpers keep the scheduler off a task, stop its run and wait
// for it, and put back a task whose operation failed. It has no lock of its own: it takes the
// table's id_locks and mu, and the writer's persist_mu.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/persistence.h"

namespace dovrik::store {
class Store;
}

namespace dovrik::engine::internal {

class Runs;
class Scheduler;
class StatsTicker;

class TaskEntries {
 public:
  using Body = std::function<core::Result<void>(const std::shared_ptr<Entry>&)>;

  // All outlive it; stop_timeout is read at each stop, so that a change of it holds at once.
  // check_open is the engine's refusal once it closes.
  TaskEntries(LiveTable& table, TaskWriter& writer, Persistence& persist, store::Store* store,
              const core::Clock& clock, const core::Duration& stop_timeout,
              std::function<core::Result<void>()> check_open, Scheduler& scheduler, Runs& runs,
              StatsTicker& ticker)
      : table_(table),
        writer_(writer),
        persist_(persist),
        store_(store),
        clock_(clock),
        stop_timeout_(stop_timeout),
        check_open_(std::move(check_open)),
        scheduler_(scheduler),
        runs_(runs),
        ticker_(ticker) {}

  // Refuses once closing, then holds the id's lock while body runs on the entry (loaded with ctx)
  // and lets a finished entry retire afterwards.
  core::Result<void> OnEntry(const core::Context& ctx, const core::TaskID& id, const Body& body)
      EXCLUDES(live_lock);
  // The live entry of the id, brought in from the store when it has none. Under the id's lock.
  core::Result<std::shared_ptr<Entry>> LoadEntry(const core::Context& ctx, const core::TaskID& id)
      EXCLUDES(live_lock);
  // The refusal for an id without a live entry: its stored status, or task not found.
  core::Error NotLiveError(const core::Context& ctx, const core::TaskID& id, std::string_view verb);
  // A busy entry is never started; clearing the mark wakes the scheduler.
  void SetBusy(const std::shared_ptr<Entry>& entry, bool busy) EXCLUDES(live_lock);
  // Stops the entry's run and waits for it up to the stop timeout; then ErrConflict, and the run
  // ends paused.
  core::Result<void> StopRun(const std::shared_ptr<Entry>& entry, StopReason why)
      EXCLUDES(live_lock);
  // After a failed operation that stopped the run: an active status left without a run becomes
  // paused.
  void Park(const core::Context& ctx, const std::shared_ptr<Entry>& entry) EXCLUDES(live_lock);
  // Drops a finished, stored entry from memory. Under the id's lock.
  void RetireIfTerminal(const std::shared_ptr<Entry>& entry) EXCLUDES(live_lock);
  bool Finalizing(const std::shared_ptr<Entry>& entry) EXCLUDES(live_lock);

  // Reads: the live record when the engine works with the task, else the stored one, always as a
  // public copy.
  core::Result<core::Task> GetTask(const core::TaskID& id) EXCLUDES(live_lock);
  core::Result<core::TaskPage> ListTasks(const core::TaskFilter& filter) EXCLUDES(live_lock);
  // The public copy without segments of the live task, else of the stored one.
  core::Result<core::Task> TaskCopy(const core::Context& ctx, const core::TaskID& id)
      EXCLUDES(live_lock);

 private:
  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  store::Store* const store_;
  const core::Clock& clock_;
  const core::Duration& stop_timeout_;
  const std::function<core::Result<void>()> check_open_;
  Scheduler& scheduler_;
  Runs& runs_;
  StatsTicker& ticker_;
};

}  // namespace dovrik::engine::internal
