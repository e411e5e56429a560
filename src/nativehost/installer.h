// Registration of dovrik-native-host with the web browsers of the current user: a JSON manifest in
// each browser's per-user native-messaging folder, naming the host's executable and the browser
// extensions allowed to start it. On Linux a browser finds the host by the manifest's file name
// alone, so there are no registry keys here and registryKey is always empty.
//
// Used by `dovrik browser` and by the daemon's desktop integration. Everything is synchronous file
// work on the caller's thread; nothing is shared between calls.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::nativehost {

inline constexpr char kHostName[] = "com.dovrik.native";
inline constexpr char kManifestDescription[] = "Dovrik download manager integration";
// The program's own Chromium extension, always allowed.
inline constexpr char kBuiltinExtensionID[] = "nkkcebjjnfgenppinhkmfcbcknbmkhcj";
// The add-on id of the program's Firefox extension.
inline constexpr char kFirefoxExtensionID[] = "browser@dovrik.app";
// "chrome, chromium, edge, brave, vivaldi, opera, firefox"
std::string SupportedBrowserList();
// The browser names in table order.
std::vector<std::string> SupportedBrowsers();

struct InstallOptions {
  std::vector<std::string> browsers;       // empty: the default set of the operation
  std::string host_path;                   // install only; empty: DefaultHostPath()
  std::vector<std::string> extension_ids;  // more Chromium ids to allow (install only)
  std::string home;   // instead of the user's own home; then no environment variable is read
  std::string scope;  // empty or "user"
};

struct InstallResult {
  std::string browser;
  std::string manifest_path;
  std::string registry_key;
  std::string error;

  template <class V>
  void Fields(V& v) {
    v("browser", browser);
    v("manifestPath", manifest_path);
    v("registryKey", registry_key, core::kOmitEmpty);
    v("error", error, core::kOmitEmpty);
  }
};

struct BrowserStatus {
  std::string browser;
  bool detected = false;
  bool installed = false;
  std::string manifest_path;
  std::string registry_key;
  std::string host_path;
  bool host_exists = false;
  std::vector<std::string> allowed_ids;
  std::string error;

  template <class V>
  void Fields(V& v) {
    v("browser", browser);
    v("detected", detected);
    v("installed", installed);
    v("manifestPath", manifest_path);
    v("registryKey", registry_key, core::kOmitEmpty);
    v("hostPath", host_path, core::kOmitEmpty);
    v("hostExists", host_exists);
    v("allowedIds", allowed_ids, core::kOmitEmpty);
    v("error", error, core::kOmitEmpty);
  }
};

// Writes the manifests of the selected browsers (by default those whose profile folder exists, or
// all when none does). Stops before writing anything on bad options: "nativehost: unsupported
// scope ...", "nativehost: unknown browser ...", "nativehost: the host path must be absolute: ...",
// "nativehost: invalid Chromium extension id ... (32 letters a-p)", "nativehost: home directory:
// ...". Otherwise one result per browser and the join of their "<browser>: <cause>" failures.
struct InstallOutcome {
  std::vector<InstallResult> results;
  core::Error error;  // the per-browser failures joined; none when every browser succeeded
};
[[nodiscard]] core::Result<InstallOutcome> Install(const InstallOptions& options);
// Removes the manifests of the selected browsers (by default all). Errors as Install.
[[nodiscard]] core::Result<InstallOutcome> Uninstall(const InstallOptions& options);
// Inspects the registration of the selected browsers (by default all); a browser's own problem is
// in its error member.
[[nodiscard]] core::Result<std::vector<BrowserStatus>> Status(const InstallOptions& options);

// dovrik-native-host in the folder of the running executable (links resolved when possible).
[[nodiscard]] core::Result<std::string> DefaultHostPath();

// The manifest text a browser reads: two-space indentation, a final line feed, and <, >, &, U+2028
// and U+2029 escaped inside strings.
std::string ManifestText(const core::Json& manifest);

}  // namespace dovrik::nativehost
