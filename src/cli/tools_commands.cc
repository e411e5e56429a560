// dovrik tools status|install|update: the daemon's video tools.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/text_forms.h"
#include "cli/tools_output.h"
#include "cli/with_client.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// Covers connecting and the whole action: an installation still being polled when it runs out goes
// through the cancel branch of RunToolsInstall, and an update shares it among all its tools.
constexpr core::Duration kToolsDeadline = std::chrono::minutes(45);
// A separate allowance, because the cancel request is sent after the main context has already
// ended.
constexpr core::Duration kCancelDeadline = std::chrono::seconds(120);
constexpr auto kPollInterval = std::chrono::seconds(1);

constexpr const char* kToolsHelp =
    "Show, install or update the video tools that the daemon's media downloads use:\n"
    "yt-dlp reads the pages of video sites, FFmpeg merges and converts the streams,\n"
    "and Deno is the JavaScript runtime that yt-dlp needs for some sites.\n"
    "\n"
    "Installing them is your decision: \"dovrik tools install\" downloads them from\n"
    "the release pages of yt-dlp, Deno and an FFmpeg build project on GitHub,\n"
    "verifies the SHA-256 published with each release before anything runs, and\n"
    "puts them in the tools directory of Dovrik. Nothing is downloaded otherwise.";
constexpr const char* kInstallHelp =
    "Download, verify and install the video tools that are missing, or the\n"
    "named ones (yt-dlp, ffmpeg, deno). The installation runs in the daemon;\n"
    "this command shows its progress and waits for its end. Interrupting it\n"
    "(Ctrl-C) cancels the installation.";
constexpr const char* kUpdateHelp =
    "Install the latest release of the video tools managed by Dovrik, or of\n"
    "the named ones (yt-dlp, ffmpeg, deno). A tool that already is the latest\n"
    "release is left alone.";

// Argument check of install and update. The comparison is exact: "ffmpeg" passes, "FFmpeg" fails.
// An empty list passes because both commands give it a meaning: install hands it on to the daemon,
// update picks the managed tools.
core::Result<void> ToolNameArgs(const Command&, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (std::find(kToolNames.begin(), kToolNames.end(), a) == kToolNames.end()) {
      return core::Fail(
          UsageError("unknown tool {} ({})", core::Quote(a), fmt::join(kToolNames, ", ")));
    }
  }
  return {};
}

core::Result<void> PrintTools(const Invocation& inv, const client::MediaTools& tools) {
  if (inv.json()) return PrintJSON(inv.out, core::ToJson(tools));
  return PrintToolsTable(inv.out, tools);
}

// Connect and act under the 45-minute deadline; idle connections closed on every way out.
core::Result<void> WithToolsClient(const Invocation& inv, const ClientAction& action) {
  auto [ctx, cancel] = core::WithTimeout(inv.ctx, kToolsDeadline);
  auto c = Connect(inv, ctx);
  if (!c) {
    cancel();
    return core::Fail(c.error());
  }
  // Held rather than returned at once, so that the clean-up below follows the action whether it
  // failed or not.
  core::Result<void> done = action(ctx, **c);
  (*c)->CloseIdleConnections();
  cancel();
  return done;
}

