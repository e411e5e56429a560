// dovrik open, shutdown, status and token: the commands about the daemon itself. Only open starts
// a daemon; the others look for a running one and report plainly when there is none.
#include <optional>

#include <fmt/format.h>

#include "cli/client_commands.h"
#include "cli/completion_command.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/program_paths.h"
#include "cli/task_output.h"
#include "cli/version_command.h"
#include "cli/with_client.h"
#include "client/daemon_start.h"
#include "client/errors.h"
#include "cli/ui_address.h"
#include "client/ui_opener.h"
#include "config/instance.h"
#include "config/token.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// Covers the stop request and the wait for the process together. It is longer than the 20 seconds
// the daemon gives its own shutdown, so a daemon that needs all of them can still be seen to end.
constexpr auto kShutdownWait = std::chrono::seconds(30);
constexpr auto kPidPoll = std::chrono::milliseconds(100);
// One budget shared by the health and the statistics requests.
constexpr auto kStatusDeadline = std::chrono::seconds(5);

// Built on the first call and then shared, for the commands here that discover a daemon themselves
// instead of going through WithClient.
const std::vector<client::Option>& CLIOptions() {
  static const std::vector<client::Option> options{client::WithClientName("cli")};
  return options;
}

constexpr const char* kOpenLongHelp =
    "Open the Dovrik interface: the desktop app when it is registered, otherwise\n"
    "the web UI in the default browser.\n"
    "\n"
    "Views: add (the add dialog, pre-filled with --url), task (the details of the\n"
    "task --id), confirm (the \"confirm download\" dialog of the task --id),\n"
    "updates (Settings > Updates), or another page of the interface (settings,\n"
    "history...). --url implies --view add and --id implies --view task. Task ids\n"
    "may be abbreviated to a unique prefix.";

constexpr const char* kTokenLongHelp =
    "Print the local API token, creating it when it does not exist yet.\n"
    "With --rotate a new token replaces it. A running daemon switches to it at\n"
    "once (the previous token stops working for every client); the CLI, the\n"
    "desktop app and the native host read the token file again by themselves,\n"
    "but the token pasted in the browser extension's options (HTTP mode) must\n"
    "be replaced by the new one.";

// Pointers to the flags of open, filled in after the command has been added and read only when its
// action runs.
struct OpenFlags {
  const Flag<std::string>* view;
  const Flag<std::string>* url;
  const Flag<std::string>* id;
};

// What to show: argument is the URL, the task id as typed (possibly a prefix), or empty when the
// view needs none.
struct OpenRequest {
  std::string view;
  std::string argument;
};

// Derives the view from the flags and checks the combination before any daemon is contacted or
// started. --url X alone gives the view add with X; --id 3f alone gives task with 3f; --view
// settings with --id 3f is refused.
core::Result<OpenRequest> OpenTarget(const OpenFlags& f) {
  OpenRequest req{.view = std::string(core::TrimSpace(f.view->value()))};
  const std::string& url = f.url->value();
  const std::string& id = f.id->value();
  if (!url.empty()) {
    if (!id.empty()) return core::Fail(UsageError("--url and --id cannot be combined"));
    if (req.view.empty()) req.view = "add";
  } else if (!id.empty() && req.view.empty()) {
    req.view = "task";
  }
  req.argument = url;
  // These two views take the id as their argument. --view task with a --url also ends here,
  // because the id is then necessarily empty.
  if (req.view == "task" || req.view == "confirm") {
    if (id.empty()) return core::Fail(UsageError("--view {} needs --id <task id>", req.view));
    req.argument = id;
  } else if (!id.empty()) {
    return core::Fail(UsageError("--id is only used by --view task and --view confirm"));
  }
  // A URL given with some other view gets this far as the argument, and ParseUITarget decides
  // whether the pair is acceptable. Its refusal becomes a usage error.
  if (auto checked = client::ParseUITarget(req.view, req.argument); !checked) {
    return core::Fail(UsageError(checked.error()));
  }
  return req;
}

// Waits until pid is gone, testing at once and then every kPidPoll.
core::Result<void> WaitForExit(const core::Context& ctx, int64_t pid) {
  // The process is tested before the context, so a pid that is already gone counts as success even
  // when the deadline has passed.
  while (config::ProcessAlive(pid)) {
    if (core::Error err = ctx.Err()) return core::Fail(err);
    // The result is not needed: an ended context is noticed by the check in the next round.
    ctx.WaitFor(kPidPoll);
  }
  return {};
}

