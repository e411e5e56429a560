// pause, resume, start, restart, remove (rm), pause-all, resume-all; and the task-id resolution
// and per-task loop that info and open use too.
#include <memory>

#include <fmt/format.h>

#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/program_paths.h"
#include "cli/with_client.h"
#include "client/daemon_start.h"
#include "client/errors.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// Page size of the prefix search; with the page cap below, at most 100 * 1000 = 100,000 tasks are
// searched.
constexpr int64_t kPrefixPage = 1000;
constexpr int kMaxPrefixPages = 100;
// Shorter text is tried only as a whole id: "abc" starts no prefix search, "abcd" does.
constexpr size_t kMinPrefix = 4;

using TaskCall = core::Result<void> (client::TaskRoutes::*)(const core::Context&, std::string_view);

// A completion waits on the daemon no longer than this.
constexpr auto kCompletionWait = std::chrono::seconds(2);
constexpr int64_t kCompletionTasks = 200;

// Adds a command that runs one TaskRoutes method on each id given. call is a pointer to member, so
// pause, resume, start and restart differ only in the arguments passed here. The action copies
// call and verb, since it runs after this function has returned.
void AddTaskActionCommand(Command& root, std::string name, std::string short_help, TaskCall call,
                          std::string verb) {
  root.AddCommand(CommandInfo{
      .name = name,
      .short_help = short_help,
      .long_help = short_help + ". A task id may be abbreviated to a unique prefix.",
      .usage = "ID...",
      .args = MinArgs(1),
      .action = [call, verb](Invocation& inv) -> core::Result<void> {
        return WithClient(inv, [&](const core::Context& ctx, client::Client& c) {
          return ForEachTask(
              ctx, c, inv.args, inv,
              [&](const std::string& id) { return (c.Tasks().*call)(ctx, id); }, verb);
        });
      },
      .complete_args = CompleteTaskIDs,
  });
}

using GlobalCall = core::Result<void> (client::TaskRoutes::*)(const core::Context&);

// The variant for calls that take no id. The call comes first and its error ends the command, so
// the message or {"ok": true} is printed only after success.
void AddGlobalActionCommand(Command& root, std::string name, std::string short_help,
                            GlobalCall call, std::string message) {
  root.AddCommand(CommandInfo{
      .name = name,
      .short_help = short_help,
      .args = ExactArgs(0),
      .action = [call, message](Invocation& inv) -> core::Result<void> {
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              if (auto r = (c.Tasks().*call)(ctx); !r) return r;
              return PrintResult(inv, core::Json{{"ok", true}},
                                 [&](std::FILE* out) { return PrintText(out, message + "\n"); });
            });
      },
  });
}

}  // namespace

// Turns what the user typed into a full task id. The text is first looked up as a whole id, so a
// full id costs one request and wins even if it also begins other ids. Only when that finds
// nothing are the tasks listed and compared by prefix.
core::Result<std::string> ResolveTaskID(const core::Context& ctx, client::Client& client,
                                        std::string_view text) {
  std::string id(core::TrimSpace(text));
  if (id.empty()) return core::Fail(UsageError(core::Error::New("empty task id")));
  auto exact = client.Tasks().GetTask(ctx, id);
  if (exact) return id;
  // Only "not found" leads on to the prefix search. Another error is returned under the typed id,
  // because it does not tell whether the task exists.
  if (!core::Is(exact.error(), core::ErrTaskNotFound) || id.size() < kMinPrefix) {
    return core::Fail(MakeOpError(id, exact.error()));
  }
  std::vector<std::string> matches;
  // The search goes on after a match, since a later page may hold a second one and the message
  // below gives the number of matches.
  for (int i = 0; i < kMaxPrefixPages; ++i) {
    core::TaskFilter filter{.offset = i * kPrefixPage, .limit = kPrefixPage};
    auto page = client.Tasks().ListTasks(ctx, filter);
    if (!page) return core::Fail(MakeOpError(id, page.error()));
    for (const auto& task : page->tasks) {
      if (task.id.starts_with(id)) matches.push_back(task.id);
    }
    // A short page or a reached total ends the search. With 2500 tasks the third page holds 500
    // and is the last; with 2000 the second page is full, but 2 * 1000 >= 2000 spares an empty
    // third request.
    if (std::ssize(page->tasks) < kPrefixPage || (i + 1) * kPrefixPage >= page->total) break;
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return core::Fail(
        core::Errorf("{}: ambiguous task id prefix ({} tasks match)", id, matches.size()));
  }
  return core::Fail(MakeOpError(id, core::ErrTaskNotFound));
}

