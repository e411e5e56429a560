// `dovrik daemon [--background] [--port N] [--log-level L]`.
#include <memory>

#include "cli/daemon/run.h"
#include "cli/exit_error.h"
#include "cli/signals.h"
#include "daemon/daemon_logger.h"

namespace dovrik::daemon_command {

namespace {

constexpr const char* kDaemonLongHelp =
    "Run the Dovrik daemon: the engine that owns every download, the local\n"
    "REST/WebSocket API on 127.0.0.1 and the web UI.\n"
    "\n"
    "In the foreground it logs to the terminal and to dovrik.log in the log folder\n"
    "(~/.local/state/dovrik/logs; <home>/data/logs with --home), and stops\n"
    "gracefully on Ctrl-C, SIGTERM or \"dovrik shutdown\". With --background\n"
    "it starts itself detached from the terminal, waits until it answers and\n"
    "prints its address; nothing is started when a daemon already runs.";

}  // namespace

// The action is created before the flags exist, since they are added to the command that
// AddCommand returns. It therefore captures a shared Flags whose pointers are filled in at the
// end, before any command runs. The pointers refer to flags held by the command tree.
void RegisterDaemonCommand(cli::Command& root) {
  struct Flags {
    const cli::Flag<bool>* background;
    const cli::Flag<int64_t>* port;
    const cli::Flag<std::string>* log_level;
  };
  auto flags = std::make_shared<Flags>();
  cli::Command& cmd = root.AddCommand({
      .name = "daemon",
      .short_help = "Run the Dovrik daemon (download engine, local API and web UI)",
      .long_help = kDaemonLongHelp,
      .args = cli::ExactArgs(0),
      .action = [flags](cli::Invocation& inv) -> core::Result<void> {
        const int64_t port = flags->port->value();
        // 0 is the flag's default and stands for no port asked for, so it passes. The range is
        // checked before the value is narrowed to int: 70000 ends as a usage error.
        if (port < 0 || port > 65535) {
          return core::Fail(cli::UsageError("--port must be between 1 and 65535"));
        }
        const std::string& level = flags->log_level->value();
        if (!level.empty()) {
          // Checking the level here lets a background start refuse a bad one on the caller's
          // terminal, instead of in the output log of a child that stops.
          if (auto parsed = daemon::ParseLogLevel(level); !parsed) {
            return core::Fail(cli::UsageError(parsed.error()));
          }
        }
        // The background start prints its result on standard output; the foreground run gets
        // standard error for its log records.
        if (flags->background->value()) {
          return RunDaemonBackground(inv.ctx, static_cast<int>(port), level, inv.out, inv.json());
        }
        return RunDaemonForeground(inv.ctx, static_cast<int>(port), level, inv.err,
                                   cli::RestoreDefaultSignals);
      },
  });
  flags->background = &cmd.AddBoolFlag(
      "background", 0, "start the daemon detached from the terminal and return once it answers");
  flags->port = &cmd.AddIntFlag(
      "port", 0, "local API port (saved as api.port; a free port is used when it is busy)");
  flags->log_level = &cmd.AddStringFlag(
      "log-level", 0, "log level: debug, info, warn or error (default: privacy.logLevel)");
}

}  // namespace dovrik::daemon_command
