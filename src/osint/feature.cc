#include "osint/feature.h"

#include <memory>
#include <thread>

#include "client/ui_opener.h"
#include "config/manager.h"
#include "nativehost/installer.h"
#include "osint/integration.h"

namespace dovrik::osint {

core::Error SetupFeature(const core::Context& ctx, feature::Deps& deps, feature::Hooks&,
                         feature::FeatureHandle& handle) {
  config::Manager* settings = deps.settings;
  IntegrationOptions options{
      .logger = deps.logger,
      .desktop_executable = client::DesktopExecutable(deps.paths).value_or(""),
      .browsers = [](const core::Context&) -> core::Result<std::map<std::string, bool>> {
        auto status = nativehost::Status({});
        if (!status) return core::Fail(status.error());
        std::map<std::string, bool> installed;
        for (const nativehost::BrowserStatus& b : *status) installed[b.browser] = b.installed;
        return installed;
      },
  };
  if (settings != nullptr) options.settings = [settings] { return settings->Get(); };
  auto integration = std::make_shared<Integration>(std::move(options));
  handle.module = integration;
  if (settings == nullptr) return {};

  auto subscription = settings->Subscribe();
  auto [watch_ctx, cancel] = core::WithCancel(ctx);
  auto watcher = std::make_shared<std::jthread>(
      [integration, channel = subscription.channel, watch_ctx = watch_ctx] {
        integration->WatchSettings(watch_ctx, *channel);
      });
  handle.closer = [cancel = cancel, unsubscribe = subscription.cancel,
                   watcher]() -> core::Result<void> {
    cancel();
    unsubscribe();
    if (watcher->joinable()) watcher->join();
    return {};
  };
  return {};
}

}  // namespace dovrik::osint
