/*
 * Runs a program by handing its options to Child, which does the starting and waiting, and finds
 * programs by testing candidate paths with IsExecutableFile. RunProcess does no search, so a
 * caller with a bare name resolves it through LookPath first.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.h"

namespace dovrik::platform {

core::Result<ProcessExit> RunProcess(const core::Context& ctx, const ProcessOptions& options) {
  // An ended context starts nothing: the answer is the one a child killed at once would give.
  if (ctx.IsDone()) return ProcessExit{.signal = SIGKILL, .killed = true};
  auto child =
      Child::Start({.argv = options.argv,
                    .env = options.exact_env ? options.env : EnvironmentWith(options.env),
                    .dir = options.dir,
                    .input = options.input,
                    .out = options.out,
                    .err = options.err,
                    .wait_delay = options.wait_delay});
  if (!child) return core::Fail(child.error());
  return child->Wait(ctx);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The file type is checked as well because access also grants X_OK for a folder that may be
  // searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

core::Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    // A name with a slash skips the list and may be relative.
    std::string path(name);
    if (IsExecutableFile(path)) return path;
  } else if (!name.empty()) {
    size_t start = 0;
    // With <= an empty list gives one empty entry, which is skipped; after the last entry start is
    // size + 1 and the loop ends.
    while (start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      std::string_view dir = path_list.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string path = fmt::format("{}/{}", dir, name);
      if (IsExecutableFile(path)) return path;
    }
  }
  return core::Fail(core::Errorf("{}: executable file not found in PATH", name));
}

}  // namespace dovrik::platform
