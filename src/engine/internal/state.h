// The engine's state and machinery behind its contract, over the owners it holds (the live table,
// the task writer, the runs, the queue book, the status board, the contents desk, the temporary
// folders): the scheduler and completion, and the locks in their one order. Engine is the contract
// over it and forwards to it; the parts that serve one concern (QueueBook, StatusBoard,
// TaskContentsDesk) still reach it as its friends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/events.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/mutex.h"
#include "core/queues.h"
#include "core/requests.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "core/thread_group.h"
#include "engine/engine.h"
#include "engine/entry.h"
#include "engine/internal/live_table.h"
#include "engine/internal/persistence.h"
#include "engine/internal/task_writer.h"
#include "engine/internal/temp_folders.h"
#include "engine/keyed_mutex.h"
#include "engine/registry.h"
#include "engine/stats.h"
#include "engine/task_log_writer.h"

namespace dovrik::engine {

struct EngineTesting;
struct ControlTesting;
struct CompletionTesting;
struct Placed;
struct MoveRecord;
class MoveJournal;

namespace internal {

class QueueBook;
class Runs;
class StatusBoard;
class TaskContentsDesk;

class EngineState final {
 public:
  // Engine's contract, which Engine forwards here; see engine.h.
  static core::Result<std::unique_ptr<EngineState>> New(Options options);
  EngineState(store::Store* store, std::shared_ptr<core::Downloader> http, std::string_view commit);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  Registry& Hooks() { return hooks_; }
  core::Result<void> Start(const core::Context& ctx);
  core::Result<void> Close();
  core::TaskContents& Contents();
  core::QueueControl& Queues();
  core::EngineStatus& Status();
  core::Holder& Holds();
  core::Result<core::Task> AddTask(const core::Context& ctx, const core::AddRequest& request);
  core::Result<core::BatchAddResult> AddTasks(const core::Context& ctx,
                                              const core::BatchAddRequest& request);
  core::Result<core::Task> GetTask(const core::TaskID& id);
  core::Result<core::TaskPage> ListTasks(const core::TaskFilter& filter);
  core::Result<void> StartTask(const core::TaskID& id);
  core::Result<void> PauseTask(const core::TaskID& id);
  core::Result<void> ResumeTask(const core::TaskID& id);
  core::Result<void> RestartTask(const core::TaskID& id);
  core::Result<void> RemoveTask(const core::TaskID& id, const core::RemoveOptions& options);
  core::Result<core::Task> UpdateTask(const core::Context& ctx, const core::TaskID& id,
                                      const core::TaskPatch& patch);
  core::Result<void> PauseAll();
  core::Result<void> ResumeAll();
  core::Result<core::BulkActionResult> Bulk(const core::Context& ctx,
                                            const core::BulkActionRequest& request);
  core::Result<core::ProbeResult> Probe(const core::Context& ctx,
                                        const core::ProbeRequest& request);
  size_t LiveCount() const;
  core::Result<int64_t> PurgeHistory(const core::Context& ctx, core::Time cutoff);

 private:
  friend struct engine::EngineTesting;
  friend struct engine::ControlTesting;
  friend struct engine::CompletionTesting;
  friend class QueueBook;
  friend class StatusBoard;
  friend class TaskContentsDesk;
  friend class Runs;

  QueueBook& Book() const { return *book_; }
  Runs& TaskRuns() const { return *runs_; }

  // How the dependencies of a task stand.
  enum class DepState { kSatisfied, kFailed, kUnresolved, kPending };

  // One planned free-space check of a task waiting for disk.
  struct DiskCheck {
    std::shared_ptr<Entry> entry;
    std::string path;
    int64_t need = 0;
  };

  core::Time Now() const { return clock_->Now(); }
  // The settings manager's current snapshot; it never changes once taken.
  std::shared_ptr<const core::Settings> CurrentSettings() const;
  void Kick() { kick_ch_->TrySend(true); }
  core::Result<void> CheckOpen() const;

  // The periodic flush (Persistence::Flush) and the statistics' days after it.
  core::Result<void> Flush(const core::Context& ctx, bool closing = false);
  // Holds.
  core::WaitReason EffectiveHoldLocked(const core::Task& task) const REQUIRES(table_.mu());
  void EnforceHoldLocked(Entry& entry) REQUIRES(table_.mu());

  // Start-up.
  core::Result<void> EnsureQueues(const core::Context& ctx);
  core::Result<void> Recover(const core::Context& ctx);