// Describes three states: not running (everything at its default), found but not responding (pid,
// url and start time with an error), and running. active and queued are written even when 0, while
// an empty pid, version, url, start time or error is left out of the JSON.
struct StatusResult {
  bool running = false;
  int64_t pid = 0;
  std::string version;
  std::string url;
  std::optional<core::Time> started_at;
  int64_t active = 0;
  int64_t queued = 0;
  std::string error;

  template <class V>
  void Fields(V& v) {
    v("running", running);
    v("pid", pid, core::kOmitEmpty);
    v("version", version, core::kOmitEmpty);
    v("url", url, core::kOmitEmpty);
    v("startedAt", started_at, core::kOmitEmpty);
    v("active", active);
    v("queued", queued);
    v("error", error, core::kOmitEmpty);
  }
};

// Fills the report step by step and returns it at the first step that gives nothing more. Failures
// end up in report.error rather than in a Result, so the caller has a report to print in each
// case.
StatusResult DaemonStatus(const core::Context& parent, const config::Paths& paths) {
  StatusResult report;
  auto info = config::DiscoverDaemon(paths);
  // The error stays empty here, which is how RunStatus tells "not running" from "not responding".
  if (!info) return report;
  // Set before any request is made, so that a daemon which does not answer is still reported with
  // its pid and address.
  report.pid = info->pid;
  report.url = fmt::format("http://127.0.0.1:{}", info->port);
  report.started_at = info->started_at;
  auto c = client::Discover(paths, CLIOptions());
  if (!c) {
    report.error = ErrorText(c.error());
    return report;
  }
  auto [ctx, cancel] = core::WithTimeout(parent, kStatusDeadline);
  auto health = (*c)->Health(ctx);
  if (!health) {
    report.error = ErrorText(health.error());
  } else {
    // The health answer alone decides that the daemon runs. If the statistics then fail, running
    // stays true, the counts stay 0 and the error is recorded beside them.
    report.running = true;
    report.version = health->version;
    auto stats = (*c)->Stats(ctx);
    if (!stats) {
      report.error = ErrorText(stats.error());
    } else {
      report.active = stats->active;
      report.queued = stats->queued;
    }
  }
  (*c)->CloseIdleConnections();
  cancel();
  return report;
}

// Prints the state first and settles the exit status afterwards, so scripts can use either the
// output or the status.
core::Result<void> RunStatus(Invocation& inv) {
  auto paths = ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  StatusResult report = DaemonStatus(inv.ctx, *paths);
  core::Result<void> printed;
  if (inv.json()) {
    printed = PrintJSON(inv.out, core::ToJson(report));
  } else if (report.running) {
    Table table = NewTable(inv.out);
    table.Row(
        std::vector<std::string>{"Dovrik daemon:", fmt::format("running (pid {})", report.pid)});
    table.Row(std::vector<std::string>{"Version:", report.version});
    table.Row(std::vector<std::string>{"URL:", report.url});
    table.Row(std::vector<std::string>{"Started:",
                                       LocalRFC3339(report.started_at.value_or(core::Time{}))});
    table.Row(std::vector<std::string>{"Active:", std::to_string(report.active)});
    table.Row(std::vector<std::string>{"Queued:", std::to_string(report.queued)});
    printed = table.Flush();
  } else if (report.error.empty()) {
    printed = PrintText(inv.out, "Dovrik daemon is not running.\n");
  } else {
    // The error text may contain parts received from elsewhere, so it passes through TerminalSafe;
    // the line's own newline is added afterwards.
    printed =
        PrintText(inv.out, TerminalSafe("Dovrik daemon is not responding: " + report.error) + "\n");
  }
  // A failed write takes precedence over the exit status for a daemon that is not running.
  if (!printed) return printed;
  // The state has been printed already, so the error only carries the exit status. A daemon that
  // does not respond gets the same status as one that is absent.
  if (!report.running) return core::Fail(SilentExitError(kExitDaemonNotRunning));
  return {};
}

