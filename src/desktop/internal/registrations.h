// The desktop's registrations of the program for the user's session, on the freedesktop.org
// standards: start at log-in (an autostart entry), the magnet and dovrik URL schemes and the
// torrent and Metalink file types (a desktop entry of ours each, made the default in the user's
// mimeapps.list), and "Import links with Dovrik" among the programs offered for text files. Each
// runs the program's hidden handle command with the link or file.
//
// A default that another program held is saved in our entry (X-Dovrik-Previous-Default) and put
// back when the registration is removed; a default the user has chosen since is left alone. The
// user's choices that take precedence (the desktop-specific <desktop>-mimeapps.list files) are
// read, never written. Only the user's own XDG folders are written, never Dovrik's own home.
//
// The text-file entry is offered, never the default: an entry of the user's that lists a type
// wins over the system's entries for it, so switching it on writes the default that stood
// without it into the user's mimeapps.list (X-Dovrik-Pinned-Default in our entry), taken back
// when it is switched off. Switching a scheme or file type off likewise names the program that
// would be the default without Dovrik when the packaged entry of ours would otherwise stay it.
//
// Backend is the seam the Integration service calls. XdgRegistrations keeps no state (the files
// are the state) and takes no lock: the caller serialises Apply; a Status beside an Apply may see
// it half done.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string data_home;    // the user's XDG_DATA_HOME (entries in its applications folder)
  std::string config_home;  // the user's XDG_CONFIG_HOME (mimeapps.list, autostart)
  // XDG_DATA_DIRS and XDG_CONFIG_DIRS, ':'-separated; empty: the standard folders. Only read.
  std::string data_dirs;
  std::string config_dirs;
  std::string current_desktop;  // XDG_CURRENT_DESKTOP: ':'-separated desktop names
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

  // The lower-case names of the current desktop, in order.
  std::vector<std::string> Desktops() const;
  // The names of the lists of defaults, the current desktop's before the common one.
  std::vector<std::string> MimeAppsLists() const;
  // The applications folders, the user's first.
  std::vector<std::string> AppDirs() const;
  // Whether an entry of that desktop file id exists in one of AppDirs.
  bool Installed(std::string_view id) const;
  // The first entry of the user's own lists of defaults for mime (XDG_CONFIG_HOME), or none.
  std::optional<std::string> UserDefault(std::string_view mime) const;
  // The default the desktop gives mime when entries of id do not count, in the order of the
  // mime-apps lists: the lists of defaults of every config and data folder, then the entries
  // that list the type (each folder's mimeinfo.cache). Empty when no other entry handles it.
  std::string DefaultOtherThan(std::string_view mime, std::string_view id) const;

  bool Registered(const Association& a, bool& overridden) const;
  core::Result<void> SetAutostart(bool on);
  core::Result<void> SetAssociation(const Association& a, bool on);
  core::Result<void> SetContextMenu(bool on);

  const XdgOptions o_;
};

}  // namespace dovrik::desktop