  // Background loops.
  void SchedulerLoop(core::Context ctx);
  // One scheduler pass; the time of the next pass it wants (zero: none). With hand_off its changes
  // may still be on their way to the store and the bus when it returns (CommitWithRunningWrite).
  core::Time SchedulePass(const core::Context& ctx, bool hand_off = false);
  // A scheduled or waiting task whose wait is over queued again; want moves to its next check.
  void WakeLocked(const std::shared_ptr<Entry>& entry, const core::Settings& settings,
                  ChangeBatch& pass, core::Time& want) REQUIRES(table_.mu());
  // Starts the sorted candidates that the holds, dependencies and limits let start.
  void StartCandidatesLocked(const std::vector<std::shared_ptr<Entry>>& candidates,
                             const core::Settings& settings, ChangeBatch& pass)
      REQUIRES(table_.mu());
  void SortCandidates(std::vector<std::shared_ptr<Entry>>& candidates) const REQUIRES(table_.mu());
  void RefreshDeps(const core::Context& ctx);
  void RecheckDisk(const core::Context& ctx);
  DepState DepsLocked(const core::Task& task) REQUIRES(table_.mu());
  // Leaves a wait: queued, with no wait reason and no retry or disk time.
  void QueueAgainLocked(Entry& entry) REQUIRES(table_.mu());
  const core::Queue* QueueLocked(const std::string& id) const REQUIRES(table_.mu());

  // Not yet cut out of the state, for the runs: under mu_ (asserted: Runs reaches the table
  // through its own reference), the network state, and what a failed or retired task changes in
  // the term counts and the dependency cache.
  bool OnlineLocked() const {
    table_.mu().AssertHeld();
    return online_;
  }
  void TermsChangedLocked() {
    table_.mu().AssertHeld();
    term_dirty_ = true;
  }
  void RetiredLocked(const Entry& entry) {
    table_.mu().AssertHeld();
    dep_cache_[entry.id] = entry.t->status;
    deps_dirty_ = true;
    term_dirty_ = true;
  }

  // Statistics and slow servers.
  // Ticks count from started, the engine's start, so that time that passes before the loop's
  // thread runs is still ticked through.
  void StatsLoop(core::Context ctx, std::chrono::steady_clock::time_point started);
  void RefreshTermCounts(const core::Context& ctx);
  void TrailingProgress();
  core::GlobalStats ComputeStats();
  void CheckSlowServers();
  bool SlowServerLocked(Entry& entry, RunCtl& run, const core::Settings& settings)
      REQUIRES(table_.mu());
  bool LimitExplainsLocked(const Entry& entry, const RunCtl& run, const core::Settings& settings,
                           int64_t threshold) const REQUIRES(table_.mu());
  // The settings manager's hook of every commit.
  void ApplySettings(const std::shared_ptr<const core::Settings>& snapshot);
  void WatchNetwork(std::shared_ptr<core::Channel<core::NetworkStatus>> updates);
  void TaskLogLine(const core::TaskID& id, std::string_view level, std::string_view message,
                   const core::StringMap& attrs = {}) {
    logs_->Add(id, level, message, attrs);
  }

  core::Result<void> Shutdown();

  // Adding.
  struct PendingAdd {
    std::unique_ptr<core::Task> t;
    std::string policy;                // skip, ask, allow or empty
    std::vector<std::string> written;  // document copies, removed when the add fails
    bool notify = false;
    bool start = false;
    core::TaskID seq_prev;
    size_t slot = 0;
    std::string norm;  // the URL's duplicate key
    std::shared_ptr<Entry> entry;
    core::Task ret;
    core::Error err;
  };
  // The id of a task that already has url ("" for none).
  using URLFinder = std::function<core::Result<core::TaskID>(const std::string& url)>;
  core::Result<PendingAdd> PrepareAdd(const core::Context& ctx, const URLFinder& find,
                                      const std::set<core::TaskID>& pending,
                                      const core::AddRequest& request);
  // Sets ret or err on every add.
  void CommitAdds(const core::Context& ctx, std::vector<PendingAdd>& adds);
  // Makes a link of a chain follow pred in place of its predecessor, which was dropped; a task
  // waiting only for what is now done is ready.
  void RelinkSequential(const core::Context& ctx, PendingAdd& add, const core::TaskID& pred,
                        const std::set<core::TaskID>& pending);
  core::Result<core::TaskID> FindURL(const core::Context& ctx, const std::string& url);
  std::set<core::TaskID> FailedInMemory() const;
  core::Result<void> RunPreparers(const core::Context& ctx, core::Task& task,
                                  core::AddRequest& request);
  core::Result<void> Revalidate(const core::Context& ctx, core::Task& task,
                                const core::Settings& settings);
  core::Result<bool> DepsCompleted(const core::Context& ctx, const std::vector<core::TaskID>& deps,
                                   const std::set<core::TaskID>& pending);
  core::Result<std::string> WriteMetaFile(std::string_view folder, std::string_view name,
                                          const core::Bytes& bytes);
  void Notify(std::string_view level, std::string_view title, std::string_view body,
              const core::TaskID& task_id, std::string_view action);

