#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

extern char** environ;

namespace dovrik::platform {

namespace {

// The inherited environment with the given variables put in place of those of the same name.
std::vector<std::pair<std::string, std::string>> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string_view> names;
  for (const auto& [name, value] : overrides) names.insert(name);
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || names.contains(entry.substr(0, eq))) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

}  // namespace

core::Result<ProcessExit> RunProcess(const core::Context& ctx, const ProcessOptions& options) {
  // An ended context starts nothing: the answer is the one a child killed at once would give.
  if (ctx.IsDone()) return ProcessExit{.signal = SIGKILL, .killed = true};
  auto child =
      Child::Start({.argv = options.argv,
                    .env = options.exact_env ? options.env : MergedEnvironment(options.env),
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
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

core::Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
  } else if (!name.empty()) {
    size_t start = 0;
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
