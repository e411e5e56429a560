/*
 * Finds the program's own path through /proc, unless one was set, and replaces the process image
 * through execv.
 */
#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errors.h"

namespace dovrik::platform {
namespace {

std::string& GivenPath() {
  // Built on first use, so it is ready even during static initialisation elsewhere.
  static std::string path;
  return path;
}

}  // namespace

core::Result<std::string> ExecutablePath() {
  if (const std::string& given = GivenPath(); !given.empty()) return given;
  std::error_code ec;
  std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(core::Errorf("locate the running executable: {}", ec.message()));
  std::filesystem::path resolved = std::filesystem::canonical(link, ec);
  // canonical needs an existing file; when the executable was deleted or moved, the link's text is
  // still returned.
  return ec ? link.string() : resolved.string();
}

void SetExecutablePath(std::string path) { GivenPath() = std::move(path); }

core::Result<void> ReplaceProcess(const std::string& path, char** argv) {
  ::execv(path.c_str(), argv);
  return core::Fail(core::Errorf("cannot run {}: {}", path, std::strerror(errno)));
}

}  // namespace dovrik::platform
