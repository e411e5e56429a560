/*
 * Resolves a tool name to an absolute executable path: the name is trimmed and checked, then tried
 * in each of dirs_, and handed to look_path_ or the PATH search only when none of them has it. The
 * failure of that last search becomes the cause of the kToolMissing error.
 */
#include "platform/tool_locator.h"

#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/process.h"

namespace dovrik::platform {

ToolLocator::ToolLocator(std::vector<std::string> dirs, LookPathFunc look_path)
    : dirs_(std::move(dirs)), look_path_(std::move(look_path)) {}

core::Result<std::string> ToolLocator::Path(std::string_view name) {
  std::string_view tool = core::TrimUnicodeSpace(name);
  // The explicit length 3 keeps the NUL in the set. With separators refused, file is a single
  // component, so dir / file cannot leave dir.
  if (tool.empty() || tool == "." || tool == ".." ||
      tool.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return core::Fail(core::NewError(core::ErrorKind::kToolMissing, "", "invalid tool name"));
  }
  std::string file(tool);
  for (const std::string& dir : dirs_) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::path candidate =
        std::filesystem::absolute(std::filesystem::path(dir) / file, ec);
    if (!ec && platform::IsExecutableFile(candidate.string())) return candidate.string();
  }
  core::Result<std::string> found =
      look_path_ ? look_path_(file) : platform::LookPath(file, platform::Getenv("PATH"));
  core::Error cause;
  if (found) {
    std::error_code ec;
    // An injected search may return a relative path; it is resolved against the current folder.
    std::filesystem::path absolute = std::filesystem::absolute(*found, ec);
    if (!ec) return absolute.string();
    cause = core::Errorf("make {} absolute: {}", *found, ec.message());
  } else {
    cause = found.error();
  }
  return core::Fail(
      core::NewError(core::ErrorKind::kToolMissing, "",
                     fmt::format("{} was not found (install it or add it to PATH)", tool), cause));
}

}  // namespace dovrik::platform
