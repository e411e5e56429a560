// What a task holds: its files and outputs, its log, the check of its files and its secrets.
#pragma once

#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/manager.h"
#include "core/task.h"

namespace dovrik::engine {
}

namespace dovrik::engine::internal {

class EngineState;

class TaskContentsDesk final : public core::TaskContents {
 public:
  explicit TaskContentsDesk(EngineState& e) : e_(e) {}

  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::TaskID& id) override;
  core::Result<void> SetTaskFiles(const core::TaskID& id,
                                  const std::vector<core::FileSelection>& files) override;
  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::TaskID& id) override;
  core::Result<std::vector<core::LogEntry>> TaskLog(const core::TaskID& id, int limit) override;
  core::Result<core::VerifyResult> VerifyTask(const core::Context& ctx,
                                              const core::TaskID& id) override;
  core::Result<void> ClearTaskSecrets(const core::Context& ctx, const core::TaskID& id) override;

 private:
  EngineState& e_;
};

}  // namespace dovrik::engine::internal
