// The engine's wiring behind its contract: the owners it makes, each handed the others it calls
// (the live table, the task writer and persistence, the queue book, the scheduler, the stats
// ticker, the status board, the adds, the runs, completion, the relocator, the task entries,
// control and editor, the contents desk, the temporary folders), its start and shutdown, and the
// engine's locks in their one order. Engine forwards each call of its contract to the owner that
// answers it.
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
#include "engine/internal/scheduler.h"
#include "engine/internal/stats_ticker.h"
#include "engine/internal/temp_folders.h"

namespace dovrik::engine {

struct EngineTesting;
struct ControlTesting;
struct CompletionTesting;

namespace internal {

class QueueBook;
class GroupBook;
class LateBookCalls;
class Adding;
class Runs;
class StatusBoard;
class TaskContentsDesk;
class TaskControl;
class TaskEditor;
class TaskEntries;
struct PatchPlan;
class RunCompletion;
class Relocator;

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
  // The reads and the frame of the operations on one task, their control, and their changes.
  TaskEntries& Entries() { return *entries_; }
  TaskControl& Control() { return *control_; }
  TaskEditor& Editor() { return *editor_; }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx,
                                        const core::ProbeRequest& request);
  size_t LiveCount() const;
  Adding& Adds() { return *adding_; }

 private:
  friend struct engine::EngineTesting;
  friend struct engine::ControlTesting;
  friend struct engine::CompletionTesting;

  core::Time Now() const { return clock_->Now(); }
  // The settings manager's current snapshot; it never changes once taken.
  std::shared_ptr<const core::Settings> CurrentSettings() const;
  core::Result<void> CheckOpen() const;


  // Start-up.
  core::Result<void> EnsureQueues(const core::Context& ctx);
  core::Result<void> Recover(const core::Context& ctx);


  // The settings manager's hook of every commit.
  void ApplySettings(const std::shared_ptr<const core::Settings>& snapshot);
  void WatchNetwork(std::shared_ptr<core::Channel<core::NetworkStatus>> updates);
  void TaskLogLine(const core::TaskID& id, std::string_view level, std::string_view message,
                   const core::StringMap& attrs = {}) {
    logs_->Add(id, level, message, attrs);
  }

  core::Result<void> Shutdown();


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
  // Made once persistence and the queue book are.
  std::unique_ptr<Scheduler> scheduler_;
  // Made once the scheduler and the task log are.
  std::unique_ptr<StatsTicker> ticker_;

  // The engine's locks, in the order they are taken where they nest: none is taken while one
  // below it in this list is held.
  //   life_mu_     serializes Start and the beginning of shutdown; guards unsubs_.
  //   table_'s id_locks (LiveTable): one task's lock, held through each operation on that task (an
  //                add holds those of all its tasks).
  //   the add_mu_ of adding_ (Adding): serializes the commit of added tasks.
  //   the changes_mu_ of book_ (QueueBook): serializes queue and group changes.
  //   the scheduler's pass_mu_ (Scheduler): held through each scheduler pass.
  //   the writer's group_mu_, then its persist_mu_ (TaskWriter): the group commit's queue, and
  //                task-record writes with Entry::persisted; group_mu_ is never held with mu_.
  //   table_'s mu (LiveTable): guards the live table and the live state below; held only briefly.
  // Leaves, each taken alone or under any of the above and with no lock taken inside it: the lock
  // of temp_ (creating and removing temporary folders; file work, so never under mu_), the locks
  // of hooks_, stats_ and logs_, and the internal locks of table_.id_locks() and of a run's
  // DoneSignal. The engine's parts (StatusBoard, StatsTicker, TaskContentsDesk, TaskEntries,
  // TaskControl, TaskEditor, RunCompletion, Relocator) have no lock of their own: they take these.
  core::Mutex life_mu_ ACQUIRED_BEFORE(scheduler_->pass_mu());

  TempFolders temp_;

  // The live state beside the table.
  core::Context base_ctx_ GUARDED_BY(live_lock) = core::Context::Background();
  core::CancelFunc cancel_ GUARDED_BY(live_lock);

  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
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
  std::unique_ptr<LateBookCalls> book_calls_;
  std::unique_ptr<QueueBook> book_;
  std::unique_ptr<Adding> adding_;
  std::unique_ptr<StatusBoard> board_;
  // Made by New once the bus is: the entries, the editor, the desk, then the control, each handed
  // those made before it.
  std::unique_ptr<TaskContentsDesk> desk_;
  std::unique_ptr<TaskEntries> entries_;
  std::unique_ptr<TaskEditor> editor_;
  std::unique_ptr<TaskControl> control_;
  // Made once the bus and the task log are.
  std::unique_ptr<RunCompletion> completion_;
  std::unique_ptr<Relocator> relocator_;
};

}  // namespace internal
}  // namespace dovrik::engine
