#include "cli/handle/handle_command.h"

#include <fmt/format.h>

#include "cli/exit_error.h"
#include "cli/handle/handle.h"
#include "cli/output.h"
#include "cli/program_paths.h"
#include "cli/ui_address.h"
#include "cli/with_client.h"
#include "client/ui_opener.h"
#include "core/errors.h"
#include "core/text.h"
#include "security/redact.h"

namespace dovrik::handle {

core::Error HandleError(std::string_view arg, core::Error err) {
  if (!err || !core::As<core::ValidationError>(err)) return err;
  std::string text =
      fmt::format("cannot open {}: {}", core::Quote(security::RedactURL(arg)), err.Message());
  return cli::UsageError(core::WithMessage(std::move(err), std::move(text)));
}

void RegisterHandleCommand(cli::Command& root) {
  root.AddCommand(cli::CommandInfo{
      .name = "handle",
      .short_help = "Open a link or a file with Dovrik (used by the OS integration)",
      .long_help = "Open a link or a file with Dovrik (used by the OS integration): a magnet:,\n"
                   "dovrik: or http(s)/ftp(s) link, or a .torrent, .metalink, .meta4 or .txt\n"
                   "file (a path or a file: URL).",
      .usage = "-- <magnet:|dovrik:|URL|file>",
      .args = cli::ExactArgs(1),
      .action = [](cli::Invocation& inv) -> core::Result<void> {
        const std::string& arg = inv.args.front();
        auto paths = cli::ResolvePaths();
        if (!paths) return core::Fail(paths.error());
        // A malformed argument never starts a daemon.
        if (auto valid = ValidateHandleArg(arg); !valid) {
          return core::Fail(HandleError(arg, valid.error()));
        }
        return cli::WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              auto settings = c.Settings().GetSettings(ctx);
              if (!settings) return core::Fail(settings.error());
              auto add = [&c](const core::Context& add_ctx, const core::AddRequest& request) {
                return c.Tasks().AddTask(add_ctx, request);
              };
              auto open = [&](const core::Context& open_ctx, std::string_view view,
                              std::string_view target, std::string_view name) {
                return client::OpenUI(open_ctx, &c, view, target, *paths, name);
              };
              auto done = Handle(ctx, arg, add, open, *settings);
              if (!done) return core::Fail(HandleError(arg, done.error()));
              if (!*done) return {};
              // Added paused for a window that did not open: nobody would know of it otherwise.
              const core::Task& task = (*done)->task;
              const bool confirm = task.AwaitsConfirmation();
              std::string note = fmt::format(
                  "Added {}  {}  (paused): the Dovrik window could not be opened ({}).\n"
                  "Start it with \"dovrik start {}\", see it with \"dovrik info {}\", or:\n",
                  task.id, task.name, cli::ErrorText((*done)->why), task.id, task.id);
              note += cli::OpenByHand(ctx, c, *paths, confirm ? "confirm" : "task", task.id);
              return cli::PrintText(inv.err, cli::TerminalSafe(note));
            });
      },
      .hidden = true,
  });
}

}  // namespace dovrik::handle
