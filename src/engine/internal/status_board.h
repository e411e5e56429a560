// The engine as a whole: its bus, statistics, description and settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/manager.h"
#include "core/settings.h"
#include "core/system_info.h"

namespace dovrik::engine {
}

namespace dovrik::engine::internal {

class EngineState;

class StatusBoard final : public core::EngineStatus {
 public:
  explicit StatusBoard(EngineState& e) : e_(e) {}

  core::EventBus& Events() override;
  core::GlobalStats Stats() override;
  core::Result<std::vector<core::DayStats>> History(int days) override;
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int limit) override;
  core::EngineInfo Info() override;
  std::shared_ptr<const core::Settings> Settings() override;
  core::Result<std::shared_ptr<const core::Settings>> UpdateSettings(
      const core::Context& ctx, const core::Settings& settings) override;
  void SetSpeedOverride(std::string_view name, int64_t limit) override;

 private:
  EngineState& e_;
};

}  // namespace dovrik::engine::internal