// The first request only starts the work in the daemon; the loop then asks for the state until it
// no longer says installing. A failed request or print ends the loop earlier, and of these only an
// ended context also cancels the installation.
core::Result<void> RunToolsInstall(const Invocation& inv) {
  return WithToolsClient(
      inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
        if (auto started = c.Media().InstallMediaTools(ctx, inv.args); !started) {
          return core::Fail(started.error());
        }
        std::string last_line;
        while (true) {
          auto state = c.Media().MediaTools(ctx);
          if (!state) {
            // The loop notices an ended ctx only here, through the failed state request. If ctx is
            // still live, the request itself failed: its error is returned and the daemon is not
            // told to stop.
            if (core::Error done = ctx.Err()) {
              // The daemon stops the download only when told: the ended context cannot say it.
              auto [cancel_ctx, cancel] =
                  core::WithTimeout(core::WithoutCancel(ctx), kCancelDeadline);
              (void)c.Media().CancelMediaToolsInstall(cancel_ctx);
              cancel();
              // Cause() tells why ctx ended. The outcome of the cancel request has no part in this
              // error.
              return core::Fail(core::Wrap(ctx.Cause(), "installation canceled"));
            }
            return core::Fail(state.error());
          }
          if (!state->installing) {
            // Printed before it is judged, so a run that ends in "not installed" still shows the
            // whole state first.
            if (auto printed = PrintTools(inv, *state); !printed) return printed;
            return CheckToolsInstalled(*state, inv.args);
          }
          // Progress lines would break the single JSON document. Progress can also be absent while
          // installing, and then the loop just waits.
          if (!inv.json() && state->progress) {
            std::string line = fmt::format("Installing {}: {}", state->progress->name,
                                           ProgressText(*state->progress));
            // Polls that format to the same text print once: two in a row at 1536 bytes of an
            // unknown total both give "1.5 KiB", and the second is skipped.
            if (line != last_line) {
              if (auto printed = PrintText(inv.out, line + "\n"); !printed) return printed;
              last_line = std::move(line);
            }
          }
          ctx.WaitFor(kPollInterval);
        }
      });
}

// Updates the tools one after another. The first failure ends the run: later names are not tried,
// lines already printed stand, and in JSON mode no array is printed.
core::Result<void> RunToolsUpdate(const Invocation& inv) {
  return WithToolsClient(
      inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
        std::vector<std::string> names = inv.args;
        // Without names the daemon's state supplies them: with yt-dlp managed and ffmpeg taken
        // from the system, only yt-dlp is updated. Having nothing to update counts as success.
        if (names.empty()) {
          auto state = c.Media().MediaTools(ctx);
          if (!state) return core::Fail(state.error());
          for (const client::MediaTool& t : state->tools) {
            if (t.managed) names.push_back(t.name);
          }
          if (names.empty()) {
            return PrintText(inv.out,
                             "No video tool is managed by Dovrik: run \"dovrik tools install\".\n");
          }
        }
        std::vector<client::MediaToolUpdate> results;
        for (const std::string& name : names) {
          auto r = c.Media().UpdateMediaTool(ctx, name);
          if (!r) return core::Fail(MakeOpError(name, r.error()));
          if (!inv.json()) {
            // With version 2.1, an updated deno reads "deno: updated to 2.1"; otherwise the
            // message leads and the version follows in parentheses. An empty message or version
            // becomes a dash.
            const std::string line =
                r->updated
                    ? fmt::format("{}: updated to {}\n", name,
                                  r->version.empty() ? "-" : r->version)
                    : fmt::format("{}: {} ({})\n", name, r->message.empty() ? "-" : r->message,
                                  r->version.empty() ? "-" : r->version);
            if (auto printed = PrintText(inv.out, TerminalSafe(line)); !printed) return printed;
          }
          // r is moved from here, so the line above has to be built first.
          results.push_back(std::move(*r));
        }
        if (inv.json()) return PrintJSON(inv.out, core::ToJson(results));
        return {};
      });
}

}  // namespace

std::string ProgressText(const client::MediaToolsProgress& p) {
  if (p.total <= 0) return HumanBytes(p.received);
  return fmt::format("{} of {}", HumanBytes(p.received), HumanBytes(p.total));
}

