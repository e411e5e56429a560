/*
 * Formats tasks for people or as JSON: a page becomes a table, one task becomes labelled lines,
 * and times are shown in the local zone. Both printers collect rows in a Table and write them with
 * Flush, whose error they return. UniquePrefixes shortens ids from plain strings; the page printer
 * takes its ids from the layout it is given, so the caller has to link the two.
 */
#include "cli/task_output.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/text_forms.h"
#include "core/contracts.h"
#include "core/enum_names.h"
#include "core/json.h"
#include "core/meta_keys.h"
#include "core/timefmt.h"
#include "security/redact.h"

namespace dovrik::cli {
namespace {

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// The states in which one task's details include speed, ETA and connections.
bool ShowsTransfer(core::Status s) {
  return s == core::Status::kActive || s == core::Status::kProcessing ||
         s == core::Status::kSeeding;
}

}  // namespace

std::string LocalRFC3339(core::Time t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  // The cast truncates toward zero, which is one second late for a time before 1970 with a
  // fraction: -0.5 s becomes 0, and this step takes it to -1, the second it lies in.
  if (t < std::chrono::time_point_cast<std::chrono::seconds>(t)) --secs;
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of 19800 seconds gives 19800 / 3600 = 5 and 19800 / 60 % 60 = 30, so "+05:30". The
  // sign is taken off first because a negative value would put a minus in both parts.
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off / 60 % 60);
}

std::map<std::string, std::string, std::less<>> UniquePrefixes(
    const std::vector<std::string>& shown, std::vector<std::string> all, size_t min_length) {
  // shown is merged in so that each of its ids can be found below. Duplicates must then go, or an
  // id's neighbour would be its own copy and force the whole id.
  all.insert(all.end(), shown.begin(), shown.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  auto common = [](std::string_view a, std::string_view b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
  };
  // In sorted order the ids sharing the longest prefix with an id are its neighbours.
  std::map<std::string, std::string, std::less<>> prefixes;
  for (const std::string& id : shown) {
    // This finds the id itself, because shown was merged into all; so at is not the end and
    // std::next(at) is valid.
    auto at = std::lower_bound(all.begin(), all.end(), id);
    size_t shared = 0;
    if (at != all.begin()) shared = std::max(shared, common(id, *std::prev(at)));
    if (std::next(at) != all.end()) shared = std::max(shared, common(id, *std::next(at)));
    // One character past the longest shared part sets the id apart. With min_length 4, "abcd12"
    // beside "abcd34" shares 4 and becomes "abcd1"; "abce00" after "abcd34" shares 3 and becomes
    // "abce". An id that begins its neighbour has shared equal to its own length, and substr then
    // stops at the whole id.
    prefixes[id] = id.substr(0, std::max(shared + 1, min_length));
  }
  return prefixes;
}

namespace {

// A seeding task downloads nothing: its speed is the upload's, labelled so.
std::string SpeedText(const core::Task& task) {
  // A seeding task without torrent details falls through to the plain speed.
  if (task.status == core::Status::kSeeding && task.torrent) {
    return "up " + HumanSpeed(task.torrent->upload_speed);
  }
  return HumanSpeed(task.speed);
}

}  // namespace

core::Result<void> PrintTaskPage(std::FILE* w, const core::TaskPage& page, bool json,
                                 const PageLayout& layout) {
  if (json) return PrintJSON(w, core::ToJson(page));
  if (page.tasks.empty()) return PrintText(w, "No tasks.\n");
  Table table = NewTable(w);
  table.Row("ID\tNAME\tSTATUS\tPROGRESS\tSIZE\tSPEED\tETA");
  for (const auto& task : page.tasks) {
    auto shown = layout.shown_ids.find(task.id);
    table.Row(std::vector<std::string>{shown == layout.shown_ids.end() ? task.id : shown->second,
                                       task.name,
                                       StatusText(task), HumanProgress(task), HumanBytes(task.size),
                                       SpeedText(task), HumanETA(task)});
  }
  // Column 1, counting from 0, is NAME, the one that gives way when the table is too wide.
  table.FitTo(layout.width, {1});
  if (auto flushed = table.Flush(); !flushed) return flushed;
  // A page of 100 out of 250 ends with "100 of 250 tasks".
  if (std::ssize(page.tasks) < page.total) {
    return PrintText(w, fmt::format("{} of {} tasks (use --limit to see more).\n",
                                    page.tasks.size(), page.total));
  }
  return {};
}

core::Result<void> PrintTaskInfo(std::FILE* w, const core::Task& task) {
  Table table = NewTable(w);
  auto line = [&](std::string_view label, const std::string& value) {
    // Empty values drop their line here, so the calls below can pass optional text without testing
    // it.
    if (!value.empty()) table.Row(std::vector<std::string>{std::string(label) + ":", value});
  };
  line("ID", task.id);
  line("Name", task.name);
  line("URL", security::RedactURL(task.url));
  for (const auto& mirror : task.mirrors) line("Mirror", security::RedactURL(mirror));
  line("Kind", task.kind == core::Kind::kNone ? "" : std::string(core::ToString(task.kind)));
  line("Status", StatusText(task));
  line("Phase", task.phase);
  line("Directory", task.dir);
  line("Path", task.path);
  line("Size", HumanBytes(task.size));
  line("Downloaded", fmt::format("{} ({})", HumanBytes(task.downloaded), HumanProgress(task)));
  if (ShowsTransfer(task.status)) {
    line("Speed", SpeedText(task));
    // A negative eta means no estimate; the dash keeps the line, which an empty string would drop.
    line("ETA", task.eta >= 0 ? HumanDuration(std::chrono::seconds(task.eta)) : "-");
    line("Connections", std::to_string(task.connections));
  }
  line("Priority", PriorityName(task.priority));
  line("Queue", task.queue_id);
  line("Group", task.group_id);
  line("Category", task.category);
  line("Tags", Joined(task.tags, ", "));
  line("Source", task.source);
  line("Resumable", task.resumable ? "true" : "false");
  if (task.options.checksum) {
    line("Expected", task.options.checksum->algo + ":" + task.options.checksum->value);
  }
  line("SHA-256", task.sha256);
  line("Warnings", Joined(task.warnings, ", "));
  if (task.error) line("Error", TaskErrorText(task));
  if (auto at = task.meta.find(core::meta::kRetryAt); at != task.meta.end()) {
    // Text that does not parse as a time leaves the line out instead of failing the printout.
    if (auto when = core::ParseRFC3339(at->second)) line("Next attempt", LocalRFC3339(*when));
  }
  line("Attempts", std::to_string(task.attempts));
  line("Created", LocalRFC3339(task.created_at));
  if (task.scheduled_at) line("Scheduled", LocalRFC3339(*task.scheduled_at));
  if (task.completed_at) line("Completed", LocalRFC3339(*task.completed_at));
  return table.Flush();
}

}  // namespace dovrik::cli