  // Credentials and URL passwords.
  // Whether the stored credential id may authenticate a download of url; refusals are
  // ValidationErrors on field.
  core::Result<void> CheckCredential(const core::Context& ctx, const std::string& field,
                                     std::string_view id, std::string_view url);
  // The id a transfer may use: empty for an archive credential, which only extraction uses.
  std::string TransferCredentialID(const core::Context& ctx, std::string_view id);

  // Control of one task (control.cc, remove.cc, update.cc, secrets.cc, files.cc).
  // A 30-second context for the store work of one operation, keeping ctx's values but not its
  // cancellation.
  static std::pair<core::Context, core::CancelFunc> StoreContext(const core::Context& ctx);
  // The forms the bulk and group actions call with explicit_op false: they refuse a task awaiting
  // confirmation with ErrAwaitingConfirmation().
  core::Result<void> StartTaskImpl(const core::Context& ctx, const core::TaskID& id,
                                   bool explicit_op);
  core::Result<void> ResumeTaskImpl(const core::Context& ctx, const core::TaskID& id,
                                    bool explicit_op);
  core::Result<void> RestartTaskImpl(const core::Context& ctx, const core::TaskID& id,
                                     bool explicit_op);
  // Pauses each id; the errors of the ids that failed.
  std::map<core::TaskID, core::Error> PauseMany(const std::vector<core::TaskID>& ids);
  // Under mu_: puts a stopped task back in its queue (or schedule).
  core::Result<void> ResumeLocked(const std::shared_ptr<Entry>& entry, ChangeBatch& pass)
      REQUIRES(table_.mu());
  // The frame of every operation on one task: refuses once closing, then holds the id's lock
  // while body runs on the entry (loaded with ctx) and lets a finished entry retire afterwards.
  core::Result<void> OnEntry(
      const core::Context& ctx, const core::TaskID& id,
      const std::function<core::Result<void>(const std::shared_ptr<Entry>&)>& body);
  // The live entry of the id, brought in from the store when it has none. Under the id's lock.
  core::Result<std::shared_ptr<Entry>> LoadEntry(const core::Context& ctx, const core::TaskID& id);
  // The refusal for an id without a live entry: its stored status, or task not found.
  core::Error NotLive(const core::Context& ctx, const core::TaskID& id, std::string_view verb);
  // A busy entry is never started; clearing the mark wakes the scheduler.
  void SetBusy(const std::shared_ptr<Entry>& entry, bool busy);
  // Stops the entry's run and waits for it up to stop_timeout_; then ErrConflict, and the run ends
  // paused.
  core::Result<void> StopRun(const std::shared_ptr<Entry>& entry, StopReason why);
  // After a failed operation that stopped the run: an active status left without a run becomes
  // paused.
  void Park(const core::Context& ctx, const std::shared_ptr<Entry>& entry);
  // Drops a finished, stored entry from memory. Under the id's lock.
  void RetireIfTerminal(const std::shared_ptr<Entry>& entry);
  core::Result<void> DeleteFiles(const core::Context& ctx, const core::Task& task, bool trash);
  bool OwnedFolder(const core::Task& task, const std::string& folder) const;
  // What the task's downloader says it wrote, for the removal (empty when it cannot tell).
  std::vector<core::TaskFile> TransferOutputs(const core::Context& ctx, const core::Task& task);
  std::vector<core::TaskFile> TransferFiles(const core::Context& ctx, const core::Task& task);
  struct PatchPlan;
  core::Result<PatchPlan> PlanPatch(const core::Context& ctx, const core::Task& old,
                                    const core::TaskPatch& patch);
  static void ApplyPlan(core::Task& task, const PatchPlan& plan);
  core::Result<void> CheckCycle(const core::Context& ctx, const core::TaskID& id,
                                const std::vector<core::TaskID>& deps);
  // The task's output moved to the plan's folder and name: the changed copy, or none when nothing
  // moved.
  core::Result<std::optional<core::Task>> MoveOutput(const core::Context& ctx,
                                                     const core::Task& old, const PatchPlan& plan);
  bool MovableFolder(const core::Task& task, const std::string& folder) const;
  bool Finalizing(const std::shared_ptr<Entry>& entry);
  // The public copy without segments of the live task, else of the stored one.
  core::Result<core::Task> TaskCopy(const core::Context& ctx, const core::TaskID& id);