// Resolves and acts on the ids one at a time, in the order given, and an ordinary failure does not
// stop the ids after it. For three ids where the second is unknown, the first and third are still
// acted on, the JSON array holds three results, and the command ends with kExitFailure.
core::Result<void> ForEachTask(const core::Context& ctx, client::Client& client,
                               const std::vector<std::string>& args, const Invocation& inv,
                               const std::function<core::Result<void>(const std::string&)>& action,
                               std::string_view verb, std::string_view note) {
  core::Json results = core::Json::array();
  bool failed = false;
  for (const auto& arg : args) {
    core::Error err;
    std::string id;
    if (auto resolved = ResolveTaskID(ctx, client, arg); !resolved) {
      err = resolved.error();
    } else {
      id = *resolved;
      if (auto done = action(id); !done) err = MakeOpError(id, done.error());
    }
    if (err) {
      // A cancelled context or an unreachable daemon would spoil the remaining ids as well, so the
      // loop ends here with that one error. JSON results gathered so far are not printed then.
      if (ctx.Err()) return core::Fail(ctx.Err());
      if (core::Is(err, client::ErrDaemonUnreachable)) return core::Fail(err);
      failed = true;
      // A failure is listed under the text as typed, since there may be no resolved id; a success
      // below carries the full id.
      ActionResult result{.id = arg, .ok = false, .error = ErrorText(err)};
      results.push_back(core::ToJson(result));
      if (!inv.json()) {
        fmt::print(inv.err, "dovrik: {}\n", TerminalSafe(result.error));
        // Flushed so that the message is out before the next task's request is waited for.
        std::fflush(inv.err);
      }
      continue;
    }
    results.push_back(core::ToJson(ActionResult{.id = id, .ok = true}));
    if (!inv.json()) {
      std::string line = fmt::format("{} {}", verb, id);
      if (!note.empty()) line += fmt::format(" {}", note);
      // If the output cannot be written the loop stops, and the ids that remain are not acted on.
      if (auto printed = PrintText(inv.out, line + "\n"); !printed) return printed;
    }
  }
  if (inv.json()) {
    if (auto printed = PrintJSON(inv.out, results); !printed) return printed;
  }
  // Each failure has been reported above, on the error stream or in the JSON array, so only the
  // exit status is left to pass on.
  if (failed) return core::Fail(SilentExitError(kExitFailure));
  return {};
}

namespace {

// What became of the task's files, after "Removed <id>".
std::string_view RemovedNote(const core::RemoveOptions& options) {
  std::string_view files = "(files kept)";
  // Tested first because --trash sets delete_files too; the other order would report trashed files
  // as deleted.
  if (options.trash) {
    files = "(files moved to the trash)";
  } else if (options.delete_files) {
    files = "(files deleted)";
  }
  return files;
}

}  // namespace

// Offers task ids for completion. A failure at any step, from the paths to the listing, gives an
// empty list, so completion offers nothing instead of showing an error.
std::vector<std::string> CompleteTaskIDs(const std::vector<std::string>& /*args*/) {
  auto paths = ResolvePaths();
  if (!paths) return {};
  auto c = client::Discover(*paths, {client::WithClientName("cli")});
  if (!c) return {};
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kCompletionWait);
  auto page = (*c)->Tasks().ListTasks(ctx, core::TaskFilter{.archived = false,
                                                            .limit = kCompletionTasks});
  cancel();
  if (!page) return {};
  std::vector<std::string> ids;
  ids.reserve(page->tasks.size());
  for (const core::Task& t : page->tasks) ids.push_back(t.id);
  return ids;
}

void RegisterTaskActionCommands(Command& root) {
  AddTaskActionCommand(root, "pause", "Pause tasks (their progress is kept)",
                       &client::TaskRoutes::PauseTask, "Paused");
  AddTaskActionCommand(root, "resume", "Put paused or failed tasks back in their queue",
                       &client::TaskRoutes::ResumeTask, "Resumed");
  AddTaskActionCommand(root, "start", "Start tasks now, bypassing the queue limits",
                       &client::TaskRoutes::StartTask, "Started");
  AddTaskActionCommand(root, "restart", "Discard the progress of tasks and download them again",
                       &client::TaskRoutes::RestartTask, "Restarted");

  // Filled after AddCommand returns, since the flags are added to the command it gives back. The
  // action shares this struct and reads the values only when run, so each pointer must be set by
  // then.
  struct RemoveFlags {
    const Flag<bool>* delete_files;
    const Flag<bool>* trash;
    const Flag<bool>* keep_history;
  };
  auto flags = std::make_shared<RemoveFlags>();
  Command& remove = root.AddCommand(CommandInfo{
      .name = "remove",
      .aliases = {"rm"},
      .short_help = "Remove downloads from the list",
      .long_help = "Remove downloads from the list. Downloaded files are kept unless\n"
                   "--delete-files is given (--trash moves them to the Dovrik trash instead).",
      .usage = "ID...",
      .args = MinArgs(1),
      .action = [flags](Invocation& inv) -> core::Result<void> {
        // --trash implies deletion: alone it gives delete_files = true and trash = true.
        // keep_history is independent of both.
        core::RemoveOptions options{
            .delete_files = flags->delete_files->value() || flags->trash->value(),
            .trash = flags->trash->value(),
            .keep_history = flags->keep_history->value()};
        return WithClient(inv, [&](const core::Context& ctx, client::Client& c) {
          return ForEachTask(
              ctx, c, inv.args, inv,
              [&](const std::string& id) { return c.Tasks().RemoveTask(ctx, id, options); },
              "Removed", RemovedNote(options));
        });
      },
      .complete_args = CompleteTaskIDs,
  });
  flags->delete_files =
      &remove.AddBoolFlag("delete-files", 0, "also delete the downloaded and partial files");
  flags->trash = &remove.AddBoolFlag("trash", 0,
                                     "move the files to the Dovrik trash (implies --delete-files)");
  flags->keep_history =
      &remove.AddBoolFlag("keep-history", 0, "keep the record in the history (archived)");

  AddGlobalActionCommand(root, "pause-all", "Pause every task", &client::TaskRoutes::PauseAll,
                         "Every task paused.");
  AddGlobalActionCommand(root, "resume-all", "Resume every paused task",
                         &client::TaskRoutes::ResumeAll, "Every paused task resumed.");
}

}  // namespace dovrik::cli
