// The engine's queues and groups, and the holds that keep tasks from transferring. The book owns
// the queue table, the engine's view of the stored queues that the scheduler reads, and the holds;
// both are guarded by the engine's mu_, and its changes take the engine's locks in their order
// (engine/internal/state.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "core/manager.h"
#include "core/queues.h"
#include "core/task.h"
#include "engine/internal/live_table.h"

namespace dovrik::engine {
struct EngineTesting;
}  // namespace dovrik::engine

namespace dovrik::engine::internal {

class EngineState;

class QueueBook final : public core::QueueControl, public core::Holder {
 public:
  // table is the engine's live table, whose mu guards the book.
  QueueBook(EngineState& e, LiveTable& table) : e_(e), table_(table) {}

  core::Result<std::vector<core::Queue>> ListQueues() override;
  core::Result<std::vector<core::Queue>> QueueRecords() override;
  core::Result<core::Queue> CreateQueue(const core::Queue& queue) override;
  core::Result<core::Queue> UpdateQueue(const std::string& id,
                                        const core::QueuePatch& patch) override;
  core::Result<void> DeleteQueue(const std::string& id) override;
  core::Result<void> StartQueue(const std::string& id) override;
  core::Result<void> StopQueue(const std::string& id) override;
  core::Result<std::vector<core::Group>> ListGroups() override;
  core::Result<core::Group> CreateGroup(const core::Group& group) override;
  core::Result<core::Group> UpdateGroup(const std::string& id,
                                        const core::GroupPatch& patch) override;
  core::Result<void> DeleteGroup(const std::string& id, bool remove_tasks) override;
  core::Result<void> PauseGroup(const std::string& id) override;
  core::Result<void> ResumeGroup(const std::string& id) override;

  core::Result<void> SetHold(core::WaitReason reason, bool active) override;
  core::Result<void> SetQueueHold(std::string_view queue_id, core::WaitReason reason,
                                  bool active) override;

  // For the engine, under its mu_: the queue of the id (null: none), whether the table was loaded
  // from the store, loading it, and the hold that keeps a task of a queue waiting (kNone: none).
  // Not annotated REQUIRES: the engine reaches them through its own table_, a path the analysis
  // cannot tie to the book's; each asserts the lock instead.
  const core::Queue* FindLocked(const std::string& id) const;
  bool LoadedLocked() const;
  void LoadLocked(const std::vector<core::Queue>& queues);
  core::WaitReason HoldLocked(const core::Task& task) const;

 private:
  friend struct engine::EngineTesting;

  // Checks and cleans the members of a queue (name, folder) in place.
  core::Result<void> ValidateQueue(core::Queue& queue) const;
  core::Result<core::Queue> ModifyQueue(const std::string& id,
                                        const std::function<void(core::Queue&)>& change);
  core::Result<core::Queue> QueueWithCounts(const std::string& id);
  // The stored queue when its counts cannot be read; logged, the answer without counts.
  core::Queue SavedQueueAnswer(core::Queue queue, const core::Error& err);
  void PublishQueue(const core::Queue& queue);
  void RequeueRunning(const std::string& id);
  void ReleaseQueueHold(const std::string& queue_id);
  core::Result<void> ValidateGroup(core::Group& group) const;
  // Lays the live tasks over the store's totals; the caller holds persist_mu_.
  void OverlayGroups(std::vector<core::Group>& groups);
  core::Result<core::Group> GroupWithTotals(const core::Context& ctx, const std::string& id);
  core::Result<std::vector<core::TaskID>> GroupTaskIDs(const core::Context& ctx,
                                                       const std::string& id,
                                                       std::vector<core::Status> statuses = {});
  void PublishGroup(const core::Group& group);
  // Removes the group's stored tasks, keeping their files; the joined failures of those that
  // could not be removed ("task <id>: <cause>").
  core::Result<void> RemoveGroupTasks(const core::Context& ctx, const std::string& id);

  EngineState& e_;
  LiveTable& table_;
  std::map<std::string, core::Queue> queues_ GUARDED_BY(table_.mu());
  bool queues_loaded_ GUARDED_BY(table_.mu()) = false;
  std::map<core::WaitReason, bool> holds_ GUARDED_BY(table_.mu());
  std::map<std::string, core::WaitReason> queue_holds_ GUARDED_BY(table_.mu());
};

}  // namespace dovrik::engine::internal
