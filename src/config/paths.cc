/*
 * Works out where the program keeps its files. ResolvePathsFrom turns environment variables and
 * the home folder into four base folders, either all below one root in portable mode or each at
 * its XDG place; the methods of Paths then only append fixed names. The default download folder is
 * found separately, from the desktop's user-dirs.dirs file. The functions that do the work take
 * the lookup and home as arguments, and thin wrappers pass in those of the process.
 */
#include "config/paths.h"

#include "core/json.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/file_path.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::config {

namespace {

using core::CleanFilePath;
using core::IsAbsFilePath;
using core::JoinFilePath;

constexpr const char* kHomeVariable = "DOVRIK_HOME";
constexpr const char* kProductDir = "dovrik";
constexpr int64_t kUserDirsLimit = 64 * 1024;

// A value of an XDG variable, taken only when absolute.
std::string AbsoluteVariable(const EnvLookup& lookup, const std::string& name) {
  // A relative value counts as unset, so the caller goes on to its fallback.
  std::string value(core::TrimSpace(lookup(name)));
  return IsAbsFilePath(value) ? value : std::string();
}

core::Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  // ERANGE means only that the buffer is too small, so it is doubled, 4096 to 8192 and so on, and
  // the call repeated. Any other error ends the search.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return core::Fail(platform::Errno("getwd", ""));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// The XDG_DOWNLOAD_DIR of a user-dirs.dirs file ("$HOME/..." or absolute, double-quoted, the last
// assignment winning as in the shell that the file is written for); empty when none is usable.
std::string ParseUserDirs(std::string_view text, const std::string& home) {
  std::string found;
  size_t pos = 0;
  // The bound includes text.size() so that pos may stand just past a final newline; that gives one
  // empty line, and pos = end + 1 then ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = core::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || core::TrimSpace(line.substr(0, eq)) != "XDG_DOWNLOAD_DIR") {
      continue;
    }
    std::string_view quoted = core::TrimSpace(line.substr(eq + 1));
    // The size check refuses a single quote mark, which would otherwise count as both the opening
    // and the closing one.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') continue;
    std::string value;
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      // A backslash gives way to the character after it, so \" yields a plain quote mark. One at
      // the very end has nothing to escape and is kept.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      value += inner[i];
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // Without a home, "$HOME/Dl" would turn into "/Dl", a folder at the root.
      if (home.empty()) continue;
      // The 5 is the length of "$HOME": with home /home/u, "$HOME/Dl" becomes "/home/u/Dl".
      value = home + value.substr(5);
    } else if (!IsAbsFilePath(value)) {
      continue;
    }
    // Cleaned before the comparison, so that "$HOME/" is recognized as the home folder too.
    value = CleanFilePath(value);
    // A folder set to the home folder itself means the user turned it off.
    if (!home.empty() && value == CleanFilePath(home)) continue;
    found = value;
  }
  return found;
}

}  // namespace

std::string Paths::SettingsFile() const { return JoinFilePath(config, "settings.json"); }
std::string Paths::TokenFile() const { return JoinFilePath(config, "api-token"); }
std::string Paths::CredentialsFile() const { return JoinFilePath(config, "credentials.json"); }
std::string Paths::DaemonFile() const { return JoinFilePath(data, "daemon.json"); }
std::string Paths::LockFile() const { return JoinFilePath(data, "daemon.lock"); }
std::string Paths::DatabaseFile() const { return JoinFilePath(data, "dovrik.db"); }
std::string Paths::TLSDir() const { return JoinFilePath(data, "tls"); }
std::string Paths::TrashDir() const { return JoinFilePath(data, "trash"); }
std::string Paths::PluginsDir() const { return JoinFilePath(data, "plugins"); }
std::string Paths::ToolsDir() const { return JoinFilePath(data, "tools"); }
std::string Paths::TorrentsDir() const { return JoinFilePath(data, "torrents"); }

// Stops at the first failure, so folders earlier in the list may already exist when an error is
// returned. An empty member is refused before anything is created for it.
core::Result<void> Paths::EnsureDirs() const {
  for (const std::string* dir : {&config, &data, &cache, &logs}) {
    if (dir->empty()) return core::Fail(core::Error::New("config: empty directory in Paths"));
    if (auto r = platform::MakeDirs(*dir, 0700); !r) {
      return core::Fail(core::Wrapf(r.error(), "config: create {}", *dir));
    }
  }
  return {};
}

