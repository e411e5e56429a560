// Short external commands for the desktop services (the power programs, association helpers): a
// program found on the search path, run from an argument list (never a shell) under a 30-second
// deadline within the caller's context, with its standard output and error captured together up
// to 64 KiB, so that a failure can be reported with a summary of what the program said.
//
// Runner is the seam through which callers run commands, so that tests can stand in for the
// system's programs. ExecRunner keeps no state; any thread may call it, and each call blocks its
// caller for at most the deadline plus the 2-second output grace.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::desktop {

// The most output a command's capture keeps; the rest is dropped while the program runs on.
inline constexpr size_t kOutputLimit = 65'536;
// How long a command may run before its process group is killed.
inline constexpr auto kRunDeadline = std::chrono::seconds(30);
// After the program's end (or its kill), how long its output is still awaited.
inline constexpr auto kOutputGrace = std::chrono::seconds(2);

// What a command printed, and its failure (none on success). The output is kept in every case.
struct RunResult {
  std::string output;
  core::Error error;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The path under which the search finds name; the search's error unchanged.
  [[nodiscard]] virtual core::Result<std::string> LookPath(std::string_view name) const = 0;
  // Runs the program name (looked up as LookPath does) with args. Errors: the search's error
  // unchanged (no output); "<name> exited with status N: <summary>" when it ended with a non-zero
  // status or was killed at the deadline or the caller's end (N is -1 when a signal ended it);
  // "<name>: <cause>" when it could not be started or waited for, or when its output was still
  // held open (by a program it left behind) kOutputGrace after a successful end.
  [[nodiscard]] virtual RunResult Run(const core::Context& ctx, std::string_view name,
                                      const std::vector<std::string>& args) const = 0;
};

// Over child processes, with the environment of this process.
class ExecRunner final : public Runner {
 public:
  // path_list: the ':'-separated folders searched; none: PATH at the time of each call.
  explicit ExecRunner(std::optional<std::string> path_list = std::nullopt)
      : path_list_(std::move(path_list)) {}

  core::Result<std::string> LookPath(std::string_view name) const override;
  RunResult Run(const core::Context& ctx, std::string_view name,
                const std::vector<std::string>& args) const override;

 private:
  const std::optional<std::string> path_list_;
};

// A command's output as one line for a message: white space trimmed at both ends, cut before the
// first line feed; a line above 200 bytes is cut to at most 200 bytes at a character boundary and
// ends with "…". A carriage return before the line feed stays.
std::string Summarize(std::string_view output);

}  // namespace dovrik::desktop
