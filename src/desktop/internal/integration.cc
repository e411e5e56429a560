/*
 * Puts the HTTP routes and the log-in setting in front of one registrations backend. A change
 * reads the current registrations, has the backend bring them to the wanted state, and reads them
 * again for the answer. A POST and the settings follower start from the full current state and
 * alter only what was asked. Since mu_ is not recursive, code that holds it goes through
 * ApplyLocked and Status, neither of which locks.
 */
#include "desktop/internal/integration.h"

#include <filesystem>

#include "apiutil/answer.h"
#include "apiutil/request.h"
#include "config/paths.h"
#include "core/json.h"
#include "desktop/internal/integration_state.h"
#include "platform/env.h"
#include "platform/executable.h"

namespace dovrik::desktop {

Integration::Integration(IntegrationOptions options)
    : settings_(std::move(options.settings)),
      log_(options.logger.With({core::Attr("component", "osint")})),
      browsers_(std::move(options.browsers)),
      backend_(std::move(options.backend)) {
  // With a backend given, both executable options go unused and store_ and runner_ stay null.
  if (backend_) return;
  std::string exe = std::move(options.executable);
  if (exe.empty()) {
    exe = platform::ExecutablePath().value_or("");
  } else {
    // A relative path is resolved against the working directory now, so a later change of
    // directory cannot alter its meaning. On an error it stays as given.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(exe, ec);
    if (!ec) exe = absolute.string();
  }
  // The backend's options carry raw pointers to these two, so the service owns them. Declared
  // ahead of backend_, they are destroyed after it.
  store_ = std::make_unique<SystemFileStore>();
  runner_ = std::make_unique<ExecRunner>();
  backend_ = std::make_shared<XdgRegistrations>(XdgOptions{
      .store = store_.get(),
      .executable = std::move(exe),
      .desktop_executable = std::move(options.desktop_executable),
      .home = config::PortableHome(),
      .data_home = config::UserBaseDir("XDG_DATA_HOME", ".local/share"),
      .config_home = config::UserBaseDir("XDG_CONFIG_HOME", ".config"),
      .data_dirs = platform::Getenv("XDG_DATA_DIRS"),
      .config_dirs = platform::Getenv("XDG_CONFIG_DIRS"),
      .current_desktop = platform::Getenv("XDG_CURRENT_DESKTOP"),
      .runner = runner_.get(),
      .logger = log_,
  });
}

core::Result<core::IntegrationState> Integration::Status(const core::Context& ctx) {
  auto state = backend_->Status(ctx);
  if (!state) return core::Fail(state.error());
  // Cleared first, so that a missing or failing browsers_ leaves an empty map and not the
  // backend's entries.
  state->browsers.clear();
  if (browsers_) {
    auto browsers = browsers_(ctx);
    if (browsers) {
      state->browsers = std::move(*browsers);
    } else {
      log_.Warn("cannot read the browser integration state", {core::Attr("err", browsers.error())});
    }
  }
  Normalize(*state);
  return state;
}

// Asks the backend directly for the current state, so the browsers are queried only for the
// answer. After a failed Apply there is no second read: keys that did change show up in the next
// Status.
core::Result<core::IntegrationState> Integration::ApplyLocked(
    const core::Context& ctx, const core::IntegrationState& wanted) {
  auto current = backend_->Status(ctx);
  if (!current) return core::Fail(current.error());
  if (auto r = backend_->Apply(ctx, *current, wanted); !r) {
    log_.Warn("applying the OS integration failed", {core::Attr("err", r.error())});
    return core::Fail(r.error());
  }
  log_.Info("OS integration updated", {core::Attr("autostart", wanted.autostart),
                                       core::Attr("magnet", wanted.protocols.magnet),
                                       core::Attr("dovrik", wanted.protocols.dovrik),
                                       core::Attr("torrent", wanted.file_types.torrent),
                                       core::Attr("metalink", wanted.file_types.metalink),
                                       core::Attr("contextMenu", wanted.context_menu)});
  return Status(ctx);
}

core::Result<core::IntegrationState> Integration::Apply(const core::Context& ctx,
                                                        const core::IntegrationState& wanted) {
  std::lock_guard lock(mu_);
  return ApplyLocked(ctx, wanted);
}

// Starts from the full state, so that the other keys are wanted at the values they already have.
core::Result<void> Integration::SetAutostart(const core::Context& ctx, bool enabled) {
  std::lock_guard lock(mu_);
  auto state = Status(ctx);
  if (!state) return core::Fail(state.error());
  if (state->autostart == enabled) return {};
  state->autostart = enabled;
  auto applied = ApplyLocked(ctx, *state);
  if (!applied) return core::Fail(applied.error());
  return {};
}

// Compares each snapshot with the one before it. With a subscribed value of false, the snapshots
// false, true, true, false lead to two calls: on, then off.
void Integration::WatchSettings(const core::Context& ctx, core::Channel<core::Settings>& channel,
                                bool subscribed_value) {
  if (!settings_) return;
  bool previous = subscribed_value;
  while (!ctx.IsDone()) {
    auto next = channel.Receive(ctx);
    if (!next) return;
    bool enabled = next->general.start_on_login;
    if (enabled != previous) {
      if (auto res = SetAutostart(ctx, enabled); !res) {
        log_.Warn("cannot apply general.startOnLogin",
                  {core::Attr("enabled", enabled), core::Attr("err", res.error())});
      }
    }
    // Moves on after a failure too: a snapshot repeating the value is no retry, only the next flip
    // calls again.
    previous = enabled;
  }
}

void Integration::HandleGet(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto state = Status(r.Context());
  if (!state) return apiutil::WriteError(w, state.error());
  apiutil::WriteJSON(w, 200, *state);
}

void Integration::HandlePost(apiutil::ResponseWriter& w, apiutil::Request& r) {
  const core::Context ctx = r.Context();
  // Held from the read to the end, so that a POST beside this one merges over what this one set.
  std::lock_guard lock(mu_);
  auto state = Status(ctx);
  if (!state) return apiutil::WriteError(w, state.error());
  // Decoding over the state just read is what makes this a merge: members the body leaves out keep
  // their values. A refused body has touched only this local copy.
  if (auto res = apiutil::DecodeJSONOnto(r, *state, /*disallow_unknown=*/true); !res) {
    return apiutil::WriteError(w, res.error());
  }
  // Apply would lock mu_ a second time on this thread.
  auto applied = ApplyLocked(ctx, *state);
  if (!applied) return apiutil::WriteError(w, applied.error());
  apiutil::WriteJSON(w, 200, *applied);
}

void Integration::RegisterRoutes(apiutil::Router& router) {
  // The handlers capture this, so the service must outlive the routes.
  router.HandleLocal("GET", "/api/v1/system/integration",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleGet(w, r); });
  router.HandleLocal("POST", "/api/v1/system/integration",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandlePost(w, r); });
}

}  // namespace dovrik::desktop
