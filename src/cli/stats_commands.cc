// dovrik stats and dovrik history.
#include <memory>

#include <fmt/format.h>

#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/task_output.h"
#include "cli/text_forms.h"
#include "cli/with_client.h"
#include "core/json.h"

namespace dovrik::cli {
namespace {

// Builds the JSON form with the daily totals under "days" in place of "history". stats is taken by
// value, so clearing the list leaves the caller's copy alone and spares converting its entries.
core::Json StatsJSON(core::GlobalStats stats, const std::vector<core::DayStats>& days) {
  stats.history.clear();
  core::Json out = core::ToJson(stats);
  out.erase("history");
  // With no days the key is left out, both without --days and when the history comes back empty.
  if (!days.empty()) out["days"] = core::ToJson(days);
  return out;
}

// The rows for upload speed, speed limit and seeding appear only above zero; the others stay even
// at 0, so a missing row is not mistaken for a missing count.
core::Result<void> PrintStats(std::FILE* w, const core::GlobalStats& s,
                              const std::vector<core::DayStats>& days) {
  Table table = NewTable(w);
  auto row = [&](std::string label, std::string value) {
    table.Row(std::vector<std::string>{std::move(label) + ":", std::move(value)});
  };
  row("Download speed", HumanSpeed(s.download_speed));
  if (s.upload_speed > 0) row("Upload speed", HumanSpeed(s.upload_speed));
  if (s.effective_limit > 0) row("Speed limit", HumanSpeed(s.effective_limit));
  row("Active", std::to_string(s.active));
  row("Queued", std::to_string(s.queued));
  row("Waiting", std::to_string(s.waiting));
  row("Paused", std::to_string(s.paused));
  if (s.seeding > 0) row("Seeding", std::to_string(s.seeding));
  row("Completed", std::to_string(s.completed));
  row("Failed", std::to_string(s.failed));
  row("Downloaded today", HumanBytes(s.downloaded_today));
  row("Downloaded in total", HumanBytes(s.downloaded_total));
  row("Network", std::string(s.online ? "online" : "offline") + (s.metered ? " (metered)" : ""));
  // The first table is flushed before the blank line and the second table, which keeps the output
  // in order; a failed write ends the printing.
  if (auto flushed = table.Flush(); !flushed) return flushed;
  if (days.empty()) return {};
  if (auto printed = PrintText(w, "\n"); !printed) return printed;
  Table per_day = NewTable(w);
  per_day.Row("DATE\tDOWNLOADED\tUPLOADED\tCOMPLETED\tFAILED");
  for (const auto& d : days) {
    per_day.Row(std::vector<std::string>{d.date, HumanBytes(d.downloaded), HumanBytes(d.uploaded),
                                         std::to_string(d.completed), std::to_string(d.failed)});
  }
  return per_day.Flush();
}

}  // namespace

void RegisterStatsCommands(Command& root) {
  // The action needs the flag, but the flag can be added only to the command that AddCommand
  // returns. The shared holder breaks that circle: it is null until AddIntFlag fills it below, and
  // the action reads it only when the command runs.
  auto days = std::make_shared<const Flag<int64_t>*>();
  Command& stats = root.AddCommand(CommandInfo{
      .name = "stats",
      .short_help = "Show the transfer statistics",
      .args = ExactArgs(0),
      .action = [days](Invocation& inv) -> core::Result<void> {
        int64_t n = (*days)->value();
        // Checked before the client is set up, so a bad value fails as a usage error without a
        // request. 0, the default, passes and means no daily totals.
        if (n < 0) return core::Fail(UsageError("--days must be positive"));
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              auto global = c.Stats(ctx);
              if (!global) return core::Fail(global.error());
              std::vector<core::DayStats> per_day;
              if (n > 0) {
                // The cap keeps the cast to int in range: 5000000000 becomes 1073741824 (1 << 30)
                // instead of overflowing.
                auto history = c.StatsHistory(ctx, static_cast<int>(std::min<int64_t>(n, 1 << 30)));
                if (!history) return core::Fail(history.error());
                per_day = std::move(*history);
              }
              // per_day is empty when n is 0, and both forms then leave out the daily part.
              if (inv.json()) return PrintJSON(inv.out, StatsJSON(*global, per_day));
              return PrintStats(inv.out, *global, per_day);
            });
      },
  });
  *days = &stats.AddIntFlag("days", 0, "also show the totals of the last N days");

  // Same arrangement as for days: the action holds the shared flags, and Register below ties them
  // to the command before it can run.
  auto flags = std::make_shared<ListFlags>();
  Command& history = root.AddCommand(CommandInfo{
      .name = "history",
      .short_help = "List the download history (completed, failed and archived downloads included)",
      .args = ExactArgs(0),
      .action = [flags](Invocation& inv) -> core::Result<void> {
        // The filter is built from the flags first, so a bad one is a usage error and WithClient
        // is not entered.
        auto filter = flags->Filter();
        if (!filter) return core::Fail(UsageError(filter.error()));
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              auto page = c.Tasks().History(ctx, *filter);
              if (!page) return core::Fail(page.error());
              // The layout is worked out with the client for the table only; JSON output needs
              // neither shortened ids nor a width, so that work is skipped.
              if (inv.json()) return PrintTaskPage(inv.out, *page, true);
              return PrintTaskPage(inv.out, *page, false, TaskPageLayout(ctx, c, *page, inv.out));
            });
      },
  });
  flags->Register(history, "", "maximum number of tasks (default: the server page size, 100)");
}

}  // namespace dovrik::cli
