// One run of an archive program (7-Zip's `7zz`, unar's `lsar` and `unar`) for the readers that
// hand an archive to one: its standard input given one line (7zz's password), its standard output
// read through a pipe, its standard error kept in a memory file so that it can never fill a pipe
// and stall the child. The child is killed when the run is stopped or destroyed. One thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/internal/reader.h"
#include "core/error.h"
#include "platform/child.h"
#include "platform/unique_fd.h"

namespace dovrik::archive::internal {

class ToolRun {
 public:
  ~ToolRun() { Stop(); }

  // Starts argv with an environment of its own; input, when given, is written to its standard
  // input (a child that never reads it cannot end this process with SIGPIPE).
  [[nodiscard]] core::Result<void> Start(const std::vector<std::string>& argv,
                                         const std::optional<std::string>& input);
  int Out() const { return out_.Get(); }
  // The whole standard output, or ErrLimit "<what> is too long" past max bytes (the child is
  // killed).
  [[nodiscard]] core::Result<std::string> ReadAll(size_t max, std::string_view what);
  // Waits for the child (killing it first when asked) and gives its exit status (128 + the
  // signal for a killed one).
  int Wait(bool kill_first);
  // The first 64 KiB of what the child wrote to its standard error.
  std::string Stderr() const;
  void Stop() {
    if (child_) Wait(true);
  }

 private:
  std::optional<platform::Child> child_;
  int status_ = -1;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
};

// Exactly `left` bytes of a child's output (what names it in errors); ErrUnexpectedEnd when it
// ends before.
class PipeReader final : public Reader {
 public:
  PipeReader(int fd, uint64_t left, std::string what)
      : fd_(fd), left_(left), what_(std::move(what)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  uint64_t left_;
  std::string what_;
};

}  // namespace dovrik::archive::internal
