// The `dovrik daemon` command: the foreground run (the daemon in this process until a signal or a
// stop request, then the shutdown bounded at 20 seconds) and the background start (a detached copy
// of this executable, waited for until it answers on the local API).
//
// Both run on the command's thread. When the shutdown outlives its bound, its thread is abandoned
// and the process must end without running static destructors (cli::EndAtOnceAfterCommand).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "cli/command.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::daemon_command {

inline constexpr core::Duration kShutdownBound = std::chrono::seconds(20);
inline constexpr core::Duration kBackgroundStartBound = std::chrono::seconds(10);

// Adds `daemon` to the command tree.
void RegisterDaemonCommand(cli::Command& root);

// The daemon in this process. terminal receives text records when it is a terminal; reset_signals
// (may be empty) puts the default handling of the shutdown signals back once the first one came.
// Errors: the paths' errors, a usage error for a refused level, the logger's errors, the start-up's
// error, "the daemon stopped with errors: ...", "graceful shutdown did not finish within 20s".
[[nodiscard]] core::Result<void> RunDaemonForeground(const core::Context& ctx, int port,
                                                     const std::string& level, std::FILE* terminal,
                                                     const std::function<void()>& reset_signals);

// Starts the detached daemon and waits until it answers; prints "Dovrik daemon started (pid <n>):
// <url>" or "... already running ...", or the JSON result with json. Errors: "cannot locate the
// dovrik executable: ...", "open <path>: ...", "start the daemon: ...", "the daemon stopped during
// start-up: <exit> (see <log> and <output log>)", "the daemon did not answer within 10s (see ...)",
// the context's error.
[[nodiscard]] core::Result<void> RunDaemonBackground(const core::Context& ctx, int port,
                                                     const std::string& level, std::FILE* out,
                                                     bool json);

}  // namespace dovrik::daemon_command
