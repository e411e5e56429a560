// Running external tools (antivirus scanners, media tools) to their end: a platform::Child with the
// inherited environment plus a few variables, started, waited for and reaped in one call. When the
// caller's context ends the whole group is killed, so helpers a tool started die with it; so do
// helpers still running when the tool itself has exited.
//
// RunProcess blocks the calling thread until the child is gone; any number of threads may run
// processes at once. LimitedBuffer is safe from any thread. LookPath keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/child.h"

namespace dovrik::platform {

struct ProcessOptions {
  // argv[0] is the program's path, run as it stands (no PATH search, no shell); the rest are its
  // arguments, passed one by one.
  std::vector<std::string> argv;
  // Working folder of the child; empty: the caller's.
  std::string dir;
  // Variables set for the child on top of the inherited environment; a name given here replaces
  // the inherited variable of that name (names compare exactly, as on Linux).
  std::vector<std::pair<std::string, std::string>> env;
  // env is the child's whole environment: nothing of this process's own reaches it.
  bool exact_env = false;
  // Written to the child's standard input from a thread of its own, which then closes it; absent:
  // standard input is /dev/null. A child that exits or closes its input before reading it all is
  // no error: the rest is dropped.
  std::optional<std::string> input;
  // Where standard output and standard error go; null discards the stream. Both may be one sink.
  OutputSink* out = nullptr;
  OutputSink* err = nullptr;
  // After the group was killed, or after the child exited while a descendant still holds its output
  // pipes, how long to keep reading output; such a holder cannot stall the caller longer than this.
  core::Duration wait_delay = std::chrono::seconds(5);
};

// Starts the program as a Child (see Child::Start and Child::Wait) with this process's environment
// and env applied (env alone with exact_env), and waits for it: until it has exited and its output
// is read to the end, or until ctx ends (then SIGKILL goes to the group); output is read for at
// most wait_delay after either. What is left of the group is then killed and the child reaped. With
// ctx already ended nothing is started, and the result is that of a child killed at once (SIGKILL,
// killed). Errors: "start <program>: <cause>" when it cannot be started (missing, not executable,
// no argv), "wait <program>: <cause>" when it cannot be waited for; an exit with any status or
// signal is no error.
[[nodiscard]] core::Result<ProcessExit> RunProcess(const core::Context& ctx,
                                                   const ProcessOptions& options);

// Whether path names a regular file (links followed) that this process may execute.
bool IsExecutableFile(const std::string& path);

// The search of the executable path: name itself when it holds a '/', else the first
// "<dir>/<name>" that is a regular file with execute permission, dir taken in order from the
// ':'-separated path_list; empty and relative entries are skipped, so a tool is never picked up
// from the current folder. Error: "<name>: executable file not found in PATH".
[[nodiscard]] core::Result<std::string> LookPath(std::string_view name, std::string_view path_list);

}  // namespace dovrik::platform
