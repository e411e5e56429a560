// The engine as every other subsystem sees it: a Manager hands out the interface of each concern,
// TaskControl (adding and controlling tasks), TaskContents (what a task holds: its files, outputs,
// log, verification and secrets), QueueControl (queues and groups) and EngineStatus (the event bus,
// statistics, description and settings). The engine implements them; the API, the native host's
// daemon side, automation, file organization and the other features call them, each holding the
// interface of the concern it needs. All are called from many threads at once and are safe for
// that.
//
// After shutdown has begun, the operations that change state fail with ErrClosed. Tasks handed out
// are public copies (no secrets, no URL passwords). The engine also implements the optional
// interfaces below (CapabilityRegistry, Holder); the daemon hands them to the features as typed
// members of their options, null where the engine in use (a test's fake) offers none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json_fwd.h"
#include "core/queues.h"
#include "core/requests.h"
#include "core/services.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::core {

// A published event is shared read-only by every subscriber.
using EventPtr = std::shared_ptr<const Event>;
// A subscriber's queue. Shared by the bus, which sends and closes it, and the subscriber, which
// only receives.
using EventQueue = Channel<EventPtr>;

struct Subscription {
  std::shared_ptr<EventQueue> events;
  // Ends the subscription and closes its queue; harmless when called again, after the subscriber
  // was dropped, or after the bus closed.
  CancelFunc cancel;
};

inline constexpr size_t kDefaultEventBuffer = 256;
inline constexpr size_t kMaxEventBuffer = 65'536;

// The queue capacity of Subscribe(buffer): kDefaultEventBuffer for 0 or less, at most
// kMaxEventBuffer.
constexpr size_t SubscriberCapacity(int64_t buffer) {
  if (buffer <= 0) return kDefaultEventBuffer;
  if (buffer > static_cast<int64_t>(kMaxEventBuffer)) return kMaxEventBuffer;
  return static_cast<size_t>(buffer);
}

class EventBus {
 public:
  virtual ~EventBus() = default;
  // Gives the event to every subscriber and never waits for one. The bus numbers the event (seq)
  // and stamps it with the current time when it has none. A subscriber whose queue is full is
  // dropped: its queue is closed after the events already in it, and it must subscribe again.
  virtual void Publish(Event event) = 0;
  // A new subscriber with a queue of SubscriberCapacity(buffer). After the bus is closed: an
  // already closed queue and a cancel that does nothing.
  virtual Subscription Subscribe(int64_t buffer) = 0;
  // Subscribe for a subscriber that reads only events of these types: a bus may keep the others
  // out of its queue, so that they neither wake it nor fill the queue (its seq numbers then have
  // gaps). The subscriber still checks each event's type: this default hands it every event.
  virtual Subscription SubscribeTo(int64_t buffer, std::vector<std::string_view> types) {
    (void)types;
    return Subscribe(buffer);
  }
};

// Adding, reading and controlling downloads.
class TaskControl {
 public:
  virtual ~TaskControl() = default;

  virtual Result<Task> AddTask(const Context& ctx, const AddRequest& request) = 0;
  virtual Result<BatchAddResult> AddTasks(const Context& ctx, const BatchAddRequest& request) = 0;
  // One action on many tasks: ids, or the filter when ids is empty.
  virtual Result<BulkActionResult> Bulk(const Context& ctx, const BulkActionRequest& request) = 0;
  // ErrTaskNotFound when there is none.
  virtual Result<Task> GetTask(const TaskID& id) = 0;
  virtual Result<TaskPage> ListTasks(const TaskFilter& filter) = 0;
  // Pauses every task that can be paused.
  virtual Result<void> PauseAll() = 0;
  virtual Result<void> PauseTask(const TaskID& id) = 0;
  virtual Result<ProbeResult> Probe(const Context& ctx, const ProbeRequest& request) = 0;
  virtual Result<void> RemoveTask(const TaskID& id, const RemoveOptions& options) = 0;
  // Starts a task again from the beginning.
  virtual Result<void> RestartTask(const TaskID& id) = 0;
  // Resumes every paused task but those awaiting confirmation.
  virtual Result<void> ResumeAll() = 0;
  virtual Result<void> ResumeTask(const TaskID& id) = 0;
  // Starts a task now.
  virtual Result<void> StartTask(const TaskID& id) = 0;
  virtual Result<Task> UpdateTask(const Context& ctx, const TaskID& id, const TaskPatch& patch) = 0;
};

// What a task holds: its files, outputs and log, the check of its files, its secrets.
class TaskContents {
 public:
  virtual ~TaskContents() = default;

