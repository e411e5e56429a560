// The process's interrupt and termination signals as the cancellation of a context: the first
// SIGINT or SIGTERM cancels Context(), so every command ends with exit status 130. One per process,
// made by main before any other thread starts; Stop (or the destructor) puts the default handling
// back and joins the watcher thread.
#pragma once

#include <thread>

#include "core/context.h"

namespace dovrik::cli {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const core::Context& Context() const { return ctx_; }
  void Stop();

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
};

// From now on the first signal also puts the default handling back, so a second Ctrl-C ends the
// process at once (for commands whose clean stop may take a while). Safe from any thread.
void RestoreDefaultSignalsAfterFirst();

// Puts the default handling of SIGINT and SIGTERM back now: the next one ends the process at once.
// For a command that has received its first signal and stops cleanly.
void RestoreDefaultSignals();

}  // namespace dovrik::cli
