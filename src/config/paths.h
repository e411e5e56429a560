// The per-user folders that hold every file Dovrik keeps for a user (configuration, data, cache,
// logs), the fixed names inside them, and the folder that receives downloads when the settings name
// none. The daemon and the command line resolve the folders once at start and hand the record to
// every service. Paths is a plain value; everything here is safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::config {

struct Paths {
  std::string config;  // settings, API token, stored credentials
  std::string data;    // lock, daemon information, database, certificates, trash, plugins, tools
  std::string cache;
  std::string logs;

  template <class V>
  void Fields(V& v) {
    v("config", config);
    v("data", data);
    v("cache", cache);
    v("logs", logs);
  }

  // Fixed names: the folder joined with the name; nothing is created and nothing can fail. Empty
  // members give the bare names.
  std::string SettingsFile() const;     // config/settings.json
  std::string TokenFile() const;        // config/api-token
  std::string CredentialsFile() const;  // config/credentials.json
  std::string DaemonFile() const;       // data/daemon.json
  std::string LockFile() const;         // data/daemon.lock
  std::string DatabaseFile() const;     // data/dovrik.db
  std::string TLSDir() const;           // data/tls
  std::string TrashDir() const;         // data/trash
  std::string PluginsDir() const;       // data/plugins
  std::string ToolsDir() const;         // data/tools
  std::string TorrentsDir() const;      // data/torrents

  // Creates config, data, cache and logs in that order, with missing parents, bits 0700. Errors:
  // "config: empty directory in Paths", "config: create <dir>: ..."; folders made before stay.
  [[nodiscard]] core::Result<void> EnsureDirs() const;
};

// An environment lookup: the variable's value, empty when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

// The folders for the current user, from the process environment and the user's home folder.
// Creates nothing. Errors as ResolvePathsFrom.
[[nodiscard]] core::Result<Paths> ResolvePaths();

// The one folder of portable mode (DOVRIK_HOME as ResolvePathsFrom reads it, absolute and cleaned),
// for the command lines Dovrik writes for itself; empty when DOVRIK_HOME is not set or cannot be
// resolved.
std::string PortableHome();

// The rule itself. DOVRIK_HOME (trimmed, "~" expanded, made absolute against the working folder and
// cleaned) puts config, data, cache and data/logs under one root. Otherwise the XDG base folders,
// each taken only when absolute: XDG_CONFIG_HOME (else ~/.config), XDG_DATA_HOME (~/.local/share),
// XDG_CACHE_HOME (~/.cache) and XDG_STATE_HOME (~/.local/state), each with a "dovrik" folder, logs in
// <state>/dovrik/logs. Errors: "config: resolve DOVRIK_HOME: ...", "config: cannot determine the user
// home directory" (a base folder is missing and home is empty).
[[nodiscard]] core::Result<Paths> ResolvePathsFrom(const EnvLookup& lookup, const std::string& home);

// The user's own XDG base folder named by variable ("XDG_DATA_HOME", "XDG_CONFIG_HOME"): its value
// (trimmed) when absolute, else home joined with fallback (".local/share"); empty when home is
// empty too. DOVRIK_HOME plays no part: the desktop's registrations belong to the user's session.
std::string UserBaseDir(const EnvLookup& lookup, const std::string& variable,
                        std::string_view fallback, const std::string& home);
// The same from the process environment and the user's home folder.
std::string UserBaseDir(const std::string& variable, std::string_view fallback);

// "~" alone becomes home, "~/rest" home/rest; anything else, and anything when home is empty, stays.
std::string ExpandTilde(const std::string& path, const std::string& home);

// The folder for downloads when the settings name none; never fails, never empty, creates nothing:
// XDG_DOWNLOAD_DIR of the user's user-dirs.dirs, else ~/Downloads, else "<temp>/Dovrik Downloads".
std::string DefaultDownloadDir();

// The rule of DefaultDownloadDir from its inputs (home may be empty).
std::string DefaultDownloadDirFrom(const EnvLookup& lookup, const std::string& home,
                                   const std::string& temp_dir);

}  // namespace dovrik::config

DOVRIK_JSON_CODEC(dovrik::config::Paths);