core::Result<void> PrintToolsTable(std::FILE* out, const client::MediaTools& tools) {
  Table table = NewTable(out);
  // A note names what a tool needs (the release, the setting): it wraps rather than lose that.
  table.FitTo(TableWidth(out), {3});
  table.WrapLast();
  table.Row("TOOL\tSTATE\tVERSION\tSOURCE\tNOTE");
  // Set even by a tool that is not installable; it only chooses between the last two closing
  // lines.
  bool missing = false;
  for (const client::MediaTool& t : tools.tools) {
    std::string state, note;
    if (t.installed) {
      state = "installed";
      // An installed tool's error says why it cannot be used (too old a yt-dlp, say), which is
      // no failed installation: none may ever have run.
      note = t.update_available ? "update available" : t.error;
    } else {
      missing = true;
      state = "missing";
      // A tool that is not installable also shows its hint. Trimming drops the joining space when
      // one part is empty: no error and the hint "install deno from x" give exactly that hint.
      note = t.installable ? t.error : std::string(core::TrimSpace(t.error + " " + t.install_hint));
    }
    table.Row(std::vector<std::string>{t.name, state, t.version.empty() ? "-" : t.version,
                                       t.source.empty() ? "-" : t.source, note});
  }
  if (auto flushed = table.Flush(); !flushed) return flushed;
  std::string closing;
  // The order decides: a running installation outranks ready, and ready outranks missing. With
  // ready and installing both set, the line speaks of the installation.
  if (tools.installing && tools.progress) {
    closing = fmt::format("Installing {}: {}", tools.progress->name, ProgressText(*tools.progress));
  } else if (tools.installing) {
    closing = "An installation is in progress.";
  } else if (tools.ready) {
    closing = "The video tools are ready.";
  } else if (missing) {
    closing = "Some video tools are missing: run \"dovrik tools install\".";
  } else {
    closing = "Some video tools cannot be used: see the notes above.";
  }
  return PrintText(out, TerminalSafe(closing) + "\n");
}

// Without names, a tool is reported only when it is absent and installable. Naming it widens that
// to its error: an installed deno with the error "stale" fails the check when named and is passed
// over when no names are given.
core::Result<void> CheckToolsInstalled(const client::MediaTools& tools,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> reports;
  for (const client::MediaTool& t : tools.tools) {
    const bool named = std::find(names.begin(), names.end(), t.name) != names.end();
    // Naming an absent tool that is not installable and has no error succeeds.
    const bool missing = !t.installed && t.installable && (names.empty() || named);
    if (missing || (named && !t.error.empty())) reports.push_back(t.name + ": " + t.error);
  }
  if (reports.empty()) return {};
  return core::Fail(core::Errorf("not installed: {}", fmt::join(reports, "; ")));
}

void RegisterToolsCommands(Command& root) {
  Command& tools = root.AddCommand(CommandInfo{
      .name = "tools",
      .short_help = "Show, install or update the video tools (yt-dlp, FFmpeg, JavaScript runtime)",
      .long_help = kToolsHelp,
  });
  tools.AddCommand(CommandInfo{
      .name = "status",
      .short_help = "Show the video tools and the installation in progress",
      .args = ExactArgs(0),
      .action = [](Invocation& inv) -> core::Result<void> {
        // A single state request needs no polling and no 45-minute deadline, hence WithClient and
        // not WithToolsClient.
        return WithClient(inv,
                          [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
                            auto state = c.Media().MediaTools(ctx);
                            if (!state) return core::Fail(state.error());
                            return PrintTools(inv, *state);
                          });
      },
  });
  tools.AddCommand(CommandInfo{
      .name = "install",
      .short_help = "Download and install the missing video tools (or the named ones)",
      .long_help = kInstallHelp,
      .usage = "[TOOL...]",
      .args = ToolNameArgs,
      .action = RunToolsInstall,
  });
  tools.AddCommand(CommandInfo{
      .name = "update",
      .short_help = "Update the video tools managed by Dovrik (or the named ones)",
      .long_help = kUpdateHelp,
      .usage = "[TOOL...]",
      .args = ToolNameArgs,
      .action = RunToolsUpdate,
  });
}

}  // namespace dovrik::cli
