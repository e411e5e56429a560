#include "cli/program_paths.h"

#include <filesystem>
#include <system_error>

namespace dovrik::cli {

core::Result<config::Paths> ResolvePaths() {
  auto paths = config::ResolvePaths();
  if (!paths) return core::Fail(core::Wrap(paths.error(), "cannot resolve the Dovrik directories"));
  return paths;
}

std::function<core::Result<std::string>()> SelfExecutable = []() -> core::Result<std::string> {
  std::error_code ec;
  std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(core::Errorf("locate the running executable: {}", ec.message()));
  std::filesystem::path resolved = std::filesystem::canonical(link, ec);
  return ec ? link.string() : resolved.string();
};

}  // namespace dovrik::cli