  virtual Result<std::vector<TaskFile>> TaskFiles(const TaskID& id) = 0;
  // Hands a file choice to the task's downloader.
  virtual Result<void> SetTaskFiles(const TaskID& id, const std::vector<FileSelection>& files) = 0;
  // What the task's transfer produced, for file organization: its downloader's outputs, else its
  // files.
  virtual Result<std::vector<TaskFile>> TaskOutputs(const TaskID& id) = 0;
  // The task's log, at most limit lines.
  virtual Result<std::vector<LogEntry>> TaskLog(const TaskID& id, int limit) = 0;
  // Checks a completed task's files.
  virtual Result<VerifyResult> VerifyTask(const Context& ctx, const TaskID& id) = 0;
  // Erases the task's sealed secrets, for the privacy routes.
  virtual Result<void> ClearTaskSecrets(const Context& ctx, const TaskID& id) = 0;
};

// Queues and groups, and the tasks in them as a whole.
class QueueControl {
 public:
  virtual ~QueueControl() = default;

  virtual Result<Group> CreateGroup(const Group& group) = 0;
  virtual Result<Queue> CreateQueue(const Queue& queue) = 0;
  // With remove_tasks, removes the group's tasks first.
  virtual Result<void> DeleteGroup(const std::string& id, bool remove_tasks) = 0;
  // The built-in queue main is refused with ErrConflict.
  virtual Result<void> DeleteQueue(const std::string& id) = 0;
  // Every group with its totals.
  virtual Result<std::vector<Group>> ListGroups() = 0;
  // Every queue with its counts.
  virtual Result<std::vector<Queue>> ListQueues() = 0;
  // Every queue as ListQueues orders them, without counts: counting reads every task, and a
  // caller that needs only the queues' own fields should not pay for it.
  virtual Result<std::vector<Queue>> QueueRecords() { return ListQueues(); }
  virtual Result<void> PauseGroup(const std::string& id) = 0;
  virtual Result<void> ResumeGroup(const std::string& id) = 0;
  virtual Result<void> StartQueue(const std::string& id) = 0;
  virtual Result<void> StopQueue(const std::string& id) = 0;
  virtual Result<Group> UpdateGroup(const std::string& id, const GroupPatch& patch) = 0;
  virtual Result<Queue> UpdateQueue(const std::string& id, const QueuePatch& patch) = 0;
};

// The engine as a whole: its event bus, statistics, description and settings.
class EngineStatus {
 public:
  virtual ~EngineStatus() = default;

  virtual EventBus& Events() = 0;
  // Per-day statistics of the last days.
  virtual Result<std::vector<DayStats>> History(int days) = 0;
  virtual EngineInfo Info() = 0;
  // Recent network failures, at most limit.
  virtual Result<std::vector<NetworkErrorRecord>> NetworkErrors(int limit) = 0;
  // A named global speed override in bytes per second (quota, schedule, metered); a negative limit
  // removes it.
  virtual void SetSpeedOverride(std::string_view source, int64_t limit) = 0;
  // The names below are qualified: inside this class, Settings is the operation.
  virtual std::shared_ptr<const core::Settings> Settings() = 0;
  // The global statistics with the speed history.
  virtual GlobalStats Stats() = 0;
  // Replaces the settings; the result is the settings now in force.
  virtual Result<std::shared_ptr<const core::Settings>> UpdateSettings(
      const Context& ctx, const core::Settings& settings) = 0;
};

// The engine's concerns, for callers that use several of them (the API server); a caller that
// needs one concern holds that interface instead. Each accessor answers the same object every time.
class Manager {
 public:
  virtual ~Manager() = default;

  virtual TaskControl& Tasks() = 0;
  virtual TaskContents& Contents() = 0;
  virtual QueueControl& Queues() = 0;
  virtual EngineStatus& Status() = 0;
};

// Optional, of the Manager: capabilities whose value a feature computes each time the engine
// reports them (file organization's "antivirus"). The name is trimmed and lower-cased; empty names
// and names over 64 bytes are ignored; fn replaces a fixed value of that name and is called outside
// the engine's locks, from any thread (one that throws reads false).
class CapabilityRegistry {
 public:
  virtual ~CapabilityRegistry() = default;
  virtual void SetCapabilityFunc(std::string_view name, std::function<bool()> fn) = 0;
};

// Optional, of the Manager: holds keep tasks from transferring without pausing them (automation's
// quota and schedules). reason is kQuota or kSchedule, else a ValidationError on "reason"; holds
// live in memory only.
class Holder {
 public:
  virtual ~Holder() = default;
  // The engine-wide hold of reason on or off.
  virtual Result<void> SetHold(WaitReason reason, bool active) = 0;
  // The hold of one queue: setting replaces its reason, clearing removes it only when it was set
  // with the same reason; an empty id is a ValidationError on "queueId".
  virtual Result<void> SetQueueHold(std::string_view queue_id, WaitReason reason, bool active) = 0;
};

}  // namespace dovrik::core
