#include "protocol/torrent/feature.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/manager.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/manager.h"
#include "protocol/torrent/internal/add_preparer.h"
#include "protocol/torrent/service.h"

namespace dovrik::torrent {
namespace {

// Stored torrent files younger than this are found through their completion records only: a task
// being added may not be known to the engine yet.
constexpr auto kStoredAge = std::chrono::minutes(10);

// The feature's own state: the service and the forget thread, stopped together by Close.
class TorrentFeature {
 public:
  TorrentFeature(std::shared_ptr<Service> svc, core::Manager* manager, core::Logger log)
      : svc_(std::move(svc)), manager_(manager), log_(std::move(log)) {}
  ~TorrentFeature() { (void)Close(); }

  // Starts the forget thread under a child of ctx; without a manager there is nothing to follow.
  void Start(const core::Context& ctx) {
    if (manager_ == nullptr) return;
    auto [forget_ctx, cancel] = core::WithCancel(ctx);
    cancel_ = cancel;
    forget_ = std::jthread([this, forget_ctx = forget_ctx] { ForgetRemoved(forget_ctx); });
  }

  // Stops and joins the forget thread, then closes the service. Called once, from the closer.
  core::Result<void> Close() {
    if (closed_) return {};
    closed_ = true;
    if (cancel_) cancel_();
    if (forget_.joinable()) forget_.join();
    return svc_->Close();
  }

 private:
  void Forget(const std::string& id) {
    auto r = svc_->ForgetTask(id);
    if (!r && !core::Is(r.error(), core::ErrInvalidState)) {
      log_.Warn("cannot forget the torrent data of a removed task",
                {{"task", id}, {"error", r.error()}});
    }
  }

  // Each (re)subscription first catches the removals missed meanwhile: the bus drops a subscriber
  // that falls behind.
  void ForgetRemoved(const core::Context& ctx) {
    while (!ctx.IsDone()) {
      core::Subscription sub =
          manager_->Status().Events().SubscribeTo(256, {core::kEventTaskRemoved});
      auto stored = svc_->StoredTasks(kStoredAge);
      if (!stored) {
        log_.Warn("cannot list the stored torrent data", {{"error", stored.error()}});
      } else {
        for (const std::string& id : *stored) {
          auto task = manager_->Tasks().GetTask(id);
          if (!task && core::Is(task.error(), core::ErrTaskNotFound)) Forget(id);
        }
      }
      while (auto ev = sub.events->Receive(ctx)) {
        if ((*ev)->type == core::kEventTaskRemoved && !(*ev)->task_id.empty()) {
          Forget((*ev)->task_id);
        }
      }
      sub.cancel();
      if (ctx.WaitFor(std::chrono::seconds(1))) return;
    }
  }

  // Set at construction.
  const std::shared_ptr<Service> svc_;
  core::Manager* const manager_;
  const core::Logger log_;
  // Touched only by Start and Close, on the daemon's start-up and shutdown thread.
  core::CancelFunc cancel_;
  std::jthread forget_;
  bool closed_ = false;
};

}  // namespace

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle) {
  Options options;
  if (deps.env) options.env = *deps.env;
  if (!deps.paths.data.empty()) options.data_dir = deps.paths.data + "/torrents";
  options.logger = deps.logger;  // the service names its own component
  auto svc = Service::New(std::move(options));
  if (!svc) return core::Fail(svc.error());
  std::shared_ptr<Service> service = *svc;
  service->Start(ctx);
  std::function<void()> unwatch;
  if (deps.settings != nullptr) {
    unwatch = deps.settings->Watch(config::Hook::kTorrentRates,
                                   [service](const auto&) { service->ApplyRates(); });
  }
  hooks.RegisterDownloader(service->Downloader());
  hooks.AddPreparer(std::make_shared<AddPreparer>(deps.env ? deps.env->settings
                                                           : AddPreparer::SettingsFunc()));
  auto feature = std::make_shared<TorrentFeature>(
      service, deps.manager, deps.logger.With({core::Attr("component", std::string("torrent"))}));
  feature->Start(ctx);
  handle.closer = [feature, unwatch] {
    if (unwatch) unwatch();
    return feature->Close();
  };
  return {};
}

}  // namespace dovrik::torrent
