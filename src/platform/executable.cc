#include "platform/executable.h"

#include <filesystem>

#include "core/errors.h"

namespace dovrik::platform {

core::Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(core::Errorf("locate the running executable: {}", ec.message()));
  std::filesystem::path resolved = std::filesystem::canonical(link, ec);
  return ec ? link.string() : resolved.string();
}

}  // namespace dovrik::platform
