#include "security/internal/paths.h"

#include <unistd.h>

#include <climits>

#include "core/errors.h"
#include "core/file_path.h"
#include "security/internal/chars.h"
#include "security/safe_path.h"

namespace dovrik::security::internal {

namespace {

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

core::Result<void> CheckElement(std::string_view name) {
  if (name.find(':') != std::string_view::npos) {
    return core::Fail(PathRefusalError("':' is not allowed in names (alternate data streams)"));
  }
  if (name.find_first_of(kWindowsReserved) != std::string_view::npos) {
    return core::Fail(PathRefusalError("name contains characters reserved on Windows"));
  }
  if (IsWindowsReserved(name)) return core::Fail(PathRefusalError("reserved device name"));
  if (name.back() == '.' || name.back() == ' ') {
    return core::Fail(
        PathRefusalError("names ending with a dot or a space are not allowed on Windows"));
  }
  return {};
}

}  // namespace

core::Error PathRefusalError(std::string_view message) {
  return core::Error(core::NewError(core::ErrorKind::kUnsafePath, "path", std::string(message)));
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return core::CleanFilePath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return core::CleanFilePath(std::string(buf) + "/" + std::string(path));
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

core::Result<std::vector<std::string>> RelativeElements(std::string_view rel) {
  // A Windows absolute form ("C:\x", "C:/x") is absolute wherever the name came from.
  bool drive_absolute = rel.size() >= 3 && IsDriveLetter(rel[0]) && rel[1] == ':' &&
                        (rel[2] == '/' || rel[2] == '\\');
  if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\' || drive_absolute)) {
    return core::Fail(PathRefusalError("absolute paths are not allowed"));
  }
  if (rel.size() >= 2 && rel[1] == ':') {
    return core::Fail(PathRefusalError("volume names are not allowed"));
  }
  std::vector<std::string> elements;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (elements.empty()) return core::Fail(PathRefusalError("path escapes its root directory"));
      elements.pop_back();
      continue;
    }
    if (auto r = CheckElement(part); !r) return core::Fail(r.error());
    elements.emplace_back(part);
  }
  return elements;
}

}  // namespace dovrik::security::internal