  // Completing a run (complete.cc).
  // The whole completion of a run whose downloader returned result without an error, on the run's
  // task thread once the task is processing: checks, verification, placement, the finalizers and
  // the final status.
  void CompleteRun(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                   core::JobResult result);
  // The reporter the finalizers get: the run's own, so phases and names go through its checks.
  std::shared_ptr<core::Reporter> CompletionReporter(const std::shared_ptr<Entry>& entry,
                                                     const std::shared_ptr<RunCtl>& run);
  // Before the downloader would run: the result to finalize instead when an interrupted placement
  // finished (adopted, run->placed) or can go on from its intact staged payload (run->resumed).
  // Otherwise none, with a folder reservation kept in run->placing for the placement to reuse.
  std::optional<core::JobResult> ResumedPlacement(const std::shared_ptr<Entry>& entry,
                                                  const std::shared_ptr<RunCtl>& run,
                                                  const core::Task& task);
  struct Finished {
    bool skipped = false;
    bool mismatch = false;
    core::Error err;
  };
  Finished FinishFiles(const core::Context& ctx, const std::shared_ptr<Entry>& entry,
                       const std::shared_ptr<RunCtl>& run,
                       const std::shared_ptr<core::Reporter>& report, core::Task& working,
                       const core::Task& reference, const core::JobResult& result,
                       const core::Settings& settings);
  // The reported digests and those still missing; a checksum that does not match fails with
  // mismatch set. fresh: the files came from this run, not adopted or resumed.
  Finished CheckDigests(const core::Context& ctx, core::Task& working,
                        const core::JobResult& result, const std::string& file,
                        const core::Settings& settings, bool fresh,
                        const std::function<void(std::string_view)>& phase);
  // The finalizers in order; the first failure ends them (one not available only warns).
  core::Error RunFinalizers(const core::Context& ctx, const core::TaskID& id,
                            const std::shared_ptr<core::Reporter>& report, core::Task& working);
  void RecordPlaced(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                    const core::Task& working, const core::Task& reference);
  // Settles the status after the finalization: completed, failed, waiting for disk, or queued /
  // paused when the finalization was cancelled.
  void SettleRun(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                 const core::Task& working, const core::Task& reference, bool mismatch,
                 core::Error err);
  // Writes the placing record into the live task (null removes it) and persists it.
  void RecordPlacing(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                     const PlacingRecord* rec);
  void AdoptPlacement(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
                      const PlacingRecord& rec);
  // Places the staged files under policy; the working copy takes the final name.
  core::Result<Placed> PlaceStaged(const core::Context& ctx, const std::shared_ptr<Entry>& entry,
                                   const std::shared_ptr<RunCtl>& run, core::Task& working,
                                   const std::vector<std::string>& staged,
                                   core::CollisionPolicy policy, const core::Settings& settings);

  // The per-task action of a bulk request (none for pause, which goes as one batch), or the
  // refusal of its action or parameters.
  using TaskAction = std::function<core::Error(const core::Context&, const core::TaskID&)>;
  core::Result<TaskAction> MakeBulkAction(const core::BulkActionRequest& request);

  // The move journal over the data folder.
  MoveJournal Journal();
  // Journals and performs one move of a task's output; the caller drops the journal
  // (Journal().Drop) after persisting the task.
  core::Result<void> Relocate(const core::Context& ctx, const MoveRecord& rec);
  // A context for a move: the caller's values without its cancellation, ended by shutdown; the
  // function releases it.
  std::pair<core::Context, core::CancelFunc> MoveContext(const core::Context& ctx);
  // Replays the journals an earlier process left; before any task is loaded.
  void RecoverMoves(const core::Context& ctx);

  // Set at construction.
  store::Store* store_ = nullptr;
  config::Manager* cfg_ = nullptr;
  core::Env env_;
  std::shared_ptr<bandwidth::Manager> bw_;
  netx::Monitor* mon_ = nullptr;
  core::Logger log_;
  const core::Clock* clock_ = &core::SystemClock();
  std::string version_;
  config::Paths paths_;
  std::unique_ptr<core::Bus> bus_;
  std::function<core::Result<void>(const std::string& path, int64_t need)> check_space_;
  // Cross-volume copies of placements (null: segfile's); a seam for tests.
  std::function<core::Result<void>(const core::Context&, const std::string&, const std::string&)>
      copy_file_;
  // Passes of the stats loop completed, for tests that must know a pass is over.
  std::atomic<uint64_t> stats_passes_ = 0;
  // Test hook: called at each named point of a placement, a move or an add.
  std::function<void(std::string_view point)> stage_hook_;

