// Handing a local file or folder to the desktop: Open starts its default application, Reveal
// shows it selected in a file manager window. The feature's registration provides both as the
// desktop's actions: the daemon hands them to the API server's local file routes, and automation
// takes Open for its "open" action.
//
// A path is checked before anything starts (ValidateOpenPath); then the launch commands of a plan
// are tried in order until one succeeds. Programs get the path as one argument, never through a
// shell, and are started detached: the call waits only for the 3-second start check, never for
// the application. Open and Reveal keep no state and are safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace dovrik::desktop {

// One way of handing the item over: a program with its arguments, or (show_items) the file
// manager's ShowItems over the session bus with args[0] as the item.
struct LaunchCmd {
  std::string name;
  std::vector<std::string> args;
  bool ignore_exit = false;  // a non-zero exit within the start check still counts as success
  bool show_items = false;
};

struct OpenTarget {
  std::string path;  // cleaned
  bool is_dir = false;
};

// Checks path in this order, each refusal a ValidationError on "path": "required", "contains
// control characters" (below U+0020, or U+007F), "contains a quote", "must be an absolute path"
// (not starting with '/'); then cleans it and looks it up (links followed): a missing one is
// ErrNotFound as "not found: <cleaned> does not exist"; other look-up failures as they are.
[[nodiscard]] core::Result<OpenTarget> ValidateOpenPath(const std::string& path);

// xdg-open, then gio open, each with the cleaned path; their exit status counts.
std::vector<LaunchCmd> OpenPlan(const OpenTarget& target);
// ShowItems of the item (a folder too is shown selected in its parent), then xdg-open of the
// parent folder.
std::vector<LaunchCmd> RevealPlan(const OpenTarget& target);

class Opener {
 public:
  using Launch = std::function<core::Result<void>(const LaunchCmd&)>;
  // launch: how one command is carried out; null: StartDetached of the program, or ShowItems on
  // the session bus.
  explicit Opener(Launch launch = nullptr);

  [[nodiscard]] core::Result<void> Open(const std::string& path) const;
  [[nodiscard]] core::Result<void> Reveal(const std::string& path) const;
  // Launches the commands in order; the first success ends it. Each failure is kept as "<name>:
  // <cause>"; when all fail, ErrFeatureNotAvailable as "feature not available: no program could
  // open the file (<failures, one a line>)".
  [[nodiscard]] core::Result<void> Try(const std::vector<LaunchCmd>& plan) const;

 private:
  Launch launch_;
};

// Opener{}.Open: the path's default application. Errors: ValidateOpenPath's; Try's.
[[nodiscard]] core::Result<void> Open(const std::string& path);
// Opener{}.Reveal: the item selected in the file manager, else its folder opened.
[[nodiscard]] core::Result<void> Reveal(const std::string& path);

}  // namespace dovrik::desktop
