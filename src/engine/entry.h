// The live form of a task inside the engine: the authoritative record with the version counters
// that drive persistence (entry), the control block of its current run (RunCtl) with the reasons a
// run is asked to stop, and the copies of a task that may leave the engine (Public, WithLive).
//
// Locking: every mutable member of Entry and RunCtl is guarded by the live table's lock, except
// `persisted` (the task writer's persist lock), `stored` and `removed` (atomics written under the
// persist lock, readable under the table's alone). RunCtl's contexts, `done` and `closed` are
// thread-safe by themselves. The annotations name both locks as below, so that the analysis checks
// every member and every caller whichever owner reaches the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/meter.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/mutex.h"
#include "core/task.h"

namespace dovrik::engine {

// The names the lock analysis knows the live table's lock and the task writer's persist lock by.
// An engine has one of each, reached by every owner through its own reference: named through that
// reference, the lock held by one owner would not be the one another requires. Never defined: they
// exist only in annotations (LiveTable::mu() and TaskWriter::persist_mu() return them).
class CAPABILITY("mutex") LockName {};
extern LockName live_lock;
extern LockName persist_lock;

// Why a run was asked to stop; decides the task's status when the run ends.
enum class StopReason {
  kNone = 0,          // ended by itself (a cancelled transfer without reason counts as shutdown)
  kPause = 1,         // paused
  kShutdown = 2,      // queued
  kRestart = 3,       // the restarting operation resets the task
  kRemove = 4,        // the removing operation deletes the task
  kReconnect = 5,     // queued, started again without counting against queue limits
  kQueueStopped = 6,  // queued
  kSeedLimit = 7,     // paused
  kHold = 8,          // waiting, with the run's hold as wait reason
};

// A closed-once signal: the run's task thread has ended.
class DoneSignal {
 public:
  void Close();
  bool IsClosed() const;
  // True when closed before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// True when every signal closed within bound, which covers the whole set.
bool WaitDone(const std::vector<std::shared_ptr<DoneSignal>>& done, core::Duration bound);

struct PlacingRecord;

// One run of a task, from the scheduler's start until its task thread ends.
struct RunCtl {
  core::Context ctx =
      core::Context::Background();  // the transfer's; a child of the engine's base context
  core::CancelFunc cancel;
  core::Context fctx = core::Context::Background();  // the finalization's; a child of the engine's
                                                     // finalization context
  core::CancelFunc fcancel;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  std::atomic<bool> closed{false};  // the downloader returned; later reports change nothing

  // Set when the run is made, before it is shared; never changed after, so read without a lock.
  bool forced = false;  // started explicitly: never held, not counted against queue limits
  std::shared_ptr<core::Downloader> downloader;
  std::string temp_dir;
  std::string host;
  std::shared_ptr<bandwidth::Meter> meter;
  core::Time started{};

  // The finalization's own, on the run's thread alone.
  std::shared_ptr<PlacingRecord> placing;
  bool placed = false;
  bool resumed = false;

  StopReason reason GUARDED_BY(live_lock) = StopReason::kNone;
  // The transfer is over and the results are being finalized.
  bool processing GUARDED_BY(live_lock) = false;
  bool succeeded GUARDED_BY(live_lock) = false;  // data arrived at least once
  bool limited GUARDED_BY(live_lock) = false;    // the slow-server limit was applied
  core::WaitReason hold_reason GUARDED_BY(live_lock) = core::WaitReason::kNone;
  std::shared_ptr<core::Limiter> limiter GUARDED_BY(live_lock);
  std::shared_ptr<core::Limiter> up_limiter GUARDED_BY(live_lock);
  int64_t last_down GUARDED_BY(live_lock) = 0;
  int64_t up_total GUARDED_BY(live_lock) = 0;
  int64_t up_speed GUARDED_BY(live_lock) = 0;
  bool up_seen GUARDED_BY(live_lock) = false;

