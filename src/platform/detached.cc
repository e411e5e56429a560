/*
 * Starts programs as detached Child processes and turns their exits and errors into the forms
 * callers report. StartAndWatch builds on StartDetached and then polls WaitFor in short slices
 * until the program, the watch or the context ends.
 */
#include "platform/detached.h"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/sys_error.h"

namespace dovrik::platform {

namespace {

// The child's error under the detached start's own operation name, keeping its errno.
core::Error RenamedError(const core::Error& err, const std::string& op) {
  // With an errno the error is rebuilt so that op replaces the child's operation name; without
  // one, op can only be put around it.
  int code = ErrnoOf(err);
  return code != 0 ? Errno(op, "", code) : core::Wrap(err, op);
}

}  // namespace

core::Result<std::optional<int>> DetachedProcess::WaitFor(core::Duration wait) {
  auto ended = child_.WaitExit(wait);
  if (!ended) {
    return core::Fail(RenamedError(ended.error(), fmt::format("wait {}", name_)));
  }
  if (!*ended) return std::optional<int>();
  const ProcessExit& exit = **ended;
  // Signal 9 gives 137; a plain exit code of 3 stays 3.
  return std::optional<int>(exit.signal != 0 ? 128 + exit.signal : exit.exit_code);
}

core::Result<DetachedProcess> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail(core::Error::New("start: no program"));
  const std::string& program = argv.front();
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
  std::string name = program.substr(program.rfind('/') + 1);
  auto child = Child::Start({.argv = argv, .env = EnvironmentWith({}), .detached = true});
  if (!child) {
    return core::Fail(RenamedError(child.error(), fmt::format("start {}", name)));
  }
  return DetachedProcess(*std::move(child), std::move(name));
}

core::Result<void> StartAndWatch(const core::Context& ctx, const std::vector<std::string>& argv,
                                 std::string_view name, bool ignore_exit, core::Duration watch) {
  // In slices, so that the caller's end is seen within one.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  auto process = StartDetached(argv);
  if (!process) return core::Fail(process.error());
  const auto until = std::chrono::steady_clock::now() + watch;
  while (!ctx.IsDone()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= core::Duration::zero()) break;
    // With 250 ms left the waits are 100, 100 and 50 ms.
    auto status = process->WaitFor(std::min<core::Duration>(left, kSlice));
    if (!status) return core::Fail(status.error());
    if (!status->has_value()) continue;
    if (**status == 0 || ignore_exit) return {};
    return core::Fail(
        core::Errorf("{} failed (exit status {})", name, **status >= 128 ? -1 : **status));
  }
  // Reached when the watch or the context ends first; dropping the handle leaves the detached
  // program running.
  return {};
}

}  // namespace dovrik::platform
