/*
 * Classifies a program path by where it lies, then picks the feed asset that suits that class.
 * DetectInstallKind tries two private checks in turn, the folders on disk first and the text of
 * the path second, and its answer is what SelectAsset turns into a ranked list of asset kinds. An
 * empty choice covers both an install kind that wants nothing and a feed without a fit.
 */
#include "updater/internal/install_kind.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/text.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;

// A desktop application ships the program inside its resources folder, beside its own bundle.
bool InDesktopResources(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  // Two levels are enough for resources/dovrik and resources/bin/dovrik; an executable two folders
  // below resources does not match.
  for (const fs::path& candidate : {dir, dir.parent_path()}) {
    if (!core::EqualFoldAscii(candidate.filename().native(), "resources")) continue;
    struct stat st {};
    // lstat looks at the entry itself, so even a dangling app.asar link counts, while IsDir below
    // follows links.
    if (::lstat((candidate / "app.asar").c_str(), &st) == 0) return true;
    if (IsDir(candidate / "app")) return true;
  }
  return false;
}

bool PackageManaged(const std::string& path, std::string_view goos) {
  if (goos == "windows") {
    std::string lowered = core::AsciiLower(path);
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    for (std::string_view tree :
         {"/scoop/apps/", "/microsoft/winget/packages/", "/chocolatey/lib/"}) {
      if (lowered.find(tree) != std::string::npos) return true;
    }
    return false;
  }
  // Has to come before the loop, because /usr/local/bin/dovrik also begins with /usr/.
  if (path.starts_with("/usr/local/")) return false;
  constexpr std::array<std::string_view, 8> kTrees = {"/usr/",  "/bin/",           "/sbin/",
                                                      "/snap/", "/nix/store/",     "/gnu/store/",
                                                      "/app/",  "/home/linuxbrew/"};
  for (std::string_view tree : kTrees) {
    if (path.starts_with(tree)) return true;
  }
  return false;
}

}  // namespace

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DetectInstallKind(const std::string& path, std::string_view goos) {
  if (InDesktopResources(fs::path(path))) return std::string(kDesktop);
  if (PackageManaged(path, goos)) return std::string(kPackage);
  return std::string(kStandalone);
}

std::optional<Asset> SelectAsset(std::span<const Asset> assets, std::string_view goos,
                                 std::string_view goarch, std::string_view install_kind) {
  std::span<const std::string_view> wanted;
  static constexpr std::array<std::string_view, 1> kInstaller = {"installer"};
  static constexpr std::array<std::string_view, 2> kInPlace = {"archive", "binary"};
  if (install_kind == kDesktop) {
    wanted = kInstaller;
  } else if (install_kind == kStandalone) {
    wanted = kInPlace;
  } else {
    return std::nullopt;
  }
  // The universal fallback is settled within each kind, so a universal archive wins over a binary
  // for the exact processor.
  for (std::string_view kind : wanted) {
    const Asset* universal = nullptr;
    for (const Asset& a : assets) {
      if (a.os != goos || a.kind != kind) continue;
      if (a.arch == goarch) return a;
      if (a.arch == "universal" && universal == nullptr) universal = &a;
    }
    if (universal != nullptr) return *universal;
  }
  return std::nullopt;
}

}  // namespace dovrik::updater
