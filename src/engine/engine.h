// The download engine: the one owner of task state in a process. It keeps every task that may
// still change as a live entry, writes task records through one versioned path, carries every
// change on its event bus, holds the registries through which features plug downloaders,
// preparers, finalizers and the trash into it, and runs the background loops that follow the
// settings and the network and store the task logs.
//
// Calling order: New, registrations (also allowed later), Start, work, Close. Every operation that
// changes state fails with core::ErrClosed once Close began. All public methods are thread-safe.
//
// The engine is the TaskControl of its tasks itself; its other concerns are parts it owns, handed
// out by Contents(), Queues(), Status() and Holds(). Behind this contract the work is done by the
// engine's inner state (engine/internal/state.h), which this header does not include: a user of the
// engine compiles only the contract. Locks: the one lock order is written beside the mutexes there.
// The live table's lock is held only for short changes of live state: never across store calls, file work, waiting
// for a run, publishing events, or calls into plug-ins (but a downloader's CanHandle when a run
// starts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/services.h"
#include "engine/registry.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::store {
class Store;
}
namespace dovrik::bandwidth {
class Manager;
}
namespace dovrik::netx {
class Monitor;
}

namespace dovrik::engine {

namespace internal {
class EngineState;
}

// The point of an add, offered to a test hook, where its new tasks are stored but not yet live.
inline constexpr std::string_view kStageAddStored = "add.stored";

struct Options {
  store::Store* store = nullptr;        // required; outlives the engine
  config::Manager* settings = nullptr;  // required; outlives the engine
  std::optional<core::Env> env;         // required
  std::shared_ptr<bandwidth::Manager> bandwidth;
  netx::Monitor* monitor = nullptr;        // outlives the engine
  core::Logger logger;                     // default: drops everything
  const core::Clock* clock = nullptr;      // none: the system clock; outlives the engine
  std::string version;                     // none: the Env's
  config::Paths paths;                     // an empty data folder: the Env's
  std::shared_ptr<core::Downloader> http;  // none: a new HTTP downloader
  std::string commit;
};

class Engine final : public core::Manager, public core::TaskControl {
 public:
  // Refuses a missing store, settings manager or Env ("engine: Options.Store is required", ...).
  // Reads nothing from the store: Start loads the tasks.
  [[nodiscard]] static core::Result<std::unique_ptr<Engine>> New(Options options);
  // Closes when the owner has not, then waits for every task thread still running.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The plug-ins and capabilities features register; registrations are allowed at any time.
  Registry& Hooks();

  // Recovers the stored tasks and starts the background loops under ctx. A second Start is
  // ErrInvalidState ("engine already started"); after Close, ErrClosed. A failed recovery leaves
  // the engine as built, so Start may be tried again.
  core::Result<void> Start(const core::Context& ctx);
  // Shuts down once: no run starts any more, runs are stopped and awaited (15 s, then the
  // finalizations are cancelled and 5 s more), dirty tasks are written, the loops end, queued task
  // logs are stored and the bus is closed last. Every call returns the result of that shutdown.
  core::Result<void> Close();

  core::TaskControl& Tasks() override { return *this; }
  // A task's files, outputs and log. TaskLog answers the newest lines, oldest first, after the
  // queued ones reached the store; limit 0 or less means 200, at most 1000. TaskFiles is the
  // downloader's list when it selects files, else the recorded one; TaskOutputs, for file
  // organization, the downloader's outputs, else TaskFiles. SetTaskFiles hands a file choice to the
  // task's downloader (ErrFeatureNotAvailable when it has none); selections with a bad index or
  // priority are ValidationErrors on "[i].index"/"[i].priority". VerifyTask checks a completed
  // task's files against what it recorded: presence, total size, the SHA-256 of completion and the
  // requested checksum (the first file is hashed), changing nothing. ClearTaskSecrets forgets the
  // task's cookies, secret headers, URL passwords and sensitive option headers; an active transfer
  // starts again without them.
  core::TaskContents& Contents() override;
  // Queues and groups. The changing operations fail with ErrClosed once Close began; each works
  // under its own 30-second limit, not the caller's. Counts and totals are the store's corrected by
  // the live tasks, so they show changes the periodic persistence has not written yet. Refusals:
  // ValidationError (field and message), ErrConflict for a used id or for deleting main,
  // ErrQueueNotFound / ErrGroupNotFound; store errors unchanged. Deleting a queue moves its tasks
  // to main, the live ones at once with a task.updated each. Starting a queue also releases an
  // automation hold on it; stopping it (and an update that sets stopped) sends its active,
  // unforced, unfinalizing runs back to queued. Deleting a group without remove_tasks lets its
  // tasks leave it; with it their records go first (never their files), and a failure to remove
  // one keeps the group. PauseGroup pauses the group's live tasks that can be paused (not finished,
  // not finalizing), not reporting single tasks; ResumeGroup resumes its paused, waiting and failed
  // tasks, leaving those awaiting confirmation paused, and answers the joined failures of the
  // others ("task <id>: <cause>").
  core::QueueControl& Queues() override;
  // The bus, the global statistics with up to five minutes of speed samples (oldest first), the
  // day statistics of the last days (pending counters written first), the newest network failures,
  // what this engine is and can do, and the client view of the settings (no remote password hash).
  // UpdateSettings replaces the settings through the settings manager (which keeps the remote
  // password hash and certificate fingerprint) and acts on them at once, answering the client view
  // of what was stored. SetSpeedOverride puts a named cap on the global download limit; a negative
  // limit removes it.
  core::EngineStatus& Status() override;
  // Holds keep tasks from transferring without pausing them; they live in memory only. reason is
  // quota or schedule (else a ValidationError on "reason"). The engine-wide quota hold wins over
  // the schedule hold, which wins over a queue's own hold (its id need not exist; an empty one is a
  // ValidationError on "queueId"). Explicitly started and finalizing runs are never held.
  core::Holder& Holds();

