/*
 * Turns the updater's results into text for the terminal. For a check, DescribeCheck prints a
 * version table, then the sentence from CheckSummary and, for an available release, the notes that
 * ReleaseNotes picks. ReportApply and ReportRollback build their text whole, share the restart
 * advice of RestartLine and print once.
 */
#include "cli/update/report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <vector>

#include "cli/output.h"
#include "core/text.h"

namespace dovrik::update {
namespace {

std::string RestartLine(bool via_daemon) {
  if (via_daemon) {
    return "Restart Dovrik to run it: quit the desktop app and open it again, or run \"dovrik "
           "shutdown\" then \"dovrik daemon --background\".";
  }
  return "The daemon is not running: it runs this version at its next start.";
}

// The offset plays no part: a release at 00:30 on 2 January at +02:00 is 22:30 UTC the day before,
// so it shows 1 January.
std::string Day(const core::OffsetTime& t) {
  return core::FormatRFC3339(t.utc).substr(0, 10);  // UTC, YYYY-MM-DD
}

}  // namespace

// The first matching branch wins, so the order carries meaning. The cases with available set come
// first, and the desktop installer stands before the general one, whose condition it would also
// meet. Below them the reason decides, once together with the install kind.
std::string CheckSummary(const updater::CheckResult& r) {
  if (r.available && r.can_apply && r.install_kind == "desktop") {
    return fmt::format(
        "Dovrik {} is available: \"dovrik update apply\" downloads and verifies its installer.",
        r.latest);
  }
  if (r.available && r.can_apply) {
    return fmt::format("Dovrik {} is available: run \"dovrik update apply\" to install it.",
                       r.latest);
  }
  if (r.available && r.reason == "package_managed") {
    return fmt::format(
        "Dovrik {} is available: Dovrik was installed by a package manager, update it with that "
        "package manager.",
        r.latest);
  }
  // Takes any available release that cannot be applied, whatever the reason, unless it is
  // "package_managed".
  if (r.available) {
    return fmt::format(
        "Dovrik {} is available, but the release has no {} package for this system: download it "
        "from the release page.",
        r.latest, r.install_kind);
  }
  // A packaged copy has no key since its package manager updates it: that is what to say.
  if (r.reason == "no_update_key" && r.install_kind == "package") {
    return "This copy of Dovrik was installed by a package manager, which updates it (apt, for "
           "the Debian package): it takes no updates from the update feed.";
  }
  if (r.reason == "no_update_key") {
    return "This build takes no updates: it has no key to verify the update feed with.";
  }
  if (r.reason == "restart_required") {
    return fmt::format("Dovrik {} is already installed: restart Dovrik to run it.", r.latest);
  }
  if (r.reason == "development_build") {
    return fmt::format(
        "This is a development build ({}): it is not updated through the update feed.", r.current);
  }
  if (r.reason == "older_than_current") {
    return fmt::format("Dovrik {} is up to date (the update feed announces {}).", r.current,
                       r.latest);
  }
  if (r.reason == "prerelease_ignored") {
    return fmt::format(
        "Dovrik {} is up to date (the pre-release {} is ignored on the stable channel, see "
        "updates.channel).",
        r.current, r.latest);
  }
  // An empty reason and one not handled above both end here.
  return fmt::format("Dovrik {} is up to date.", r.current);
}

std::string ReleaseNotes(const std::map<std::string, std::string>& notes, const EnvLookup& env) {
  if (notes.empty()) return "";
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = core::AsciiLower(env(name));
    // "C" is too short to name a language, so with LC_ALL=C, no LC_MESSAGES and LANG=de_DE.UTF-8
    // the code becomes "de".
    if (value.size() < 2) continue;
    if (auto it = notes.find(value.substr(0, 2)); it != notes.end()) return it->second;
    // A language without notes does not pass the choice on: LC_ALL=fr_FR with LANG=de_DE goes on
    // to "en", not to "de".
    break;
  }
  if (auto it = notes.find("en"); it != notes.end()) return it->second;
  // The map is sorted and known not to be empty here, so this is its alphabetically first code.
  return notes.begin()->second;
}

core::Result<void> DescribeCheck(std::FILE* out, const updater::CheckResult& r,
                                 const EnvLookup& env) {
  // Without a key the sentence stands alone, with no version table.
  if (r.reason == "no_update_key") return cli::PrintText(out, CheckSummary(r) + "\n");
  cli::Table table = cli::NewTable(out);
  table.Row(std::vector<std::string>{
      "Current version:", fmt::format("{} ({} installation)", r.current, r.install_kind)});
  if (!r.latest.empty()) {
    // With both parts the cell reads like "1.5.0 (stable, published 2026-01-02)"; with neither,
    // the parentheses are left out.
    std::vector<std::string> parts;
    if (!r.channel.empty()) parts.push_back(r.channel);
    if (r.published_at) parts.push_back("published " + Day(*r.published_at));
    std::string latest = r.latest;
    if (!parts.empty()) latest += fmt::format(" ({})", fmt::join(parts, ", "));
    table.Row(std::vector<std::string>{"Latest version:", latest});
  }
  // The table has to be written before the summary, which goes to the stream directly.
  if (auto flushed = table.Flush(); !flushed) return flushed;
  std::string text = CheckSummary(r) + "\n";
  const std::string notes = r.available ? ReleaseNotes(r.notes, env) : "";
  if (!notes.empty()) {
    text += "\nRelease notes:\n";
    std::string_view rest = notes;
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    // Lines are made terminal-safe one at a time, with the line feeds added outside that call.
    // Notes of "a", an empty line and "b" give three indented lines; "b" has no line feed after
    // it, so substr takes the whole rest and the loop ends.
    while (true) {
      const size_t nl = rest.find('\n');
      text += "  " + cli::TerminalSafe(rest.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return cli::PrintText(out, text);
}

core::Result<void> ReportApply(std::FILE* out, const updater::ApplyResult& r, bool via_daemon) {
  std::string text;
  // Tested first, so a downloaded installer is reported as such whatever applied says.
  if (r.launch_required) {
    text = fmt::format(
        "The Dovrik {} installer was downloaded and verified:\n  {}\nRun it to update the desktop "
        "app (Settings > Updates in the app launches it for you).\n",
        r.version, r.installer_path);
  } else if (!r.applied) {
    text = fmt::format("Nothing was installed (Dovrik {}).\n", r.version);
  } else {
    text = fmt::format("Dovrik {} installed. Replaced:\n", r.version);
    for (const std::string& path : r.replaced) {
      // Only the file name is repeated: /opt/dovrik/bin/dovrik is listed in full, its kept copy as
      // dovrik.old.
      text += fmt::format("  {} (previous version kept as {}.old)\n", path,
                          std::filesystem::path(path).filename().string());
    }
    text +=
        RestartLine(via_daemon) + "\n\"dovrik update rollback\" restores the previous version.\n";
  }
  return cli::PrintText(out, text);
}

core::Result<void> ReportRollback(std::FILE* out, const updater::RollbackResult& r,
                                  bool via_daemon) {
  std::string text = "Previous version restored:\n";
  for (const std::string& path : r.restored) text += "  " + path + "\n";
  text += RestartLine(via_daemon) + "\n";
  return cli::PrintText(out, text);
}

}  // namespace dovrik::update
