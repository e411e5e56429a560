/*
 * Registers the native messaging host with browsers by writing, removing and inspecting one JSON
 * manifest per browser in the user's own folders. Install, Uninstall and Status share the same
 * path: Targets resolves the base folders, turns the browser table into concrete locations and
 * picks those the call is about. Bad options fail the whole call before any manifest is touched,
 * while a problem with one browser is recorded in its own result and the rest go on.
 */
#include "nativehost/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/paths.h"
#include "core/json.h"
#include "core/json_string.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::nativehost {

namespace fs = std::filesystem;

namespace {

// A larger file is reported as an error and not parsed.
constexpr int64_t kMaxManifestBytes = 65536;

// Picks the folder in Dirs that a row's relative paths start from.
enum class Base { kConfig, kHome };

struct BrowserRow {
  const char* name;
  // Decides which list the manifest carries: allowed_extensions when set, allowed_origins
  // otherwise.
  bool firefox;
  Base base;
  const char* profile;       // detection: the browser's own folder under base
  const char* manifest_dir;  // where the browser looks for host manifests, under base
};

// In the order of every result list.
constexpr BrowserRow kBrowsers[] = {
    {"chrome", false, Base::kConfig, "google-chrome", "google-chrome/NativeMessagingHosts"},
    {"chromium", false, Base::kConfig, "chromium", "chromium/NativeMessagingHosts"},
    {"edge", false, Base::kConfig, "microsoft-edge", "microsoft-edge/NativeMessagingHosts"},
    {"brave", false, Base::kConfig, "BraveSoftware/Brave-Browser",
     "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
    {"vivaldi", false, Base::kConfig, "vivaldi", "vivaldi/NativeMessagingHosts"},
    {"opera", false, Base::kConfig, "opera", "opera/NativeMessagingHosts"},
    {"firefox", true, Base::kHome, ".mozilla/firefox", ".mozilla/native-messaging-hosts"},
};

// One table row resolved to full paths. row points into the constant table, so copies stay valid.
struct Location {
  const BrowserRow* row;
  std::string profile;
  std::string manifest;
};

struct Target {
  Location loc;
};

// What a manifest file says, unjudged: members that are absent stay empty, and Status decides
// whether the values are right.
struct Manifest {
  std::string name;
  std::string path;
  std::string type;
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_extensions;
};

// Follows links; any failure of stat counts as no.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file, links followed.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A browser is there when its profile folder holds more than the native-messaging folder, which an
// install of ours creates even for a browser that was never run.
bool Detected(const Location& loc) {
  if (!IsDir(loc.profile)) return false;
  std::error_code ec;
  // For Chrome this is "NativeMessagingHosts", which lies inside the profile folder. Firefox keeps
  // its manifests beside the profile folder, so there any entry is enough.
  const std::string own = fs::path(loc.manifest).parent_path().filename().string();
  // The error_code forms do not throw: a folder that cannot be listed ends the loop and counts as
  // not detected.
  for (fs::directory_iterator it(loc.profile, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != own) return true;
  }
  return false;
}

// Chromium writes ids as 32 lower-case letters from a to p. The id is pasted into an origin as it
// is, so no other character may pass.
bool ValidExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

struct Dirs {
  std::string home;
  std::string config;  // XDG configuration folder
};

// An explicit home moves both folders and ignores XDG_CONFIG_HOME: "/tmp/h" gives
// "/tmp/h/.config". Otherwise the environment decides, and a missing home folder is an error.
core::Result<Dirs> CurrentDirs(const std::string& home_option) {
  Dirs d;
  if (!home_option.empty()) {
    d.home = home_option;
    d.config = home_option + "/.config";
    return d;
  }
  d.home = platform::UserHomeDir();
  if (d.home.empty()) {
    return core::Fail(core::Wrap(core::Error::New("cannot tell the user's home folder"),
                                 "nativehost: home directory"));
  }
  d.config =
      config::UserBaseDir([](const std::string& name) { return platform::Getenv(name.c_str()); },
                          "XDG_CONFIG_HOME", ".config", d.home);
  return d;
}

// With configuration folder /home/u/.config, the chrome row gives the profile
// /home/u/.config/google-chrome and a manifest in its NativeMessagingHosts folder. Paths are
// tidied as text only; the disk is not consulted.
Location Locate(const BrowserRow& row, const Dirs& dirs) {
  const std::string& base = row.base == Base::kHome ? dirs.home : dirs.config;
  return Location{
      .row = &row,
      .profile = (fs::path(base) / row.profile).lexically_normal().string(),
      .manifest = (fs::path(base) / row.manifest_dir / (std::string(kHostName) + ".json"))
                      .lexically_normal()
                      .string()};
}

enum class Op { kInstall, kUninstall, kStatus };

// Named browsers come back in the order given. Without names, an install takes the detected
// browsers, or all when none is detected; the other operations take all, so an uninstall also
// reaches browsers that are no longer detected.
core::Result<std::vector<Location>> Targets(Op op, const InstallOptions& options) {
  if (!options.scope.empty() && options.scope != "user") {
    return core::Fail(core::Errorf("nativehost: unsupported scope {} (only {})",
                                   core::Quote(options.scope), core::Quote("user")));
  }
  auto dirs = CurrentDirs(options.home);
  if (!dirs) return core::Fail(dirs.error());
  std::vector<Location> all;
  for (const BrowserRow& row : kBrowsers) all.push_back(Locate(row, *dirs));

  std::vector<Location> out;
  if (!options.browsers.empty()) {
    std::set<std::string> seen;
    for (const std::string& raw : options.browsers) {
      std::string name = core::AsciiLower(core::TrimSpace(raw));
      // Names are trimmed and lower-cased first, so " Chrome" and "chrome" count once.
      if (!seen.insert(name).second) continue;
      bool found = false;
      for (const Location& loc : all) {
        if (name == loc.row->name) {
          out.push_back(loc);
          found = true;
        }
      }
      if (!found) {
        // One unknown name refuses the whole request, even if the others are known.
        return core::Fail(core::Errorf("nativehost: unknown browser {} (supported: {})",
                                       core::Quote(name), SupportedBrowserList()));
      }
    }
    return out;
  }
  if (op == Op::kInstall) {
    for (const Location& loc : all) {
      if (Detected(loc)) out.push_back(loc);
    }
    if (!out.empty()) return out;
  }
  return all;
}

// Reads and type-checks a manifest without judging its values. Problems with the content name the
// path.
core::Result<Manifest> ReadManifest(const std::string& path) {
  auto text = platform::ReadFileLimited(path, kMaxManifestBytes);
  if (!text) {
    if (core::Is(text.error(), platform::ErrFileTooLarge)) {
      return core::Fail(core::Errorf("manifest {} is too large", path));
    }
    // Passed on unwrapped, so that Status can recognise a file that does not exist.
    return core::Fail(text.error());
  }
  auto fail = [&](const core::Error& cause) {
    return core::Fail(core::Wrapf(cause, "invalid manifest {}", path));
  };
  auto doc = core::ParseJson(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(core::Error::New("not a JSON object"));
  Manifest m;
  // Missing and null both leave out empty; only a value of another type is an error.
  auto text_member = [&](const char* key, std::string& out) -> core::Result<void> {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return {};
    if (!it->is_string()) return core::Fail(core::Errorf("{}: not a string", key));
    out = it->get<std::string>();
    return {};
  };
  auto list_member = [&](const char* key, std::vector<std::string>& out) -> core::Result<void> {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return {};
    if (!it->is_array()) return core::Fail(core::Errorf("{}: not a list", key));
    for (const auto& v : *it) {
      if (!v.is_string()) return core::Fail(core::Errorf("{}: not a list of strings", key));
      out.push_back(v.get<std::string>());
    }
    return {};
  };
  // All five reads run, in this order, before the loop starts; the first failure among them is the
  // one reported.
  for (const core::Result<void>& read :
       {text_member("name", m.name), text_member("path", m.path), text_member("type", m.type),
        list_member("allowed_origins", m.allowed_origins),
        list_member("allowed_extensions", m.allowed_extensions)}) {
    if (!read) return fail(read.error());
  }
  return m;
}

// chromium_ids matters only for Chromium browsers, which list origins: each id gets the
// chrome-extension scheme in front and a slash behind. Firefox lists the bare extension id.
core::Json BuildManifest(bool firefox, const std::string& host_path,
                         const std::vector<std::string>& chromium_ids) {
  core::Json m = core::Json::object();
  m["name"] = kHostName;
  m["description"] = kManifestDescription;
  m["path"] = host_path;
  m["type"] = "stdio";
  if (firefox) {
    m["allowed_extensions"] = core::Json::array({kFirefoxExtensionID});
  } else {
    core::Json origins = core::Json::array();
    for (const std::string& id : chromium_ids) origins.push_back("chrome-extension://" + id + "/");
    m["allowed_origins"] = std::move(origins);
  }
  return m;
}

// results and errors run in parallel, one entry per browser, and must have the same length. Each
// failure is prefixed with its browser's name.
core::Error JoinedFailuresError(const std::vector<InstallResult>& results,
                                const std::vector<core::Error>& errors) {
  std::vector<core::Error> joined;
  for (size_t i = 0; i < results.size(); ++i) {
    if (errors[i]) joined.push_back(core::Wrap(errors[i], results[i].browser));
  }
  return core::Join(std::move(joined));
}

}  // namespace

std::vector<std::string> SupportedBrowsers() {
  std::vector<std::string> names;
  for (const BrowserRow& row : kBrowsers) names.emplace_back(row.name);
  return names;
}

std::string SupportedBrowserList() {
  return fmt::format("{}", fmt::join(SupportedBrowsers(), ", "));
}

std::string ManifestText(const core::Json& manifest) {
  return core::HTMLSafeJson(core::DumpJson(manifest, 2)) + '\n';
}

// Expects the host beside the running program: /usr/bin/dovrik gives /usr/bin/dovrik-native-host.
// Whether that file exists is not checked.
core::Result<std::string> DefaultHostPath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return core::Fail(core::Wrap(exe.error(), "nativehost"));
  return (fs::path(*exe).parent_path() / "dovrik-native-host").string();
}

// Returns a failure only for bad options or an unknown host path. Failed writes end up in the
// outcome, per browser and joined, so callers have to look at out.error as well.
core::Result<InstallOutcome> Install(const InstallOptions& options) {
  auto targets = Targets(Op::kInstall, options);
  if (!targets) return core::Fail(targets.error());
  std::string host = options.host_path;
  if (host.empty()) {
    auto def = DefaultHostPath();
    if (!def) return core::Fail(def.error());
    host = *def;
  }
  // host cannot be empty by now, so front() is valid. A zero byte is refused because system calls
  // would cut the path there.
  if (host.front() != '/' || host.find('\0') != std::string::npos) {
    return core::Fail(
        core::Errorf("nativehost: the host path must be absolute: {}", core::Quote(host)));
  }
  // Turns "/opt/a/../b/host" into "/opt/b/host" before it is written.
  host = fs::path(host).lexically_normal().string();

  // The built-in id always comes first; giving it again, or giving another id twice, adds nothing.
  std::vector<std::string> ids{kBuiltinExtensionID};
  for (const std::string& raw : options.extension_ids) {
    std::string id(core::TrimSpace(raw));
    if (!ValidExtensionID(id)) {
      return core::Fail(core::Errorf(
          "nativehost: invalid Chromium extension id {} (32 letters a-p)", core::Quote(id)));
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }

  InstallOutcome out;
  std::vector<core::Error> errors;
  for (const Location& loc : *targets) {
    InstallResult r{.browser = loc.row->name, .manifest_path = loc.manifest};
    const std::string text = ManifestText(BuildManifest(loc.row->firefox, host, ids));
    core::Error err;
    if (auto w = platform::WriteFileAtomic(loc.manifest, text, 0644); !w) err = w.error();
    if (err) r.error = err.Message();
    out.results.push_back(std::move(r));
    // Pushed for successes too, as an empty error, to keep both lists aligned.
    errors.push_back(std::move(err));
  }
  out.error = JoinedFailuresError(out.results, errors);
  return out;
}

// Removes the manifests without reading them, so one that is damaged or names another host path
// goes too.
core::Result<InstallOutcome> Uninstall(const InstallOptions& options) {
  auto targets = Targets(Op::kUninstall, options);
  if (!targets) return core::Fail(targets.error());
  InstallOutcome out;
  std::vector<core::Error> errors;
  for (const Location& loc : *targets) {
    InstallResult r{.browser = loc.row->name, .manifest_path = loc.manifest};
    core::Error err;
    // The folder is the browser's own and stays, empty or not.
    if (::unlink(loc.manifest.c_str()) != 0 && errno != ENOENT) {
      err = platform::Errno("remove", loc.manifest);
    }
    if (err) r.error = err.Message();
    out.results.push_back(std::move(r));
    errors.push_back(std::move(err));
  }
  out.error = JoinedFailuresError(out.results, errors);
  return out;
}

// Only a failure to pick targets fails the call; a bad manifest shows up as the error of its own
// row.
core::Result<std::vector<BrowserStatus>> Status(const InstallOptions& options) {
  auto targets = Targets(Op::kStatus, options);
  if (!targets) return core::Fail(targets.error());
  std::vector<BrowserStatus> out;
  for (const Location& loc : *targets) {
    BrowserStatus st{
        .browser = loc.row->name, .detected = Detected(loc), .manifest_path = loc.manifest};
    auto m = ReadManifest(loc.manifest);
    if (!m) {
      // No manifest is the normal state of a browser without the host, so the row stays
      // uninstalled with no error.
      if (!platform::IsNotExist(m.error())) st.error = m.error().Message();
      out.push_back(std::move(st));
      continue;
    }
    st.host_path = m->path;
    // Reported on its own; installed below does not depend on it.
    st.host_exists = !m->path.empty() && IsFile(m->path);
    if (loc.row->firefox) {
      st.allowed_ids = m->allowed_extensions;
    } else {
      for (std::string id : m->allowed_origins) {
        if (id.starts_with("chrome-extension://")) id.erase(0, 19);
        if (id.ends_with('/')) id.pop_back();
        st.allowed_ids.push_back(std::move(id));
      }
    }
    // The first problem found is the one shown, and installed is set only when name, type and the
    // list of ids all pass.
    if (m->name != kHostName) {
      st.error = fmt::format("the manifest names {} instead of {}", core::Quote(m->name),
                             core::Quote(kHostName));
    } else if (m->type != "stdio") {
      st.error = fmt::format("unsupported manifest type {}", core::Quote(m->type));
    } else if (st.allowed_ids.empty()) {
      st.error = "the manifest allows no extension";
    } else {
      st.installed = true;
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace dovrik::nativehost
