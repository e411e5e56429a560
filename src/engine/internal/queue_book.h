// The engine's queues and groups, and the holds that keep tasks from transferring. The queue book
// owns the queue table, the engine's view of the stored queues that the scheduler reads, and the
// holds, all guarded by the live table's mu; the group book (its part for groups) keeps no state
// beyond the store's. Their changes are serialized by the book's changes_mu_, which is taken after
// the adds' lock and before the scheduler's pass lock (the whole order: engine/internal/state.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/mutex.h"
#include "core/queues.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/persistence.h"

namespace dovrik::bandwidth {
class Manager;
}  // namespace dovrik::bandwidth

namespace dovrik::store {
class Store;
}  // namespace dovrik::store

namespace dovrik::engine {
struct EngineTesting;
}  // namespace dovrik::engine

namespace dovrik::engine::internal {

class QueueBook;

// What the book and its groups ask of owners made after them: the scheduler's wake-up and the
// group actions on tasks (removing, pausing, resuming one the way the bulk actions do). Handed at
// construction; the wiring binds it to those owners as they are made, before the engine starts.
class BookCalls {
 public:
  virtual void Kick() = 0;
  virtual core::Result<void> RemoveTask(const core::TaskID& id,
                                        const core::RemoveOptions& options) = 0;
  virtual std::map<core::TaskID, core::Error> PauseMany(const std::vector<core::TaskID>& ids) = 0;
  virtual core::Result<void> ResumeTask(const core::Context& ctx, const core::TaskID& id,
                                        bool explicit_op) = 0;

 protected:
  ~BookCalls() = default;
};

// What the engine's wiring hands the queue book and its groups.
struct BookParts {
  LiveTable& table;
  TaskWriter& writer;
  Persistence& persist;
  core::Bus& bus;
  store::Store& store;
  const core::Clock& clock;
  const core::Logger& log;
  bandwidth::Manager* bandwidth = nullptr;  // null: no speed limits
  // How long a stopped queue's runs are waited for; tests change it after the engine is made.
  const core::Duration& stop_timeout;
  // ErrClosed once the engine is closing.
  std::function<core::Result<void>()> check_open;
  BookCalls& calls;
};

// The groups' half of core::QueueControl, which the queue book answers through it.
class GroupBook final {
 public:
  GroupBook(QueueBook& queues, const BookParts& parts);

  core::Result<std::vector<core::Group>> ListGroups() EXCLUDES(live_lock);
  core::Result<core::Group> CreateGroup(const core::Group& group) EXCLUDES(live_lock);
  core::Result<core::Group> UpdateGroup(const std::string& id, const core::GroupPatch& patch)
      EXCLUDES(live_lock);
  core::Result<void> DeleteGroup(const std::string& id, bool remove_tasks) EXCLUDES(live_lock);
  core::Result<void> PauseGroup(const std::string& id) EXCLUDES(live_lock);
  core::Result<void> ResumeGroup(const std::string& id) EXCLUDES(live_lock);

 private:
  core::Result<void> ValidateGroup(core::Group& group) const EXCLUDES(live_lock);
  // Lays the live tasks over the store's totals; the caller holds the writer's persist_mu.
  void OverlayGroups(std::vector<core::Group>& groups) EXCLUDES(live_lock);
  core::Result<core::Group> GroupWithTotals(const core::Context& ctx, const std::string& id)
      EXCLUDES(live_lock);
  core::Result<std::vector<core::TaskID>> GroupTaskIDs(const core::Context& ctx,
                                                       const std::string& id,
                                                       std::vector<core::Status> statuses = {});
  void PublishGroup(const core::Group& group);
  // Removes the group's stored tasks, keeping their files; the joined failures of those that
  // could not be removed ("task <id>: <cause>").
  core::Result<void> RemoveGroupTasks(const core::Context& ctx, const std::string& id);

