// The loops that follow the settings and the network.
#include "config/manager.h"
#include "core/json.h"
#include "engine/internal/state.h"

namespace dovrik::engine {

std::shared_ptr<const core::Settings> internal::EngineState::CurrentSettings() const {
  return cfg_->Current();
}

void internal::EngineState::ApplySettings(const std::shared_ptr<const core::Settings>& snapshot) {
  core::Event ev;
  ev.type = core::kEventSettingsUpdated;
  ev.data = std::make_shared<const core::Json>(core::ToJson(config::ClientView(*snapshot)));
  bus_->Publish(std::move(ev));
  scheduler_->Kick();
}

void internal::EngineState::WatchNetwork(
    std::shared_ptr<core::Channel<core::NetworkStatus>> updates) {
  while (auto status = updates->Receive(core::Context::Background())) {
    bool auto_resume = CurrentSettings()->automation.auto_resume_on_network;
    {
      core::MutexLock lock(table_.mu());
      bool back = !scheduler_->OnlineLocked() && status->online;
      scheduler_->SetNetworkLocked(status->online, status->metered);
      if (back && auto_resume) {
        for (auto& [id, entry] : table_.tasks()) {
          if (!entry->run && entry->t->status == core::Status::kWaiting &&
              entry->t->wait_reason == core::WaitReason::kNetwork) {
            entry->retry_at.reset();
          }
        }
      }
    }
    core::Event ev;
    ev.type = core::kEventNetwork;
    ev.data = std::make_shared<const core::Json>(core::ToJson(*status));
    bus_->Publish(std::move(ev));
    scheduler_->Kick();
  }
}

}  // namespace dovrik::engine
