/*
 * Builds the updater from the daemon's dependencies, starts it and hands it over through the
 * feature handle. The handle is filled only at the end, so a failed construction leaves it
 * untouched.
 */
#include "updater/feature.h"

#include <fmt/format.h>

#include "core/events.h"
#include "core/manager.h"
#include "netx/factory.h"

namespace dovrik::updater {

core::Result<void> SetupFeatureWithKey(std::string_view key,
                                       const std::function<void(Options&)>& adjust,
                                       const core::Context& ctx, feature::Deps& deps,
                                       feature::FeatureHandle& handle) {
  Options options{
      .settings = deps.settings,
      .http = deps.net,
      .paths = deps.paths,
      .version = deps.version,
      .logger = deps.logger,
  };
  if (core::Manager* engine = deps.manager; engine != nullptr) {
    // The engine is held as a plain pointer and must outlive the updater's callbacks, while the
    // version is copied.
    options.on_available = [engine, current = deps.version](const CheckResult& r) {
      engine->Status().Events().Publish(core::Event{
          .type = std::string(core::kEventNotification),
          .notification = core::Notification{
              .id = "update-" + r.latest,
              .level = "info",
              .title = "Dovrik update available",
              .body = fmt::format("Dovrik {} is available (you have {}).", r.latest, current)}});
    };
  }
  // Comes after the defaults, so it can replace any of them, the callback included.
  if (adjust) adjust(options);
  auto updater = Updater::New(key, std::move(options));
  if (!updater) return core::Fail(updater.error());
  std::shared_ptr<Updater> u = std::move(*updater);
  u->Start(ctx);
  handle.module = u;
  // Shares ownership with the module, so the updater still exists when it is closed.
  handle.closer = [u]() -> core::Result<void> {
    u->Close();
    return {};
  };
  return {};
}

}  // namespace dovrik::updater