  // Durations, fixed after New.
  core::Duration tick_ = std::chrono::seconds(1);
  core::Duration flush_every_ = std::chrono::seconds(3);
  core::Duration disk_recheck_ = std::chrono::seconds(30);
  core::Duration close_timeout_ = std::chrono::seconds(15);
  core::Duration close_grace_ = std::chrono::seconds(5);
  core::Duration stop_timeout_ = std::chrono::seconds(15);
  core::Duration probe_timeout_ = std::chrono::seconds(60);

  Registry hooks_;
  LiveTable table_;
  TaskWriter writer_;
  // Made once the bus is.
  std::unique_ptr<Persistence> persist_;

  // The engine's locks, in the order they are taken where they nest: none is taken while one
  // below it in this list is held.
  //   life_mu_     serializes Start and the beginning of shutdown; guards unsubs_.
  //   table_'s id_locks (LiveTable): one task's lock, held through each operation on that task (an
  //                add holds those of all its tasks).
  //   add_mu_      serializes the commit of added tasks.
  //   queue_mu_    serializes queue and group changes.
  //   pass_mu_     held through each scheduler pass.
  //   the writer's group_mu_, then its persist_mu_ (TaskWriter): the group commit's queue, and
  //                task-record writes with Entry::persisted; group_mu_ is never held with mu_.
  //   table_'s mu (LiveTable): guards the live table and the live state below; held only briefly.
  // Leaves, each taken alone or under any of the above and with no lock taken inside it: the lock
  // of temp_ (creating and removing temporary folders; file work, so never under mu_), the locks
  // of hooks_, stats_ and logs_, and the internal locks of table_.id_locks() and of a run's
  // DoneSignal. The engine's parts (QueueBook, StatusBoard, TaskContentsDesk, Runs) have no lock of
  // their own: they take these.
  core::Mutex life_mu_ ACQUIRED_BEFORE(add_mu_);
  core::Mutex add_mu_ ACQUIRED_BEFORE(queue_mu_);
  core::Mutex queue_mu_ ACQUIRED_BEFORE(pass_mu_);
  core::Mutex pass_mu_ ACQUIRED_BEFORE(table_.mu());

  TempFolders temp_;

  // The live state beside the table.
  uint64_t counted_at_ GUARDED_BY(table_.mu()) = ~uint64_t{0};
  core::GlobalStats counted_ GUARDED_BY(table_.mu());
  // The tasks waiting for disk space as of disk_at_changes_, in id order.
  uint64_t disk_at_changes_ GUARDED_BY(table_.mu()) = ~uint64_t{0};
  std::vector<std::shared_ptr<Entry>> disk_waiters_ GUARDED_BY(table_.mu());
  std::map<core::TaskID, core::Status> dep_cache_ GUARDED_BY(table_.mu());
  bool deps_dirty_ GUARDED_BY(table_.mu()) = false;
  core::Time deps_at_ GUARDED_BY(table_.mu()){};
  bool term_dirty_ GUARDED_BY(table_.mu()) = true;
  std::map<core::Status, int64_t> term_counts_ GUARDED_BY(table_.mu());
  bool online_ GUARDED_BY(table_.mu()) = true;
  bool metered_ GUARDED_BY(table_.mu()) = false;
  core::Time started_at_ GUARDED_BY(table_.mu()){};
  core::Context base_ctx_ GUARDED_BY(table_.mu()) = core::Context::Background();
  core::CancelFunc cancel_ GUARDED_BY(table_.mu());

  std::shared_ptr<core::Channel<bool>> kick_ch_ = std::make_shared<core::Channel<bool>>(1);

  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
  core::CancelFunc sched_cancel_;
  std::shared_ptr<DoneSignal> sched_done_;
  std::thread sched_thread_;
  core::Context fin_ctx_ = core::Context::Background();
  core::CancelFunc fin_cancel_;
  core::ThreadGroup loops_;  // the background loops
  std::once_flag close_once_;
  core::Error close_err_;
  std::vector<std::function<void()>> unsubs_ GUARDED_BY(life_mu_);

  std::unique_ptr<TaskLogWriter> logs_;

  Statistics stats_;

  // The runs of tasks; made in New, once the parts they are handed are, and gone before them.
  std::unique_ptr<Runs> runs_;

  // The parts that serve one concern each; made with the state and gone first.
  std::unique_ptr<QueueBook> book_;
  std::unique_ptr<StatusBoard> board_;
  std::unique_ptr<TaskContentsDesk> desk_;
};

}  // namespace internal
}  // namespace dovrik::engine
