// The engine's queues and groups, and the holds that keep tasks from transferring. The book
// answers from the engine's queue cache and the store; its changes take the engine's locks in
// their order (engine/internal/state.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/manager.h"
#include "core/queues.h"
#include "core/task.h"

namespace dovrik::engine {
class Engine;
}

namespace dovrik::engine::internal {

class QueueBook final : public core::QueueControl, public core::Holder {
 public:
  explicit QueueBook(Engine& e) : e_(e) {}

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

 private:
  Engine& e_;
};

}  // namespace dovrik::engine::internal