  QueueBook& queues_;
  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  core::Bus& bus_;
  store::Store& store_;
  const core::Clock& clock_;
  std::function<core::Result<void>()> check_open_;
  BookCalls& calls_;
};

class QueueBook final : public core::QueueControl, public core::Holder {
 public:
  explicit QueueBook(const BookParts& parts);

  core::Result<std::vector<core::Queue>> ListQueues() override;
  core::Result<std::vector<core::Queue>> QueueRecords() override;
  core::Result<core::Queue> CreateQueue(const core::Queue& queue) override;
  core::Result<core::Queue> UpdateQueue(const std::string& id,
                                        const core::QueuePatch& patch) override;
  core::Result<void> DeleteQueue(const std::string& id) override;
  core::Result<void> StartQueue(const std::string& id) override;
  core::Result<void> StopQueue(const std::string& id) override;
  core::Result<std::vector<core::Group>> ListGroups() override { return groups_.ListGroups(); }
  core::Result<core::Group> CreateGroup(const core::Group& group) override {
    return groups_.CreateGroup(group);
  }
  core::Result<core::Group> UpdateGroup(const std::string& id,
                                        const core::GroupPatch& patch) override {
    return groups_.UpdateGroup(id, patch);
  }
  core::Result<void> DeleteGroup(const std::string& id, bool remove_tasks) override {
    return groups_.DeleteGroup(id, remove_tasks);
  }
  core::Result<void> PauseGroup(const std::string& id) override { return groups_.PauseGroup(id); }
  core::Result<void> ResumeGroup(const std::string& id) override { return groups_.ResumeGroup(id); }

  core::Result<void> SetHold(core::WaitReason reason, bool active) override;
  core::Result<void> SetQueueHold(std::string_view queue_id, core::WaitReason reason,
                                  bool active) override;

  // Loads the queue table from the store once (the bandwidth manager gets their limits then).
  core::Result<void> EnsureLoaded(const core::Context& ctx) EXCLUDES(live_lock);
  // Under the table's mu: the queue of the id (null: none) and the hold that keeps a task of a
  // queue waiting (kNone: none). Not annotated REQUIRES: callers hold the lock through their own
  // reference to the table, a path the analysis cannot tie to the book's; each asserts it instead.
  const core::Queue* FindLocked(const std::string& id) const REQUIRES(live_lock);
  core::WaitReason HoldLocked(const core::Task& task) const REQUIRES(live_lock);
  // Serializes the changes of queues and groups.
  core::Mutex& changes_mu() RETURN_CAPABILITY(changes_mu_) { return changes_mu_; }

 private:
  friend struct engine::EngineTesting;

  core::Result<core::Queue> ModifyQueue(const std::string& id,
                                        const std::function<void(core::Queue&)>& change);
  core::Result<core::Queue> QueueWithCounts(const std::string& id);
  // The stored queue when its counts cannot be read; logged, the answer without counts.
  core::Queue SavedQueueAnswer(core::Queue queue, const core::Error& err);
  void PublishQueue(const core::Queue& queue);
  void RequeueRunning(const std::string& id) EXCLUDES(live_lock);
  void ReleaseQueueHold(const std::string& queue_id) EXCLUDES(live_lock);

  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  core::Bus& bus_;
  store::Store& store_;
  const core::Clock& clock_;
  const core::Logger& log_;
  bandwidth::Manager* bandwidth_;
  const core::Duration& stop_timeout_;
  std::function<core::Result<void>()> check_open_;
  BookCalls& calls_;

  core::Mutex changes_mu_ ACQUIRED_BEFORE(live_lock);
  std::map<std::string, core::Queue> queues_ GUARDED_BY(live_lock);
  bool queues_loaded_ GUARDED_BY(live_lock) = false;
  std::map<core::WaitReason, bool> holds_ GUARDED_BY(live_lock);
  std::map<std::string, core::WaitReason> queue_holds_ GUARDED_BY(live_lock);
  GroupBook groups_;
};

}  // namespace dovrik::engine::internal
