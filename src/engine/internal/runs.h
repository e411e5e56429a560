// The runs of tasks: a run's start under the table's mu, the task thread that prepares the folders,
// resume state and limiters and calls the downloader with its RunReporter, the decision of the
// task's next state from what the downloader returned (a stop settled, a failure retried or final,
// a finished transfer handed to completion), and the retirement of finished tasks from memory.
//
// Runs has no lock of its own: the live state it changes is guarded by the table's mu, and its
// task threads are joined by Wait (or the destructor), never detached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "core/thread_group.h"
#include "engine/internal/scheduler.h"
#include "engine/internal/stats_ticker.h"
#include "engine/reporter.h"

namespace dovrik::bandwidth {
class Manager;
}
namespace dovrik::config {
class Manager;
}
namespace dovrik::netx {
class Monitor;
}
namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
struct EngineTesting;
class Registry;
class Statistics;
class TaskLogWriter;
}  // namespace dovrik::engine

namespace dovrik::engine::internal {

class Adding;
class TempFolders;

// What a run asks of completion, which is made after the runs, which it needs, and hands itself
// over once both exist: a finished transfer goes on to it, and a run about to download first asks
// it whether an interrupted placement can be finished instead. Both on the run's task thread.
class RunFinisher {
 public:
  virtual void CompleteRun(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                           core::JobResult result) = 0;
  virtual std::optional<core::JobResult> ResumedPlacement(const std::shared_ptr<Entry>& entry,
                                                          const std::shared_ptr<RunCtl>& run,
                                                          const core::Task& task) = 0;

 protected:
  ~RunFinisher() = default;
};

class Runs final : public RunStarter, public TickedRuns {
 public:
  // The free-space check of a folder before a download.
  using SpaceCheck = std::function<core::Result<void>(const std::string& path, int64_t need)>;

  // What the runs are handed; every part outlives the runs. The last four are the engine's life,
  // which it sets as it starts and ends.
  struct Parts {
    LiveTable& table;
    TaskWriter& writer;
    Persistence& persist;
    Registry& hooks;
    TaskLogWriter& logs;
    Statistics& stats;
    TempFolders& temp;
    store::Store& store;
    config::Manager& cfg;
    const core::Clock& clock;
    const core::Env& env;
    const core::Logger& log;
    bandwidth::Manager* bandwidth = nullptr;  // null: no limits
    netx::Monitor* monitor = nullptr;         // null: none
    // Read at each download, so that a test may swap it.
    const SpaceCheck& check_space;
    // Every run's contexts derive from base_ctx and fin_ctx. base_ctx and cancel are read under
    // the table's mu; no cancel yet: the engine has not started.
    const core::Context& base_ctx;
    const core::CancelFunc& cancel;
    const core::Context& fin_ctx;
    const std::atomic<bool>& closing;
  };

  Runs(const Parts& parts, Scheduler& scheduler, StatsTicker& ticker, Adding& adding);
  ~Runs();
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;
  // Completion, which a finished transfer goes on to; once, before the first run.
  void Attach(RunFinisher& completion) { completion_ = &completion; }

  // The methods named Locked that other owners call want the table's mu held. They assert it
  // rather than require it: the callers reach the table through their own reference, a path the
  // analysis cannot tie to this one.

  // Starts a run of the entry; false when nothing started (and, with no downloader, the task
  // failed).
  bool StartLocked(const std::shared_ptr<Entry>& entry, bool forced, ChangeBatch& pass)
      REQUIRES(live_lock) override;
  // Runs body on a new task thread as the entry's current run; the run is detached and its done
  // signal closed when body returns.
  std::shared_ptr<RunCtl> LaunchLocked(const std::shared_ptr<Entry>& entry,
                                       std::function<void(std::shared_ptr<RunCtl>)> body)
      REQUIRES(live_lock);
  // Stops every run for shutdown and returns their done signals.
  std::vector<std::shared_ptr<DoneSignal>> StopAll(StopReason why) EXCLUDES(live_lock);
  // Joins every task thread.
  void Wait() { threads_.Wait(); }
  // The run's reporter, which its downloader and finalizers are given.
  std::shared_ptr<RunReporter> Reporter(const std::shared_ptr<Entry>& entry,
                                        const std::shared_ptr<RunCtl>& run);

