// The desktop's registrations of the program for the user's session, on the freedesktop.org
// standards: start at log-in (an autostart entry), the magnet and dovrik URL schemes and the
// torrent and Metalink file types (a desktop entry of ours each, made the default in the user's
// mimeapps.list), and "Import links with Dovrik" among the programs offered for text files. Each
// runs the program's hidden handle command with the link or file.
//
// A default that another program held is saved in our entry (X-Dovrik-Previous-Default) and put
// back when the registration is removed; a default the user has chosen since is left alone. The
// user's choices that take precedence (the desktop-specific <desktop>-mimeapps.list files) are
// read, never written. Only the user's own XDG folders are used, never Dovrik's own home.
//
// Backend is the seam the Integration service calls. XdgRegistrations keeps no state (the files
// are the state) and takes no lock: the caller serialises Apply; a Status beside an Apply may see
// it half done.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/system_info.h"
#include "desktop/internal/desktop_files.h"
#include "desktop/internal/runner.h"

namespace dovrik::desktop {

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes the registrations match the change plan of current and wanted (WantChanges). A failing
  // key stops no other; the errors are joined (JoinErrors).
  [[nodiscard]] virtual core::Result<void> Apply(const core::Context& ctx,
                                                 const core::IntegrationState& current,
                                                 const core::IntegrationState& wanted) = 0;
  // What is registered and in effect, without browsers. Unreadable files count as absent.
  [[nodiscard]] virtual core::Result<core::IntegrationState> Status(const core::Context& ctx) = 0;
};

struct XdgOptions {
  FileStore* store = nullptr;      // required
  std::string executable;          // the program; empty when unknown
  std::string desktop_executable;  // the desktop application; empty when none registered
  // The folder of portable mode, given as --home on every command line of the program; empty:
  // none.
  std::string home;
  std::string data_home;           // the user's XDG_DATA_HOME (entries in its applications folder)
  std::string config_home;         // the user's XDG_CONFIG_HOME (mimeapps.list, autostart)
  std::string current_desktop;     // XDG_CURRENT_DESKTOP: ':'-separated desktop names
  // Runs update-desktop-database on the applications folder after a change; null: nothing.
  const Runner* runner = nullptr;
  core::Logger logger;
};

// The check of an executable path put into an entry's Exec. Errors: ErrFeatureNotAvailable as
// "feature not available: the Dovrik executable path is unknown" for an empty path;
// ValidationErrors on "executable": "must be an absolute path" (not starting with '/'), "contains
// a forbidden character" (a control character, DEL, '"', or '%', which GLib refuses in a
// program's path).
[[nodiscard]] core::Result<void> CheckExecutable(const std::string& path);

class XdgRegistrations final : public Backend {
 public:
  explicit XdgRegistrations(XdgOptions options);

  core::Result<void> Apply(const core::Context& ctx, const core::IntegrationState& current,
                           const core::IntegrationState& wanted) override;
  core::Result<core::IntegrationState> Status(const core::Context& ctx) override;

  struct Association;  // one scheme or file type

 private:
  // The Exec of our entries: "<quoted executable> [--home <quoted home>] handle -- <field>"; none
  // when the check of the executable or the home fails.
  std::optional<std::string> HandleExec(std::string_view field) const;
  // "<quoted executable>", then " --home <quoted home>" in portable mode; the check's error.
  core::Result<std::string> ProgramExec() const;
  core::Result<std::string> AutostartExec() const;
  std::string EntryPath(std::string_view file) const;
  std::string MimeAppsPath() const;
  std::string Read(const std::string& path) const;

  bool Registered(const Association& a, bool& overridden) const;
  core::Result<void> SetAutostart(bool on);
  core::Result<void> SetAssociation(const Association& a, bool on);
  core::Result<void> SetContextMenu(bool on);

  const XdgOptions o_;
};

}  // namespace dovrik::desktop
