// The engine as a whole: its bus, statistics, description and settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/manager.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/thread_annotations.h"
#include "engine/internal/live_table.h"
#include "engine/registry.h"
#include "engine/stats.h"

namespace dovrik::bandwidth {
class Manager;
}

namespace dovrik::config {
class Manager;
}

namespace dovrik::engine::internal {

// A declaration is enough here because the board only keeps a reference; code that calls the
// ticker needs stats_ticker.h.
class StatsTicker;

class StatusBoard final : public core::EngineStatus {
 public:
  // The parts the board tells of, all outliving it; bandwidth may be null.
  struct Parts {
    LiveTable& table;
    core::Bus& bus;
    Statistics& stats;
    StatsTicker& ticker;
    config::Manager& cfg;
    Registry& hooks;
    const core::Env& env;
    // Unlike the references above, which must be bound for Parts to compile, this and the members
    // below may be left out and would then silently be empty.
    std::string version;
    config::Paths paths;
    std::shared_ptr<bandwidth::Manager> bandwidth;
  };
  explicit StatusBoard(Parts parts);

  core::EventBus& Events() override;
  core::GlobalStats Stats() override;
  core::Result<std::vector<core::DayStats>> History(int days) override;
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int limit) override;
  core::EngineInfo Info() override;
  // The caller shares ownership of a const snapshot, so it stays readable for as long as the
  // pointer is held.
  std::shared_ptr<const core::Settings> Settings() override;
  core::Result<std::shared_ptr<const core::Settings>> UpdateSettings(
      const core::Context& ctx, const core::Settings& settings) override;
  void SetSpeedOverride(std::string_view name, int64_t limit) override;

  // The engine started at.
  void SetStartedAt(core::Time at) EXCLUDES(live_lock);

 private:
  LiveTable& table_;
  core::Bus& bus_;
  Statistics& stats_;
  StatsTicker& ticker_;
  config::Manager& cfg_;
  Registry& hooks_;
  const core::Env& env_;
  // Held by value and const, as paths_ is, so both can be read without a lock.
  const std::string version_;
  const config::Paths paths_;
  // Shared ownership keeps a given manager alive as long as the board; test for null before use.
  std::shared_ptr<bandwidth::Manager> bw_;
  // Holds the zero time until SetStartedAt is called; reading it needs the table's mu, which a
  // caller of SetStartedAt must not already hold.
  core::Time started_at_ GUARDED_BY(live_lock){};
};

}  // namespace dovrik::engine::internal