  // The entry leaves its run: the live figures of the run are cleared.
  void DetachLocked(Entry& entry) REQUIRES(live_lock);
  void FailLocked(const std::shared_ptr<Entry>& entry, std::shared_ptr<core::TaskError> err,
                  ChangeBatch& pass) REQUIRES(live_lock);
  // A task.progress event unless one went out less than progress_every_ ago (forced always makes
  // one).
  std::optional<core::Event> ProgressEventLocked(Entry& entry, core::Time at, bool forced)
      REQUIRES(live_lock) override;

  // After a task became terminal and items were committed: drops it from memory when its final
  // state is stored (else the periodic flush does), and wakes the scheduler.
  void AfterTerminal(const std::shared_ptr<Entry>& entry, const std::vector<PersistItem>& items)
      EXCLUDES(live_lock);
  // Retire with the id's lock taken here, when it is free.
  void RetireUnlocked(const std::shared_ptr<Entry>& entry) override EXCLUDES(live_lock);
  // Drops a finished, stored entry from memory. Under the id's lock.
  void Retire(const std::shared_ptr<Entry>& entry) EXCLUDES(live_lock);

 private:
  friend struct engine::EngineTesting;

  void RunTask(std::shared_ptr<Entry> entry, std::shared_ptr<RunCtl> run, core::Task copy)
      EXCLUDES(live_lock);
  core::Result<core::JobResult> Download(const std::shared_ptr<Entry>& entry,
                                         const std::shared_ptr<RunCtl>& run, core::Task copy)
      EXCLUDES(live_lock);
  core::TrashFunc JobTrash(const core::Task& task) const;
  std::optional<core::JobResult> PlacedResult(const std::shared_ptr<Entry>& entry,
                                              const std::shared_ptr<RunCtl>& run,
                                              const core::Task& copy) EXCLUDES(live_lock);
  void AfterRun(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                core::Result<core::JobResult> result) EXCLUDES(live_lock);
  // At the end of a task thread: gives freed memory back when the last run ended or after many.
  void ReleaseMemoryAfterRun();
  // Starts body on a task thread as the prepared run of the entry.
  void GoLocked(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                std::function<void(std::shared_ptr<RunCtl>)> body) REQUIRES(live_lock);
  // The stored error and whether the task is now terminal.
  std::pair<std::shared_ptr<core::TaskError>, bool> FailureLocked(
      const std::shared_ptr<Entry>& entry, const RunCtl& run, const core::Error& err,
      ChangeBatch& pass) REQUIRES(live_lock);
  void RecordFailure(const core::TaskID& id, const core::TaskError& err);
  core::Duration Backoff(int64_t attempt, const core::TaskError& err,
                         const core::Settings& settings) const;

  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  Registry& hooks_;
  TaskLogWriter& logs_;
  Statistics& stats_;
  TempFolders& temp_;
  store::Store& store_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  const core::Env& env_;
  const core::Logger& log_;
  bandwidth::Manager* const bw_;
  netx::Monitor* const mon_;
  const SpaceCheck& check_space_;
  const core::Context& base_ctx_ GUARDED_BY(live_lock);
  const core::CancelFunc& cancel_ GUARDED_BY(live_lock);
  const core::Context& fin_ctx_;
  const std::atomic<bool>& closing_;
  Scheduler& scheduler_;
  StatsTicker& ticker_;
  Adding& adding_;
  // Made after the runs, which it needs: attached by the wiring before the engine starts.
  RunFinisher* completion_ = nullptr;

  std::function<int64_t(int64_t n)> jitter_ = core::RandomJitter;
  core::Duration progress_every_ = std::chrono::milliseconds(500);
  // What every run's reporter reaches; made with the runs.
  ReporterParts reporting_;
  // Task threads running, and ended since the allocator last gave memory back.
  std::atomic<int64_t> live_runs_{0};
  std::atomic<int64_t> ended_runs_{0};
  // Last: its destructor joins the task threads while everything they use is still there.
  core::ThreadGroup threads_;
};

}  // namespace dovrik::engine::internal
