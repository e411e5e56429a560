// The loops that follow the settings and the network.
#include "config/manager.h"
#include "core/json.h"
#include "engine/engine.h"

namespace dovrik::engine {

std::shared_ptr<const core::Settings> internal::EngineState::CurrentSettings() const {
  return cfg_->Current();
}

void internal::EngineState::ApplySettings(const std::shared_ptr<const core::Settings>& snapshot) {
  core::Event ev;
  ev.type = core::kEventSettingsUpdated;
  ev.data = std::make_shared<const core::Json>(core::ToJson(config::ClientView(*snapshot)));
  bus_->Publish(std::move(ev));
  Kick();
}

void internal::EngineState::WatchNetwork(
    std::shared_ptr<core::Channel<core::NetworkStatus>> updates) {
  // A background context never ends, so the loop stops only when Receive yields nothing.
  while (auto status = updates->Receive(core::Context::Background())) {
    bool auto_resume = CurrentSettings()->automation.auto_resume_on_network;
    {
      std::lock_guard lock(mu_);
      // Compares with the old online_, so it must run before the next line overwrites it; an
      // online status after an online one is not a return.
      bool back = !online_ && status->online;
      online_ = status->online;
      metered_ = status->metered;
      if (back && auto_resume) {
        for (auto& [id, en] : tasks_) {
          // Only tasks that wait for the network and have no run lose their retry time; other
          // waits keep theirs.
          if (!en->run && en->t->status == core::Status::kWaiting &&
              en->t->wait_reason == core::WaitReason::kNetwork) {
            en->retry_at.reset();
          }
        }
      }
    }
    // Published once mu_ is released, after online_ and metered_ are current.
    core::Event ev;
    ev.type = core::kEventNetwork;
    ev.data = std::make_shared<const core::Json>(core::ToJson(*status));
    bus_->Publish(std::move(ev));
    Kick();
  }
}

}  // namespace dovrik::engine
