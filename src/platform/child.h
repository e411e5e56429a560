// One child process, started from an argument vector (never a shell) with an exact environment,
// and owned until it is gone: the one way the program starts external tools, scanners, plug-ins,
// user commands and detached programs (RunProcess and StartDetached build on it).
//
// The child runs in a process group of its own (its id is the group's), with default signal
// handling, an empty signal mask, no descriptor but 0, 1 and 2, and SIGKILL as its parent-death
// signal. The fork happens on one thread that lives as long as this process, because the kernel
// sends the parent-death signal when the thread that forked exits, not the process: a child never
// outlives the program. The child is not reaped before Wait or Close ends, so its id (and its
// group's) cannot pass to an unrelated process while the group may still be signalled. A detached
// child is the exception: it leads a session of its own, gets no parent-death signal, and Close
// leaves it running.
//
// Output goes to OutputSinks as it arrives, on the thread that calls Wait. A Child belongs to one
// thread at a time; SignalGroup may be called from any thread while it lives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::platform {

// Receives a child's output as it arrives, on the thread that runs the process.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The stream is over: its end was read, reading it failed, or the wait stopped reading it. Called
  // once, after the last Write.
  virtual void End() {}
};

// Bounded capture: keeps the first max bytes written and drops the rest, while reading goes on to
// the end, so a child never blocks nor sees a broken pipe because its output was too long.
// Truncated() tells that bytes were dropped. One buffer may serve both streams.
class LimitedBuffer final : public OutputSink {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}
  void Write(std::string_view bytes) override;
  // What was kept.
  std::string String() const;
  // Whether bytes were dropped.
  bool Truncated() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;  // guards data_, truncated_
  std::string data_;
  bool truncated_ = false;
};

struct ChildOptions {
  // argv[0] is the program's path, run as it stands (no PATH search, no shell); the rest are its
  // arguments, passed one by one.
  std::vector<std::string> argv;
  // The child's whole environment, in this order. Nothing of this process's environment reaches
  // the child except the variables named in inherit that env does not set.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> inherit;
  // Working folder of the child; empty: the caller's.
  std::string dir;
  // Standard input: /dev/null by default; input: written from a thread of its own, which then
  // closes it (a child that exits or closes its input first is no error: the rest is dropped);
  // input_pipe: a pipe whose write end TakeStdin hands over.
  std::optional<std::string> input;
  bool input_pipe = false;
  // Where standard output and standard error go; null discards the stream. Both may be one sink
  // (one pipe, so their lines keep the order they were written in).
  OutputSink* out = nullptr;
  OutputSink* err = nullptr;
  // With no sink for the stream: the descriptor that becomes the child's standard output or
  // error (still the caller's; -1: /dev/null). output_pipe: standard output is a pipe whose read
  // end TakeStdout hands over, for a caller that reads it as a stream.
  int out_fd = -1;
  int err_fd = -1;
  bool output_pipe = false;
  // After the group was killed, or after the child exited while a descendant still holds its
  // output pipes, how long output is still read; such a holder stalls Wait no longer than this.
  core::Duration wait_delay = std::chrono::seconds(5);
  // Kill the group as soon as the child has exited, before its output is read to the end, so that
  // helpers it left behind die with it at once.
  bool kill_group_on_exit = false;
  // The program is to outlive its starter (a daemon, the desktop application): it runs in a
  // session of its own, without the parent-death signal, and Close (or the destructor) leaves it
  // running; once it has ended it is reaped by a later Start, so none stays a zombie.
  bool detached = false;
};

struct ProcessExit {
  int exit_code = -1;   // the exit status; -1 when a signal ended the process
  int signal = 0;       // the signal that ended it; 0 when it exited
  bool killed = false;  // ctx ended and the group was killed
  // The child had exited, but its output was still open when wait_delay ran out: a descendant
  // held the pipes, and what it wrote afterwards is lost.
  bool output_cut = false;
};

class Child {
 public:
  // Starts the program. Errors: "start <program>: <cause>" when it cannot be started (missing,
  // not executable, a working folder that cannot be entered, no argv).
  [[nodiscard]] static core::Result<Child> Start(ChildOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Close().
  ~Child();

  // The child's id, which is also its group's id.
  pid_t Pid() const;
  // A descriptor that polls readable once the child has exited; -1 when the kernel has none.
  int PidFd() const;
  // With input_pipe: the write end of the child's standard input, now the caller's (closing it
  // ends the input); afterwards an empty UniqueFd.
  UniqueFd TakeStdin();
  // With output_pipe: the read end of the child's standard output, now the caller's; afterwards an
  // empty UniqueFd.
  UniqueFd TakeStdout();
  // Sends sig to every process of the child's group; nothing once Wait or Close has ended.
  void SignalGroup(int sig);
  // SIGKILL to the group and, through the pidfd, to the child itself (also one that left its
  // group); never to a recycled id. Safe from any thread while the Child lives.
  void Kill();

  // Reads output into the sinks until the child has exited and its output ended, or until ctx
  // ends: then SIGKILL goes to the group. Output is read for at most wait_delay after the exit or
  // the kill. Then the group is killed (so descendants left behind die too) and the child reaped.
  // Error: "wait <program>: <cause>". Once only; later calls give the first result.
  [[nodiscard]] core::Result<ProcessExit> Wait(const core::Context& ctx);
  // Waits at most wait for the child to exit, reading no output and signalling nothing: how it
  // ended (it is then reaped, and Wait gives the same), or none while it still runs. A child that
  // is not detached has its group killed once it has exited, as Wait does. Error: "wait
  // <program>: <cause>".
  [[nodiscard]] core::Result<std::optional<ProcessExit>> WaitExit(core::Duration wait);
  // Unless Wait has ended: kills the group with SIGKILL, reaps the child and drops its output.
  void Close();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);

  std::unique_ptr<State> s_;
};

}  // namespace dovrik::platform
