// Programs started to outlive their starter: the daemon started by a client, the desktop
// application, the desktop's file opener. A detached program runs in a session of its own with
// standard input, output and error on /dev/null, no other inherited descriptor, default signal
// handling and the environment and working folder of the caller.
//
// A detached platform::Child. The starter may watch the program for a while; a program still
// running when its handle goes is reaped later (by the next start), so none stays a zombie. A handle belongs to one thread at a
// time; starting is safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/child.h"

namespace dovrik::platform {

class DetachedProcess {
 public:
  DetachedProcess(DetachedProcess&& other) noexcept = default;
  DetachedProcess& operator=(DetachedProcess&&) = delete;

  pid_t Pid() const { return child_.Pid(); }
  // Waits at most wait for the program to end: its exit status (128 plus the signal when a signal
  // ended it), or none when it still runs. After it has ended, the status again at once. Error:
  // "wait <name>: <cause>".
  [[nodiscard]] core::Result<std::optional<int>> WaitFor(core::Duration wait);

 private:
  friend core::Result<DetachedProcess> StartDetached(const std::vector<std::string>& argv);
  DetachedProcess(Child child, std::string name)
      : child_(std::move(child)), name_(std::move(name)) {}

  Child child_;
  std::string name_;
};

// Starts argv[0] (a path, no PATH search, no shell) with the arguments that follow. Error:
// "start <name>: <cause>" with the program's file name.
[[nodiscard]] core::Result<DetachedProcess> StartDetached(const std::vector<std::string>& argv);

// Starts argv as StartDetached does and watches it for the first of watch, ctx's end or the
// program's end, so that a program failing at once is reported while one that keeps running is
// left to run. An end within the watch with a non-zero status is "<name> failed (exit status N)",
// N being -1 when a signal ended it, unless ignore_exit; a zero status, or still running: success.
// Errors of the start and the wait are returned as they are.
[[nodiscard]] core::Result<void> StartAndWatch(const core::Context& ctx,
                                               const std::vector<std::string>& argv,
                                               std::string_view name, bool ignore_exit = false,
                                               core::Duration watch = std::chrono::seconds(3));

}  // namespace dovrik::platform
