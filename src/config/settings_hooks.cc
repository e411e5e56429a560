/*
 * Works out which hooks a settings change must reach. HooksOfChange walks two settings trees side
 * by side through Collect, which builds the dotted path of each difference and adds what HooksFor
 * finds for it. HooksFor in turn joins the hooks of all the table rows that cover the path. No row
 * names kEngine, so it is not part of any result. The table is the one place to edit when a
 * setting gains a reader that must be told.
 */
#include "config/settings_hooks.h"

#include <array>
#include <string>

namespace dovrik::config {
namespace {

constexpr HookSet kAutomation = Bit(Hook::kAutomation);

// Automation keeps a snapshot of the sections its rules and actions read, so a change to any of
// them reaches it; the engine reads every section on use.
constexpr std::array kTable{
    SettingsRow{"version", 0, "the settings file (always 2)"},
    SettingsRow{"general", kAutomation, ""},
    SettingsRow{"general.startOnLogin", Bit(Hook::kDesktop), ""},
    SettingsRow{"downloads", kAutomation, ""},
    SettingsRow{"bandwidth", Bit(Hook::kBandwidth), ""},
    SettingsRow{"bandwidth.globalLimit", Bit(Hook::kTorrentRates), ""},
    SettingsRow{"bandwidth.globalUploadLimit", Bit(Hook::kTorrentRates), ""},
    SettingsRow{"network", kAutomation, ""},
    SettingsRow{"organize", kAutomation, ""},
    SettingsRow{"automation", kAutomation, ""},
    SettingsRow{"security", kAutomation, ""},
    SettingsRow{"privacy", 0, "the engine's task log and every redaction, on each line"},
    SettingsRow{"privacy.logLevel", Bit(Hook::kLogLevel), ""},
    SettingsRow{"media", 0, "the media service, on each job"},
    SettingsRow{"torrent", 0, "the torrent service on its tick (its client's options), the engine"},
    SettingsRow{"torrent.uploadLimit", Bit(Hook::kBandwidth) | Bit(Hook::kTorrentRates), ""},
    SettingsRow{"browser", 0, "the browser routes and the native host, on each request"},
    SettingsRow{"api", 0, "the API server, on each request"},
    SettingsRow{"api.remote", Bit(Hook::kRemoteListener), ""},
    SettingsRow{"assistant", 0, "the assistant, on each request"},
    SettingsRow{"updates", Bit(Hook::kUpdater), ""},
    SettingsRow{"plugins", Bit(Hook::kPlugins), ""},
    SettingsRow{"ui", 0, "the web client only"},
};

// The row must end where the path ends or at a dot, so "api" covers "api" and "api.remote" but not
// "apis". The prefix test comes first and keeps the index row.size() within the path.
bool Covers(std::string_view row, std::string_view path) {
  return path.starts_with(row) && (path.size() == row.size() || path[row.size()] == '.');
}

// Objects are walked member by member (a missing member counts as null), so that a change deep in a
// section reaches only the rows on its path; any other difference is a change of the path itself.
void Collect(const JsonValue& before, const JsonValue& after, std::string& path, HookSet& hooks) {
  // At least one side must be an object and the other an object or null. Two nulls, arrays,
  // scalars, or an object against a scalar are compared as whole values.
  const bool walk = (before.is_object() || before.is_null()) &&
                    (after.is_object() || after.is_null()) &&
                    (before.is_object() || after.is_object());
  if (!walk) {
    if (!(before == after)) hooks |= HooksFor(path);
    return;
  }
  // Stands in for a member that one side lacks. With it, a section that appears or vanishes is
  // walked member by member and reaches the rows below it as well.
  static const JsonValue kNull;
  // One string is shared by the whole recursion. Each visit appends its name and cuts the path
  // back to this length, so the next sibling starts from the same parent.
  const size_t keep = path.size();
  auto visit = [&](const std::string& name, const JsonValue& b, const JsonValue& a) {
    if (keep != 0) path += '.';
    path += name;
    Collect(b, a, path, hooks);
    path.resize(keep);
  };
  // Finds changed and removed members; the second loop adds those present only in after, so no
  // member is visited twice.
  for (const auto& [name, b] : before.object) {
    const JsonValue* a = after.Find(name);
    visit(name, b, a != nullptr ? *a : kNull);
  }
  for (const auto& [name, a] : after.object) {
    if (before.Find(name) == nullptr) visit(name, kNull, a);
  }
}

}  // namespace

std::string_view HookName(Hook hook) {
  switch (hook) {
    case Hook::kBandwidth:
      return "bandwidth";
    case Hook::kTorrentRates:
      return "torrent rates";
    case Hook::kLogLevel:
      return "log level";
    case Hook::kRemoteListener:
      return "remote listener";
    case Hook::kAutomation:
      return "automation";
    case Hook::kDesktop:
      return "desktop";
    case Hook::kUpdater:
      return "updater";
    case Hook::kPlugins:
      return "plugins";
    case Hook::kEngine:
      return "engine";
  }
  // Reached only for a value outside the enum. The switch has no default, which lets compilers
  // warn when a new hook is not handled.
  return "";
}

std::span<const SettingsRow> SettingsTable() { return kTable; }

// Rows add up instead of the nearest one winning: "bandwidth.globalLimit" gets kBandwidth from its
// section and kTorrentRates from its own row. A path that no row covers gives 0.
HookSet HooksFor(std::string_view path) {
  HookSet hooks = 0;
  for (const SettingsRow& row : kTable) {
    if (Covers(row.path, path)) hooks |= row.hooks;
  }
  return hooks;
}

HookSet HooksOfChange(const JsonValue& before, const JsonValue& after) {
  std::string path;
  HookSet hooks = 0;
  Collect(before, after, path, hooks);
  return hooks;
}

}  // namespace dovrik::config