  // Asks the run to stop (under the engine lock). The first reason stays, except that a pause
  // replaces a hold and restart or remove replace anything. The transfer is cancelled every time;
  // restart and remove cancel the finalization too, other reasons let a begun one finish.
  void Stop(StopReason why) REQUIRES(live_lock);
};

// What the store holds for a task as of its `persisted` version. Immutable once published. The
// bytes count only in a group's shares: a task of no group has 0 and -1, and shares its view with
// every such task of its status and queue.
struct StoredView {
  core::Status status = core::Status::kQueued;
  std::string queue;
  std::string group;
  int64_t downloaded = 0;
  int64_t size = -1;
};
std::shared_ptr<const StoredView> ViewOf(const core::Task& task);

struct Entry;

// What the changes of live entries raise, under the engine lock: the table's count of changes,
// and the entries changed since the scheduler last took them, each listed once, so that its
// passes bring only those up to date.
struct LiveChanges {
  uint64_t count = 0;
  std::vector<std::shared_ptr<Entry>> touched;

  // Counts a change of the entry and lists it.
  void Raise(Entry& entry) REQUIRES(live_lock);
  // Lists the entry unless it is listed already (one not owned by a shared_ptr is not).
  void List(Entry& entry) REQUIRES(live_lock);
};

struct Entry : std::enable_shared_from_this<Entry> {
  explicit Entry(std::unique_ptr<core::Task> task);

  const core::TaskID& id;  // the task's own, which never changes once live
  std::unique_ptr<core::Task> t GUARDED_BY(live_lock) PT_GUARDED_BY(live_lock);
  uint64_t ver GUARDED_BY(live_lock) = 1;  // incremented on every change
  uint64_t persisted GUARDED_BY(persist_lock) = 1;
  std::atomic<bool> removed{false};
  std::atomic<std::shared_ptr<const StoredView>> stored;
  std::shared_ptr<RunCtl> run GUARDED_BY(live_lock);  // none while not running
  bool force GUARDED_BY(live_lock) = false;  // the next start bypasses queue limits and holds
  // The next start is a reconnect after a settings change.
  bool reconnect GUARDED_BY(live_lock) = false;
  // An operation is under way; the scheduler leaves the task alone.
  bool busy GUARDED_BY(live_lock) = false;
  bool live GUARDED_BY(live_lock) = false;  // held in the engine's live table
  std::optional<core::Time> retry_at GUARDED_BY(live_lock);
  std::optional<core::Time> disk_at GUARDED_BY(live_lock);
  uint64_t flushed GUARDED_BY(live_lock) = 1;  // version last handed to the periodic flush
  core::Time last_prog_ev GUARDED_BY(live_lock){};
  bool prog_dirty GUARDED_BY(live_lock) = false;
  // The engine's changes of its live entries, which every change of this one raises; none before
  // the entry goes live.
  LiveChanges* changes GUARDED_BY(live_lock) = nullptr;
  bool touched GUARDED_BY(live_lock) = false;  // listed in changes->touched

  // Ends every change of the live task: a new version, stamped at `at`.
  void Touch(core::Time at) REQUIRES(live_lock);
  // A new version without a new stamp.
  void Bump() REQUIRES(live_lock);
};

// A task on its way to the store: a copy taken at an entry's version (entry null: write always).
struct PersistItem {
  std::shared_ptr<Entry> entry;
  core::Task t;
  uint64_t ver = 0;
  // The task's resume state is deleted in the same transaction, also when a newer copy of the
  // task is written in this one's place.
  bool drop_state = false;
};

// Under the engine lock: nothing when the entry's version was already handed to the flush, else one
// item with a copy of the task.
std::vector<PersistItem> SnapshotIfDirty(const std::shared_ptr<Entry>& entry) REQUIRES(live_lock);

// Whether the task carries secrets, by its flag or by its secrets' content.
bool CarriesSecrets(const core::Task& task);

// The copy of a task that may leave the engine: no secrets (hasSecrets tells whether there were),
// URL passwords redacted, and no segments unless keep_segments.
core::Task Public(const core::Task& task, bool keep_segments);
// The same change made to the task itself, for a task that is the caller's own.
void MakePublic(core::Task& task, bool keep_segments);

// Under the engine lock: fills a copy's live figures (speed, average speed, ETA) from the entry's
// run, or clears them when it has none.
void WithLive(core::Task& copy, const Entry& entry) REQUIRES(live_lock);

// Removes every warning equal to code (an emptied list stays empty); true when one was there.
bool RemoveWarning(core::Task& task, std::string_view code);

// A status that belongs to a run, even when the run is gone.
bool RunStatus(core::Status status);

}  // namespace dovrik::engine
