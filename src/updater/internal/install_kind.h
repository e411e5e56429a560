// How this copy of the program was installed, and which asset of a verified feed fits it. The kind
// decides whether the updater replaces the files itself ("standalone"), hands an installer to the
// desktop application ("desktop") or leaves the update to the package manager ("package"). Reads
// the file system only and keeps no state; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater/internal/feed.h"

namespace dovrik::updater {

inline constexpr std::string_view kStandalone = "standalone";
inline constexpr std::string_view kDesktop = "desktop";
inline constexpr std::string_view kPackage = "package";

// The install kind of the executable at path, for the operating system goos. The first rule that
// matches decides:
// 1. the executable's folder or its parent is named "resources" (any case) and holds an entry
//    app.asar (of any kind) or a folder app: "desktop";
// 2. the path lies in a package manager's tree: on "windows" the lower-cased path (backslashes as
//    slashes) contains /scoop/apps/, /microsoft/winget/packages/ or /chocolatey/lib/; elsewhere it
//    begins with /usr/ (not /usr/local/), /bin/, /sbin/, /snap/, /nix/store/, /gnu/store/, /app/
//    (Flatpak) or /home/linuxbrew/, compared with its case kept: "package";
// 3. otherwise "standalone".
std::string DetectInstallKind(const std::string& path, std::string_view goos);

// The asset of assets for goos, goarch and the install kind, or none. "desktop" wants an
// "installer"; "standalone" an "archive", then a "binary"; other kinds want nothing. Per wanted
// kind, in feed order, the first asset of exactly that os and kind whose arch is goarch wins at
// once; otherwise the first whose arch is "universal".
std::optional<Asset> SelectAsset(std::span<const Asset> assets, std::string_view goos,
                                 std::string_view goarch, std::string_view install_kind);

// Whether path names a folder (links followed); any failure counts as no.
bool IsDir(const std::string& path);

}  // namespace dovrik::updater