  // Adds one download: the request is validated and cleaned, the kind settled, duplicates looked
  // for under the duplicate policy, the preparers run, and the task stored and published
  // (task.added). The answer is the task's public copy. Refusals: ValidationError (field and
  // message), DuplicateError under "skip", a preparer's ErrForbidden, ErrQueueNotFound,
  // ErrGroupNotFound, ErrClosed; store errors unchanged.
  core::Result<core::Task> AddTask(const core::Context& ctx,
                                   const core::AddRequest& request) override;
  // Adds up to 10,000 downloads in chunks of 500, each chunk answered by one duplicate query and
  // committed before the next is prepared. Fails as a whole only for ErrClosed, a refused item
  // count or dedupe policy, and a group that cannot be found or created; every item's fate is in
  // the result.
  core::Result<core::BatchAddResult> AddTasks(const core::Context& ctx,
                                              const core::BatchAddRequest& request) override;

  // Reads answer with the live task when there is one, else the stored one, always as a public
  // copy; each works under its own 30-second limit. ErrTaskNotFound for an unknown id.
  core::Result<core::Task> GetTask(const core::TaskID& id) override;
  // The store's page with live tasks laid over it; "speed" and "eta" are sorted and paged here.
  core::Result<core::TaskPage> ListTasks(const core::TaskFilter& filter) override;

  // Control of one task. Each refuses with core::ErrClosed once Close began and with the
  // store's ErrTaskNotFound (followed by the id) for an unknown id. Start runs the task now, past
  // the queue limits and holds; Pause stops it keeping its progress (a run that ignores the stop
  // for stopTimeout still counts as paused); Resume puts it back in its queue; Restart discards
  // its progress and queues it again. Refusals by state wrap ErrInvalidState; a run that does not
  // stop in time for a restart is ErrConflict. These explicit forms proceed for a task awaiting
  // confirmation.
  core::Result<void> StartTask(const core::TaskID& id) override;
  core::Result<void> PauseTask(const core::TaskID& id) override;
  core::Result<void> ResumeTask(const core::TaskID& id) override;
  core::Result<void> RestartTask(const core::TaskID& id) override;
  // Stops the task and deletes its record (task.removed), or with keep_history keeps it archived
  // (task.updated). With delete_files, what the download produced inside the task's folder goes
  // too (with trash, to the trash handler; ErrFeatureNotAvailable when none is registered).
  core::Result<void> RemoveTask(const core::TaskID& id,
                                const core::RemoveOptions& options) override;
  // Applies a patch: every member present is validated (the first refusal is returned and
  // nothing changes), then applied in one change. A new name or folder of a finished task moves
  // its files through the move journal. The answer is the public copy with segments.
  core::Result<core::Task> UpdateTask(const core::Context& ctx, const core::TaskID& id,
                                      const core::TaskPatch& patch) override;

  // Many tasks at once. PauseAll pauses every live task that can be paused but finalizing ones;
  // ResumeAll resumes waiting tasks and paused ones not awaiting confirmation, archived tasks
  // excepted; neither reports single tasks. Bulk applies one action to the ids (sorted, each once)
  // or to the tasks of the filter, at most 100,000, and reports per task; it fails as a whole only
  // for ErrClosed, a refused action, parameter or id list, and a store error reading the filter.
  core::Result<void> PauseAll() override;
  core::Result<void> ResumeAll() override;
  core::Result<core::BulkActionResult> Bulk(const core::Context& ctx,
                                            const core::BulkActionRequest& request) override;

  // Asks the downloader that would handle the link what it is, bounded by 60 seconds; the answer
  // has no secrets, a name and category filled in, and names a task that has the link already.
  core::Result<core::ProbeResult> Probe(const core::Context& ctx,
                                        const core::ProbeRequest& request) override;

  // The live tasks in memory.
  size_t LiveCount() const;
  // Deletes finished tasks older than cutoff from the history (never their files) and drops them
  // from the live table; the number the store deleted.
  core::Result<int64_t> PurgeHistory(const core::Context& ctx, core::Time cutoff);

 private:
  friend struct EngineTesting;
  friend struct ControlTesting;
  friend struct CompletionTesting;

  explicit Engine(std::unique_ptr<internal::EngineState> state);

  std::unique_ptr<internal::EngineState> state_;
};

// The refusal of an add whose URL another task has, under the duplicate policy "skip"; it carries
// the existing task's id. Found by Is(err, core::ErrDuplicate).
using DuplicateError = core::DuplicateError;

// The refusal of the bulk and group start, resume and restart for a paused task tagged
// "confirm"; Is(err, core::ErrInvalidState) holds.
const core::Error& ErrAwaitingConfirmation();

}  // namespace dovrik::engine
