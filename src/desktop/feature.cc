/*
 * Wires the desktop parts into the daemon. SetupFeature builds the integration and the notifier
 * from what deps offers, runs them under one cancellable context and leaves the steps that stop
 * them in handle.closer. The settings and the engine manager may each be null; the options that
 * draw on them are then left unset, and without settings no follower thread is started.
 */
#include "desktop/feature.h"

#include <memory>
#include <thread>

#include "client/ui_opener.h"
#include "config/manager.h"
#include "desktop/internal/integration.h"
#include "desktop/internal/notifier.h"
#include "desktop/open.h"
#include "desktop/power.h"
#include "nativehost/installer.h"

namespace dovrik::desktop {

void ProvideActions(feature::Deps& deps) {
  deps.open_path = Open;
  deps.reveal_path = Reveal;
  deps.power = Power;
}

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps, feature::Hooks&,
                                feature::FeatureHandle& handle) {
  config::Manager* settings = deps.settings;
  IntegrationOptions options{
      .logger = deps.logger,
      .desktop_executable = client::DesktopExecutable(deps.paths).value_or(""),
      .browsers = [](const core::Context&) -> core::Result<std::map<std::string, bool>> {
        auto status = nativehost::Status({});
        // An error fails the whole query, so a caller never takes a partial map for the full one.
        if (!status) return core::Fail(status.error());
        std::map<std::string, bool> installed;
        for (const nativehost::BrowserStatus& b : *status) installed[b.browser] = b.installed;
        return installed;
      },
  };
  // The lambda holds a bare pointer, so the settings manager has to outlive the integration.
  if (settings != nullptr) options.settings = [settings] { return settings->Get(); };
  auto integration = std::make_shared<Integration>(std::move(options));
  handle.module = integration;

  NotifierOptions notifier_options{.paths = deps.paths, .logger = deps.logger};
  // This too is an address and not a copy: the events must stay in place until the notifier is
  // closed.
  if (deps.manager != nullptr) notifier_options.events = &deps.manager->Status().Events();
  if (settings != nullptr) notifier_options.settings = [settings] { return settings->Current(); };
  auto notifier = std::make_shared<Notifier>(std::move(notifier_options));

  auto [run_ctx, cancel] = core::WithCancel(ctx);
  config::Subscription subscription;
  std::shared_ptr<std::jthread> watcher;
  if (settings != nullptr) {
    const bool start_on_login = settings->Current()->general.start_on_login;
    subscription = settings->Follow(config::Hook::kDesktop);
    // The thread holds its own reference to the integration and starts from the value read above.
    // A jthread cannot be copied, but the shared_ptr around it can, so the closer can capture it.
    watcher = std::make_shared<std::jthread>(
        [integration, channel = subscription.channel, watch_ctx = run_ctx, start_on_login] {
          integration->WatchSettings(watch_ctx, *channel, start_on_login);
        });
  }
  notifier->Start(run_ctx);
  handle.closer = [cancel = cancel, unsubscribe = subscription.cancel, watcher,
                   notifier]() -> core::Result<void> {
    // Cancelling has to come before join(), which would otherwise wait for a follower that nobody
    // told to stop.
    cancel();
    // Both this and watcher are empty when there were no settings to follow.
    if (unsubscribe) unsubscribe();
    if (watcher && watcher->joinable()) watcher->join();
    return notifier->Close();
  };
  return {};
}

}  // namespace dovrik::desktop
