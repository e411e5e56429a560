// The desktop integration service: reports and changes the program's registrations with the
// desktop (start at log-in, URL schemes, file types, the text-file entry) together with the
// browsers' native-messaging registrations, follows the general.startOnLogin setting, and serves
// GET and POST /api/v1/system/integration on the local listener.
//
// Thread-safety: every method may be called from any thread. mu_ serialises every change: an
// Apply, and a POST's read, merge and Apply as one step, so that two POSTs setting different
// members both take effect. Status runs without it and may see an Apply half done.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apiutil/http.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "desktop/internal/registrations.h"

namespace dovrik::desktop {

struct IntegrationOptions {
  // The current settings; null: WatchSettings returns at once.
  std::function<core::Settings()> settings;
  core::Logger logger;  // "component" = "osint" is added
  // The program's executable, made absolute; empty: the running one (left empty when it cannot be
  // had).
  std::string executable;
  // The desktop application's executable; empty when none has registered itself.
  std::string desktop_executable;
  // Browser name to whether the native-messaging host is registered with it; may be null.
  std::function<core::Result<std::map<std::string, bool>>(const core::Context&)> browsers;
  // The registrations; null: XdgRegistrations over the files of the user's XDG folders.
  std::shared_ptr<Backend> backend;
};

class Integration final : public apiutil::Module {
 public:
  explicit Integration(IntegrationOptions options);

  // The backend's state with the browsers' (a failure of theirs is logged and gives {}),
  // normalised. Errors: the backend's.
  [[nodiscard]] core::Result<core::IntegrationState> Status(const core::Context& ctx);
  // Makes the registrations match wanted, then reads them afresh. Errors: the backend's joined
  // per-key errors (the keys that did not fail are applied all the same).
  [[nodiscard]] core::Result<core::IntegrationState> Apply(const core::Context& ctx,
                                                           const core::IntegrationState& wanted);
  // Switches the log-in start alone; nothing when it already has that value.
  [[nodiscard]] core::Result<void> SetAutostart(const core::Context& ctx, bool enabled);
  // Follows general.startOnLogin through the snapshots of channel until ctx ends or the channel
  // closes. subscribed_value is the setting as read just before the channel was subscribed: it is
  // never applied, and a change made before this thread first runs still counts. A failure is
  // logged and the next change is followed still.
  void WatchSettings(const core::Context& ctx, core::Channel<core::Settings>& channel,
                     bool subscribed_value);

  void RegisterRoutes(apiutil::Router& router) override;

 private:
  // Apply with mu_ held.
  core::Result<core::IntegrationState> ApplyLocked(const core::Context& ctx,
                                                   const core::IntegrationState& wanted);
  void HandleGet(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePost(apiutil::ResponseWriter& w, apiutil::Request& r);

  // Set at construction.
  std::function<core::Settings()> settings_;
  core::Logger log_;
  std::function<core::Result<std::map<std::string, bool>>(const core::Context&)> browsers_;
  std::unique_ptr<FileStore> store_;  // owned for the default backend
  std::unique_ptr<ExecRunner> runner_;
  std::shared_ptr<Backend> backend_;

  std::mutex mu_;  // serialises the changes of the registrations
};

}  // namespace dovrik::desktop