// Asks the daemon to stop, then watches its process until it is gone, so success means that the
// process has ended and not merely that the request was accepted.
core::Result<void> RunShutdown(Invocation& inv) {
  auto paths = ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  // Both successful outcomes report stopped as true; wasRunning tells whether there was anything
  // to stop.
  auto print = [&](bool was_running, std::string text) {
    return PrintResult(inv, core::Json{{"stopped", true}, {"wasRunning", was_running}},
                       [&](std::FILE* out) { return PrintText(out, text); });
  };
  auto c = client::Discover(*paths, CLIOptions());
  if (!c) {
    // Having no daemon to stop counts as success, which makes a repeated shutdown harmless. Other
    // discovery errors are failures.
    if (core::Is(c.error(), config::ErrDaemonNotRunning)) {
      return print(false, "Dovrik daemon is not running.\n");
    }
    return core::Fail(c.error());
  }
  auto close = [&] { (*c)->CloseIdleConnections(); };
  // The pid is read before the stop request, while the daemon can still be discovered; WaitForExit
  // and the messages need it later.
  auto info = config::DiscoverDaemon(*paths);
  if (!info) {
    close();
    return core::Fail(info.error());
  }
  // The same context limits the request and the wait, so time spent on the request is taken from
  // the wait.
  auto [ctx, cancel] = core::WithTimeout(inv.ctx, kShutdownWait);
  if (auto r = (*c)->Shutdown(ctx); !r) {
    cancel();
    close();
    return r;
  }
  core::Result<void> waited = WaitForExit(ctx, info->pid);
  cancel();
  close();
  // The request was accepted but the process outlived the deadline or the command was cancelled.
  // The message names the pid so that the user can look at that process.
  if (!waited) {
    return core::Fail(
        core::Wrapf(waited.error(), "the daemon (pid {}) is still running", info->pid));
  }
  return print(true, fmt::format("Dovrik daemon stopped (pid {}).\n", info->pid));
}

// live says that a running daemon took the new token over; restart_required says that one runs but
// still has the previous token. Both stay false when the token is merely printed, and when it is
// rotated with no daemon around.
struct TokenResult {
  bool live = false;
  bool restart_required = false;
  bool rotated = false;
  std::string token;

  template <class V>
  void Fields(V& v) {
    v("live", live);
    v("restartRequired", restart_required);
    v("rotated", rotated);
    v("token", token);
  }
};

// Lets a running daemon rotate the token itself, so that it switches at once. Only when there is
// none, it cannot be reached, or it answers 404 or 401 is the token replaced directly through
// config::RotateToken.
core::Result<TokenResult> RotateToken(const core::Context& parent, const config::Paths& paths) {
  TokenResult result{.rotated = true};
  // Turns true once an API answer has settled that a daemon runs and has to be restarted, which
  // makes the discovery at the end unnecessary.
  bool decided = false;
  if (auto c = client::Discover(paths, CLIOptions())) {
    auto [ctx, cancel] = core::WithTimeout(parent, kCommandDeadline);
    auto token = (*c)->RotateToken(ctx);
    cancel();
    (*c)->CloseIdleConnections();
    if (token) {
      result.token = *token;
      result.live = true;
      return result;
    }
    const auto* api = dynamic_cast<const client::APIError*>(token.error().Detail().get());
    // Either status is an answer, so a daemon is there but did not carry out the rotation. The
    // code goes on to replace the stored token and asks for a restart.
    if (api != nullptr && (api->status == 404 || api->status == 401)) {
      result.restart_required = true;
      decided = true;
    } else if (!core::Is(token.error(), client::ErrDaemonUnreachable)) {
      // The remaining failures end the command before config::RotateToken is called, so this
      // process leaves the stored token as it is.
      return core::Fail(core::Errorf("rotate the token: {}", ErrorText(token.error())));
    }
  }
  auto token = config::RotateToken(paths);
  if (!token) return core::Fail(token.error());
  result.token = *token;
  // Reached when no client could be made or the daemon was unreachable. If a daemon is discovered
  // all the same, it has not been told about the new token and needs a restart.
  if (!decided) result.restart_required = static_cast<bool>(config::DiscoverDaemon(paths));
  return result;
}

// The token goes to standard output and the advice to standard error, so a script that captures
// the output gets the token and nothing else.
core::Result<void> RunToken(Invocation& inv, bool rotate) {
  auto paths = ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  if (auto made = paths->EnsureDirs(); !made) return core::Fail(made.error());
  TokenResult result;
  if (rotate) {
    auto rotated = RotateToken(inv.ctx, *paths);
    if (!rotated) return core::Fail(rotated.error());
    result = std::move(*rotated);
  } else {
    auto token = config::LoadOrCreateToken(*paths);
    if (!token) return core::Fail(token.error());
    result.token = *token;
  }
  // No advice is printed with JSON, whose live and restartRequired fields carry the same facts.
  if (inv.json()) return PrintJSON(inv.out, core::ToJson(result));
  if (auto printed = PrintText(inv.out, result.token + "\n"); !printed) return printed;
  std::string note;
  if (result.restart_required) {
    note =
        "The running daemon could not switch to the new token: restart it (\"dovrik shutdown\", "
        "then \"dovrik daemon --background\").\n";
  } else if (rotate) {
    // With a live switch both sentences are printed; after a rotation without a daemon only the
    // one about the extension.
    if (result.live) note = "The running daemon now accepts only the new token.\n";
    note += "If the browser extension uses its HTTP mode, paste the new token in its options.\n";
  }
  // The note is empty when the token was only printed.
  return PrintText(inv.err, note);
}

}  // namespace

