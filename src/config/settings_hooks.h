// Who reacts to a change of which setting. Each row of the table names a path of the settings tree
// (a section or a member) and the hooks that apply it; a path's hooks are those of every row that
// is the path itself or one of its ancestors. A row without hooks marks settings that are read on
// use: whoever needs them takes the manager's current snapshot each time, so a commit needs to tell
// no one. The manager calls, after each commit, the hooks of the paths it changed, each once (see
// Manager::Watch); kEngine is called for every commit, changed or not.
// The table is constant; every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "config/json_tree.h"

namespace dovrik::config {

// In the order the manager calls them after a commit: the appliers first, the engine (which tells
// clients and wakes its scheduler) last.
enum class Hook : uint8_t {
  kBandwidth,       // the bandwidth manager refreshes its limits, schedule and rules
  kTorrentRates,    // the torrent service moves the library's rate caps
  kLogLevel,        // the daemon's log level
  kRemoteListener,  // the API server starts, moves or stops the remote listener
  kAutomation,      // automation takes its snapshot and runs a pass
  kDesktop,         // the desktop integration registers or removes the login item
  kUpdater,         // the updater rearms its check
  kPlugins,         // the plugin host starts and stops plugins
  kEngine,          // every commit: settings.updated, and the scheduler woken
};
inline constexpr int kHookCount = static_cast<int>(Hook::kEngine) + 1;

using HookSet = uint32_t;
constexpr HookSet Bit(Hook hook) { return HookSet{1} << static_cast<int>(hook); }
constexpr bool Has(HookSet set, Hook hook) { return (set & Bit(hook)) != 0; }

std::string_view HookName(Hook hook);

struct SettingsRow {
  std::string_view path;    // a dotted JSON path: "bandwidth", "api.remote"
  HookSet hooks;            // 0: read on use
  std::string_view reader;  // who reads it on use, for a row without hooks
};

// Every top-level section has a row, so every path is covered by one.
std::span<const SettingsRow> SettingsTable();

// The hooks of the rows that are path or one of its ancestors.
HookSet HooksFor(std::string_view path);

// The hooks of every path whose value differs between two settings trees (kEngine not included).
HookSet HooksOfChange(const JsonValue& before, const JsonValue& after);

}  // namespace dovrik::config
