// Showing the user interface at a given view: the desktop application when one is registered
// (desktop.json in the configuration folder), else the web interface of the daemon, opened in the
// default browser with a single-use launch code in its address, never the token.
//
// A view request is checked before anything is found, started or asked. Functions keep no state
// and run on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::client {

// The registered desktop executable; every error wraps ErrDesktopNotRegistered.
core::Result<std::string> DesktopExecutable(const config::Paths& paths);

// The view check alone: "" or "show" (no argument), "add" (optional absolute URL), "task" and
// "confirm" (a task id), or another lower-case view name without argument. Refusals are
// ValidationErrors.
core::Result<void> CheckUIView(std::string_view view, std::string_view argument);

// The arguments for the desktop application (always beginning with "--show") and the web
// interface address of a checked view request.
struct UITarget {
  std::string view;  // normalised: "" for the main window
  std::string argument;
  std::string name;  // the file name the add view proposes (the web interface only)
  std::vector<std::string> DesktopArgs() const;
  // "&view=...": appended after the launch code.
  std::string Fragment() const;
};
core::Result<UITarget> ParseUITarget(std::string_view view, std::string_view argument);

// "<origin>/#code=<code><fragment>" with a fresh launch code of the daemon and the origin of its
// web interface it names with the code; name: that of the add view.
core::Result<std::string> WebUIURL(const core::Context& ctx, Client& client, std::string_view view,
                                   std::string_view argument, std::string_view name = {});

struct UILauncher {
  // Opens an address in the default browser; empty: xdg-open.
  std::function<core::Result<void>(const core::Context&, const std::string& address)> open_url;
  // Starts the desktop executable and watches it for 3 s (platform::StartAndWatch); empty:
  // that.
  std::function<core::Result<void>(const core::Context&, const std::string& path,
                                   const std::vector<std::string>& args)>
      start;

  // Checks the request, then starts the desktop application; without one, or when it fails to
  // start, opens the web interface through client. client may be null: then only the desktop
  // application serves. name: the file name the add view proposes.
  core::Result<void> Open(const core::Context& ctx, Client* client, std::string_view view,
                          std::string_view argument, const config::Paths& paths,
                          std::string_view name = {}) const;
};

// UILauncher{}.Open.
core::Result<void> OpenUI(const core::Context& ctx, Client* client, std::string_view view,
                          std::string_view argument, const config::Paths& paths,
                          std::string_view name = {});

}  // namespace dovrik::client
