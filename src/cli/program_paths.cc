/*
 * Adds context to a failed lookup of the per-user folders and gives the replaceable
 * self_executable its default, the platform's own lookup.
 */
#include "cli/program_paths.h"

#include "platform/executable.h"

namespace dovrik::cli {

core::Result<config::Paths> ResolvePaths() {
  auto paths = config::ResolvePaths();
  if (!paths) return core::Fail(core::Wrap(paths.error(), "cannot resolve the Dovrik directories"));
  return paths;
}

std::function<core::Result<std::string>()> self_executable = platform::ExecutablePath;

}  // namespace dovrik::cli
