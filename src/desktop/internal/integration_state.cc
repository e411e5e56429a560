/*
 * Ties each integration key to its member of the state record, so that planning can walk the key
 * list and compare two states without naming members.
 */
#include "desktop/internal/integration_state.h"

#include <algorithm>
#include <vector>

namespace dovrik::desktop {

bool& KeyValue(core::IntegrationState& state, std::string_view key) {
  if (key == kMagnetKey) return state.protocols.magnet;
  if (key == kDovrikKey) return state.protocols.dovrik;
  if (key == kTorrentKey) return state.file_types.torrent;
  if (key == kMetalinkKey) return state.file_types.metalink;
  if (key == kContextMenuKey) return state.context_menu;
  // Autostart has no test of its own; it is what remains, which is why key must be one of
  // kIntegrationKeys.
  return state.autostart;
}

bool KeyValue(const core::IntegrationState& state, std::string_view key) {
  // The cast only shares the lookup; the bool is copied out and nothing is written.
  return KeyValue(const_cast<core::IntegrationState&>(state), key);
}

std::map<std::string, bool> WantChanges(const core::IntegrationState& current,
                                        const core::IntegrationState& wanted) {
  // Iterates in byte order of the keys, contextMenu before fileTypes.torrent, not in the order of
  // kIntegrationKeys.
  std::map<std::string, bool> plan;
  for (std::string_view key : kIntegrationKeys) {
    // With autostart managed and both autostart and magnet going from false to true, the plan
    // holds protocols.magnet alone.
    if (std::find(current.managed_by_app.begin(), current.managed_by_app.end(), key) !=
        current.managed_by_app.end()) {
      continue;
    }
    bool want = KeyValue(wanted, key);
    if (want != KeyValue(current, key)) plan.emplace(std::string(key), want);
  }
  return plan;
}

core::Error JoinedError(const std::map<std::string, core::Error>& errors) {
  std::vector<core::Error> lines;
  // std::map orders its keys by bytes already.
  for (const auto& [key, err] : errors) {
    if (err) lines.push_back(core::Wrap(err, key));
  }
  return core::Join(std::move(lines));
}

void Normalize(core::IntegrationState& state) {
  std::sort(state.managed_by_app.begin(), state.managed_by_app.end());
  std::sort(state.overridden.begin(), state.overridden.end());
}

}  // namespace dovrik::desktop