// open and token read their flags through shared pointers that are filled in after AddCommand,
// because the flags belong to the command it returns.
void RegisterDaemonControlCommands(Command& root) {
  auto open_flags = std::make_shared<OpenFlags>();
  Command& open = root.AddCommand(CommandInfo{
      .name = "open",
      .short_help = "Open the Dovrik interface (desktop app, else the web UI in the browser)",
      .long_help = kOpenLongHelp,
      .args = ExactArgs(0),
      .action = [open_flags](Invocation& inv) -> core::Result<void> {
        // Wrong flags are refused before WithClient, so a usage error does not start a daemon.
        auto target = OpenTarget(*open_flags);
        if (!target) return core::Fail(target.error());
        return WithClient(inv,
                          [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
                            auto paths = ResolvePaths();
                            if (!paths) return core::Fail(paths.error());
                            std::string argument = target->argument;
                            if (target->view == "task" || target->view == "confirm") {
                              // A shortened id can be expanded only by asking the daemon, so this
                              // waits until there is a client. The view is then opened with the
                              // full id.
                              auto id = ResolveTaskID(ctx, c, argument);
                              if (!id) return core::Fail(id.error());
                              argument = *id;
                            }
                            auto opened =
                                client::OpenUI(ctx, &c, target->view, argument, *paths);
                            // A validation error concerns the target itself, so advice on opening
                            // the page by hand would not help and the error is returned as it is.
                            if (opened || core::As<core::ValidationError>(opened.error())) {
                              return opened;
                            }
                            // A build without an interface has nothing to open by hand.
                            if (auto health = c.Health(ctx); health && health->web_ui == false) {
                              return opened;
                            }
                            std::string by_hand =
                                OpenByHand(ctx, c, *paths, target->view, argument);
                            // Drops the last character so that the message does not end with it.
                            // pop_back needs a non-empty string, so OpenByHand has to return some
                            // text.
                            by_hand.pop_back();
                            return core::Fail(core::WithMessage(
                                opened.error(),
                                fmt::format("cannot open a browser: {}\n{}",
                                            ErrorText(opened.error()), by_hand)));
                          });
      },
  });
  open_flags->view =
      &open.AddStringFlag("view", 0, "view to show: add, task, confirm, updates, settings...");
  open_flags->url =
      &open.AddStringFlag("url", 0, "URL pre-filled in the add dialog (implies --view add)");
  open_flags->id =
      &open.AddStringFlag("id", 0, "task of the task and confirm views (implies --view task)");

  root.AddCommand(CommandInfo{
      .name = "shutdown",
      .short_help = "Stop the daemon gracefully (downloads resume at the next start)",
      .args = ExactArgs(0),
      .action = RunShutdown,
  });
  root.AddCommand(CommandInfo{
      .name = "status",
      .short_help = "Tell whether the daemon runs (exit status 3 when it does not)",
      .args = ExactArgs(0),
      .action = RunStatus,
  });
  // Holds a pointer that is still null here and is set once the flag has been added; the action
  // dereferences it only when the command runs.
  auto rotate = std::make_shared<const Flag<bool>*>();
  Command& token = root.AddCommand(CommandInfo{
      .name = "token",
      .short_help = "Print the local API token (for the browser extension's HTTP mode)",
      .long_help = kTokenLongHelp,
      .args = ExactArgs(0),
      .action = [rotate](Invocation& inv) { return RunToken(inv, (*rotate)->value()); },
  });
  *rotate = &token.AddBoolFlag(
      "rotate", 0, "replace the token with a new random one (applied at once by a running daemon)");
}

// Builds the list of client commands. The order of these calls is the order of the tree, which
// completion keeps when it offers the names.
void RegisterClientCommands(Command& root) {
  RegisterAddCommand(root);
  RegisterListCommands(root);
  RegisterTaskActionCommands(root);
  RegisterQueueCommands(root);
  RegisterSettingsCommands(root);
  RegisterStatsCommands(root);
  RegisterDaemonControlCommands(root);
  RegisterToolsCommands(root);
  RegisterImportExportCommands(root);
  RegisterVersionCommand(root);
  RegisterCompletionCommands(root);
  root.AddCommand(CommandInfo{
      .name = "help",
      .short_help = "Show the help of a command (\"dovrik help queue create\")",
      .usage = "[COMMAND...]",
      // Listed for people and completion; RunCLI reads "help X" as "X --help", so this never runs.
      .action = [](Invocation&) -> core::Result<void> { return {}; },
  });
}

}  // namespace dovrik::cli
