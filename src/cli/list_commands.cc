// dovrik list (ls) and dovrik info.
#include <memory>

#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/task_output.h"
#include "cli/text_forms.h"
#include "cli/with_client.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// The most one task listing returns; ResolveTaskID searches prefixes of this many characters or
// more.
constexpr int64_t kPrefixScanLimit = 1000;
// Also the floor UniquePrefixes gets for shown ids; a lower value here could print a short id that
// ResolveTaskID does not search for.
constexpr size_t kMinPrefixLength = 4;

}  // namespace

// Keeps pointers to the values the command's flags hold, so cmd must outlive any use of this
// object. With an empty all_help no --all flag is made and all is not assigned; such a caller must
// not read it.
void ListFlags::Register(Command& cmd, const std::string& all_help, const std::string& limit_help) {
  status = &cmd.AddStringFlag(
      "status", 0,
      "comma separated statuses (queued, active, paused, waiting, completed, failed...)");
  query = &cmd.AddStringFlag("query", 'q', "full text search over names, URLs, tags and domains");
  limit = &cmd.AddIntFlag("limit", 0, limit_help);
  if (!all_help.empty()) all = &cmd.AddBoolFlag("all", 0, all_help);
}

// Call after Register, since it dereferences the flag pointers. Statuses are checked before the
// limit, so the first bad one is what the user sees. A zero limit passes through unchanged, and
// archived is left for the caller to set.
core::Result<core::TaskFilter> ListFlags::Filter() const {
  auto statuses = ParseStatuses(status->value());
  if (!statuses) return core::Fail(statuses.error());
  if (limit->value() < 0) return core::Fail(core::Error::New("--limit must be positive"));
  return core::TaskFilter{.statuses = std::move(*statuses),
                          .query = std::string(core::TrimSpace(query->value())),
                          .limit = limit->value()};
}

// Costs a second, unfiltered listing besides the page itself, skipped when the page is empty. A
// failure of that listing is not reported: the table is still printed, just without shortened ids.
PageLayout TaskPageLayout(const core::Context& ctx, client::Client& client,
                          const core::TaskPage& page, std::FILE* out) {
  PageLayout layout{.width = TableWidth(out)};
  if (page.tasks.empty()) return layout;
  std::vector<std::string> shown;
  for (const auto& task : page.tasks) shown.push_back(task.id);
  // Ids are time-ordered, so tasks made close together share long prefixes: only the ids of every
  // task tell how short each can be.
  auto everything = client.Tasks().ListTasks(ctx, core::TaskFilter{.limit = kPrefixScanLimit});
  // A partial listing cannot prove a prefix unique. With 1200 tasks and 1000 returned, a prefix
  // may also fit one of the other 200, so shown_ids stays empty.
  if (!everything || everything->total > std::ssize(everything->tasks)) return layout;
  std::vector<std::string> all;
  for (const auto& task : everything->tasks) all.push_back(task.id);
  layout.shown_ids = UniquePrefixes(shown, std::move(all), kMinPrefixLength);
  return layout;
}

void RegisterListCommands(Command& root) {
  // Shared because the action runs long after this function has returned. The lambda copies the
  // pointer before Register fills the flags in below, which works since both see the same object.
  auto flags = std::make_shared<ListFlags>();
  Command& list = root.AddCommand(CommandInfo{
      .name = "list",
      .aliases = {"ls"},
      .short_help = "List downloads",
      .args = ExactArgs(0),
      .action = [flags](Invocation& inv) -> core::Result<void> {
        auto filter = flags->Filter();
        // Bad flag values end here as a usage error, before WithClient is entered.
        if (!filter) return core::Fail(UsageError(filter.error()));
        if (!flags->all->value()) filter->archived = false;
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              auto page = c.Tasks().ListTasks(ctx, *filter);
              if (!page) return core::Fail(page.error());
              // JSON output skips TaskPageLayout and with it the second request.
              if (inv.json()) return PrintTaskPage(inv.out, *page, true);
              return PrintTaskPage(inv.out, *page, false, TaskPageLayout(ctx, c, *page, inv.out));
            });
      },
  });
  flags->Register(list, "include archived tasks (history)",
                  "maximum number of tasks (default: the server page size, 100)");

  root.AddCommand(CommandInfo{
      .name = "info",
      .short_help = "Show the details of a download",
      .usage = "ID",
      .args = ExactArgs(1),
      .action = [](Invocation& inv) -> core::Result<void> {
        return WithClient(inv,
                          [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
                            // The argument may be a prefix, so it is resolved first; a failure of
                            // GetTask then names the full id instead of what was typed.
                            auto id = ResolveTaskID(ctx, c, inv.args[0]);
                            if (!id) return core::Fail(id.error());
                            auto task = c.Tasks().GetTask(ctx, *id);
                            if (!task) return core::Fail(MakeOpError(*id, task.error()));
                            if (inv.json()) return PrintJSON(inv.out, core::ToJson(*task));
                            return PrintTaskInfo(inv.out, *task);
                          });
      },
      .complete_args = CompleteTaskIDs,
  });
}

}  // namespace dovrik::cli
