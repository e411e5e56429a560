// The desktop integration's state record and what is done with it: the integration keys in their
// fixed order, the change plan between a current and a wanted state, the joining of per-key
// errors and the normal form of an answer. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/system_info.h"

namespace dovrik::desktop {

inline constexpr std::string_view kAutostartKey = "autostart";
inline constexpr std::string_view kMagnetKey = "protocols.magnet";
inline constexpr std::string_view kDovrikKey = "protocols.dovrik";
inline constexpr std::string_view kTorrentKey = "fileTypes.torrent";
inline constexpr std::string_view kMetalinkKey = "fileTypes.metalink";
inline constexpr std::string_view kContextMenuKey = "contextMenu";

// The order of planning and of applying.
inline constexpr std::array<std::string_view, 6> kIntegrationKeys = {
    kAutostartKey, kMagnetKey, kDovrikKey, kTorrentKey, kMetalinkKey, kContextMenuKey};

// The member of state that key names; key must be one of kIntegrationKeys.
bool& KeyValue(core::IntegrationState& state, std::string_view key);
bool KeyValue(const core::IntegrationState& state, std::string_view key);

// Key to wanted value, for each key whose wanted value differs from the current one, but for the
// keys that current lists in managed_by_app. browsers, managed_by_app and overridden of wanted play
// no part.
std::map<std::string, bool> WantChanges(const core::IntegrationState& current,
                                        const core::IntegrationState& wanted);

// No error for no failures; otherwise one error of "<key>: <cause>" lines in ascending byte order
// of the keys, every cause still reachable (a ValidationError or a sentinel inside keeps deciding
// the API's answer).
core::Error JoinedError(const std::map<std::string, core::Error>& errors);

// managed_by_app and overridden sorted in ascending byte order.
void Normalize(core::IntegrationState& state);

}  // namespace dovrik::desktop
