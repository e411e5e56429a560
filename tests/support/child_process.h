// A long-running helper process for tests (the scriptable HTTP server, nginx, lighttpd): started
// from an argument list without a shell, in a process group of its own, optionally with a pipe to
// its standard input and from its standard output. Destruction stops the whole group (SIGTERM, then
// SIGKILL after a grace period) and reaps it, so a test never leaves a server behind.
//
// One thread at a time may use an object; different objects are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::testsupport {

struct ChildOptions {
  // argv[0] is looked up in PATH when it holds no '/'.
  std::vector<std::string> argv;
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else stdout_file, or /dev/null
  std::string stdout_file;   // appended to; also takes standard error when stderr_file is empty
  std::string stderr_file;   // empty: the test's own standard error (diagnostics stay visible)
};

class ChildProcess {
 public:
  // Starts the program. Errors: "<program>: executable file not found in PATH", or the spawn failure.
  [[nodiscard]] static core::Result<ChildProcess> Start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // Whether the process is still running (reaps it when it has ended).
  bool Running();
  // Writes the whole text to the child's standard input.
  [[nodiscard]] core::Result<void> Write(std::string_view text);
  // One line of the child's standard output, without its newline. Errors when the child closes its
  // output or nothing arrives within timeout.
  [[nodiscard]] core::Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Closes standard input, waits up to grace for the process to leave on its own, then stops the
  // group. Safe to call more than once.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int exit_status_ = 0;
  platform::UniqueFd stdin_;
  platform::UniqueFd stdout_;
  std::string buffered_;  // output read past the last line handed out
};

// The Python 3 interpreter: name as a path or looked up in PATH; empty name: the system's
// /usr/bin/python3 when present (wrappers earlier in PATH, such as version managers, can take a
// second to start), else python3 from PATH. Error: "testsupport: <name> not found in PATH
// (scripts/setup installs it)".
[[nodiscard]] core::Result<std::string> FindPython(std::string name = "");

// The path of a file beside this header in the source tree (the Python helpers).
std::string SupportFile(std::string_view name);

// A port on host that was free a moment ago and that no other test process of this user is handed
// while this one runs, for programs that take their port on the command line (servers of our own
// bind port 0 instead). Something outside the suite may still take it: WaitListening tells.
int FreeLoopbackPort(const std::string& host = "127.0.0.1");

// Waits until host:port accepts TCP connections; fails early when child has exited, and when the
// listener there is not one of child's process group ("another process listens on <host>:<port>").
[[nodiscard]] core::Result<void> WaitListening(ChildProcess& child, const std::string& host,
                                               int port, std::chrono::milliseconds timeout);

}  // namespace dovrik::testsupport
