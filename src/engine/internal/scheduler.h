// The scheduler: its loop and passes, which end the waits that are over, order the queued tasks and
// start those that the holds, the dependencies and the limits let start; the tasks waiting for disk
// space and their checks; the statuses of dependencies no longer live; the network state the
// passes follow. Its own lock, pass_mu_, is held through each pass: taken after the queue book's
// queue_mu_ and before the writer's locks and the table's mu (the whole order: internal/state.h).
// Its live state is guarded by the table's mu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/persistence.h"
#include "engine/internal/schedule_index.h"

namespace dovrik::config {
class Manager;
}

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
struct EngineTesting;
}

namespace dovrik::engine::internal {

class QueueBook;

// What a pass asks of the runs: to start a chosen entry. The runs are made after the scheduler,
// which they wake, so they hand themselves over once both exist.
class RunStarter {
 public:
  // The table's mu is held; false when nothing started.
  virtual bool StartLocked(const std::shared_ptr<Entry>& entry, bool forced, ChangeBatch& pass)
      REQUIRES(live_lock) = 0;

 protected:
  ~RunStarter() = default;
};

class Scheduler {
 public:
  // Whether need bytes fit on the volume of path (ErrDiskFull-kind task error when not).
  using SpaceCheck = std::function<core::Result<void>(const std::string& path, int64_t need)>;
  struct Durations {
    core::Duration tick;          // the longest time between two passes
    core::Duration disk_recheck;  // between two free-space checks of a task waiting for disk
  };

  // Everything handed in outlives the scheduler.
  Scheduler(LiveTable& table, Persistence& persist, QueueBook& book, store::Store& store,
            config::Manager& cfg, const core::Clock& clock, const core::Logger& log,
            Durations durations);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop under base; passes before it gather no candidates. Stop ends and joins it.
  void Start(const core::Context& base) EXCLUDES(live_lock);
  void Stop();
  // The runs the passes start; once, before Start.
  void Attach(RunStarter& runs) { runs_ = &runs; }
  // Asks for a pass soon.
  void Kick() { kick_ch_->TrySend(true); }
  // One pass; the time of the next pass it wants (zero: none). With hand_off its changes may
  // still be on their way to the store and the bus when it returns (CommitWithRunningWrite).
  core::Time SchedulePass(const core::Context& ctx, bool hand_off = false)
      EXCLUDES(pass_mu_, live_lock);

  // For the rest of the engine, under the table's mu. Not annotated REQUIRES: callers reach them
  // through their own reference to the table, a path the analysis cannot tie to this one's; each
  // asserts the lock instead.
  // The hold that keeps the task waiting (kNone: none).
  core::WaitReason EffectiveHoldLocked(const core::Task& task) const REQUIRES(live_lock);
  // Some task's dependencies, or the set of live tasks, changed: the next pass loads the statuses
  // of the dependencies that are not live again.
  void DepsChangedLocked() REQUIRES(live_lock);
  // The status that stands for a task that left the live table, for the tasks that depend on it.
  void RecordDepLocked(const core::TaskID& id, core::Status status) REQUIRES(live_lock);
  bool OnlineLocked() const REQUIRES(live_lock);
  bool MeteredLocked() const REQUIRES(live_lock);
  void SetNetworkLocked(bool online, bool metered) REQUIRES(live_lock);

  const SpaceCheck& CheckSpace() const { return check_space_; }
  // Held through each pass.
  core::Mutex& pass_mu() RETURN_CAPABILITY(pass_mu_) { return pass_mu_; }

 private:
  friend struct engine::EngineTesting;

  // How the dependencies of a task stand.
  enum class DepState { kSatisfied, kFailed, kUnresolved, kPending };

  void SchedulerLoop(core::Context ctx);
  // A scheduled or waiting task whose wait is over queued again; want moves to its next check.
  void WakeLocked(const std::shared_ptr<Entry>& entry, const core::Settings& settings,
                  ChangeBatch& pass, core::Time& want) REQUIRES(live_lock);
  // Goes through the queued tasks in their order and starts those that the holds, dependencies
  // and limits let start; past a full limit only those a hold, a dependency or a missing queue
  // changes are looked at.
  void StartCandidatesLocked(const core::Settings& settings, ChangeBatch& pass) REQUIRES(live_lock);
  // Puts candidates in the order the index keeps them in.
  void SortCandidates(std::vector<std::shared_ptr<Entry>>& candidates) const REQUIRES(live_lock);
  void RefreshDeps(const core::Context& ctx) EXCLUDES(live_lock);
  void RecheckDisk(const core::Context& ctx) EXCLUDES(live_lock);
  DepState DepsLocked(const core::Task& task) REQUIRES(live_lock);
  // Leaves a wait: queued, with no wait reason and no retry or disk time.
  void QueueAgainLocked(Entry& entry) REQUIRES(live_lock);
  const core::Queue* QueueLocked(const std::string& id) const REQUIRES(live_lock);
  // Stops a run that a hold now keeps from going on (not a forced or finishing one).
  void EnforceHoldLocked(Entry& entry) REQUIRES(live_lock);

  LiveTable& table_;
  Persistence& persist_;
  QueueBook& book_;
  store::Store& store_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  core::Logger log_;
  const Durations durations_;
  // Made after the scheduler, which they need: attached by the wiring before the engine starts.
  RunStarter* runs_ = nullptr;

  SpaceCheck check_space_;

  // A pass lets the table's mu go between its slices: two passes never interleave.
  core::Mutex pass_mu_ ACQUIRED_BEFORE(live_lock);

  bool started_ GUARDED_BY(live_lock) = false;
  bool online_ GUARDED_BY(live_lock) = true;
  bool metered_ GUARDED_BY(live_lock) = false;
  ScheduleIndex index_ GUARDED_BY(live_lock);
  // The statuses of dependencies that are not live, as of deps_at_.
  std::map<core::TaskID, core::Status> dep_cache_ GUARDED_BY(live_lock);
  bool deps_dirty_ GUARDED_BY(live_lock) = false;
  core::Time deps_at_ GUARDED_BY(live_lock){};

  std::shared_ptr<core::Channel<bool>> kick_ch_ = std::make_shared<core::Channel<bool>>(1);
  core::CancelFunc cancel_;
  std::shared_ptr<DoneSignal> done_;
  std::thread thread_;
};

}  // namespace dovrik::engine::internal