// Gives the portable root, or an empty string when the variable is blank or the paths cannot be
// resolved. Going through ResolvePaths yields the root already expanded, absolute and cleaned.
std::string PortableHome() {
  if (core::TrimSpace(platform::Getenv(kHomeVariable)).empty()) return "";
  auto paths = ResolvePaths();
  // config is <root>/config in portable mode.
  if (!paths) return "";
  const std::string& config = paths->config;
  // Cuts the seven characters of "/config" off the end. For the root "/" the path is "/config" and
  // nothing remains, hence the special case below.
  std::string root = config.substr(0, config.size() - std::string_view("/config").size());
  return root.empty() ? "/" : root;
}

std::string ExpandTilde(const std::string& path, const std::string& home) {
  if (home.empty()) return path;
  if (path == "~") return home;
  if (path.starts_with("~/")) return JoinFilePath(home, path.substr(2));
  return path;
}

// An absolute variable wins, then the fallback below home. The result is empty when there is
// neither, and callers must check for that.
std::string UserBaseDir(const EnvLookup& lookup, const std::string& variable,
                        std::string_view fallback, const std::string& home) {
  std::string dir = AbsoluteVariable(lookup, variable);
  if (dir.empty() && !home.empty()) dir = JoinFilePath(home, fallback);
  return dir;
}

// The portable variable takes precedence over all XDG variables. Its value may start with a tilde
// or be relative; "pd" with the working directory /srv gives /srv/pd/config and so on, fixed at
// the time of the call.
core::Result<Paths> ResolvePathsFrom(const EnvLookup& lookup, const std::string& home) {
  std::string root(core::TrimSpace(lookup(kHomeVariable)));
  if (!root.empty()) {
    root = ExpandTilde(root, home);
    if (!IsAbsFilePath(root)) {
      auto cwd = WorkingDir();
      if (!cwd) return core::Fail(core::Wrapf(cwd.error(), "config: resolve {}", kHomeVariable));
      root = JoinFilePath(*cwd, root);
    }
    root = CleanFilePath(root);
    return Paths{
        .config = JoinFilePath(root, "config"),
        .data = JoinFilePath(root, "data"),
        .cache = JoinFilePath(root, "cache"),
        .logs = JoinFilePath(root, "data/logs"),
    };
  }

  struct Base {
    const char* variable;
    const char* fallback;  // below home
    std::string dir;
  } bases[] = {
      {"XDG_CONFIG_HOME", ".config", {}},
      {"XDG_DATA_HOME", ".local/share", {}},
      {"XDG_CACHE_HOME", ".cache", {}},
      {"XDG_STATE_HOME", ".local/state", {}},
  };
  // A missing home is an error only if some base needs it: with all four variables absolute, the
  // paths resolve without one.
  for (Base& base : bases) {
    base.dir = UserBaseDir(lookup, base.variable, base.fallback, home);
    if (base.dir.empty()) {
      return core::Fail(core::Error::New("config: cannot determine the user home directory"));
    }
  }
  // Logs go below the state folder here, by default ~/.local/state/dovrik/logs, whereas portable
  // mode puts them inside data.
  return Paths{
      .config = JoinFilePath(bases[0].dir, kProductDir),
      .data = JoinFilePath(bases[1].dir, kProductDir),
      .cache = JoinFilePath(bases[2].dir, kProductDir),
      .logs = JoinFilePath(JoinFilePath(bases[3].dir, kProductDir), "logs"),
  };
}

namespace {
std::string ProcessEnv(const std::string& name) { return platform::Getenv(name.c_str()); }
}  // namespace

core::Result<Paths> ResolvePaths() { return ResolvePathsFrom(ProcessEnv, platform::UserHomeDir()); }

std::string UserBaseDir(const std::string& variable, std::string_view fallback) {
  return UserBaseDir(ProcessEnv, variable, fallback, platform::UserHomeDir());
}

// Tries the user-dirs.dirs entry, then Downloads below home, then a folder in temp_dir, so it
// gives a name even without a home. A file that cannot be read or has no usable entry is no error,
// and the folder returned is not created here.
std::string DefaultDownloadDirFrom(const EnvLookup& lookup, const std::string& home,
                                   const std::string& temp_dir) {
  std::string config_home = AbsoluteVariable(lookup, "XDG_CONFIG_HOME");
  if (config_home.empty() && !home.empty()) config_home = JoinFilePath(home, ".config");
  if (!config_home.empty()) {
    auto text =
        platform::ReadFileLimited(JoinFilePath(config_home, "user-dirs.dirs"), kUserDirsLimit);
    if (text) {
      if (std::string dir = ParseUserDirs(*text, home); !dir.empty()) return dir;
    }
  }
  if (!home.empty()) return JoinFilePath(home, "Downloads");
  return JoinFilePath(temp_dir, "Dovrik Downloads");
}

std::string DefaultDownloadDir() {
  return DefaultDownloadDirFrom(ProcessEnv, platform::UserHomeDir(), platform::TempDir());
}

}  // namespace dovrik::config

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::config::Paths);
