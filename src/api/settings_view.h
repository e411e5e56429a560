// The settings as the API shows them, and the removal of the member that only clients see.
//
// Clients see the settings without the remote password hash and with api.remote.passwordSet telling
// whether one is stored. A tree read from the API and sent back unchanged must be accepted, so the
// read-only members are dropped from every body before anything looks at it: api.remote.passwordSet
// and the top-level "warnings", the consequences of the settings that a user would not guess. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::api {

// A proxy is the only way out for BitTorrent: everything that would go around it stays off.
inline constexpr std::string_view kTorrentProxyWarning =
    "With a proxy set, BitTorrent switches off DHT, uTP, local peer discovery, port mapping "
    "(UPnP and NAT-PMP), incoming connections and UDP trackers, so that no traffic goes around "
    "the proxy.";

// What the settings s switch off or change without saying so; empty for most settings.
std::vector<std::string> SettingsWarnings(const core::Settings& s);

// The client view of s as compact JSON: members of every object in ascending name order, numbers
// with their exact text, every absent list written as [], api.remote.passwordSet added, and
// "warnings" (a list of texts) when SettingsWarnings has any. Fails when a raw member holds no
// JSON or a number is not finite.
[[nodiscard]] core::Result<std::string> ClientSettingsJSON(const core::Settings& s);

// body without "warnings" and api.remote.passwordSet, and without api.remote and api when that
// leaves them empty.
// A body that is no JSON object, or holds no such member, comes back as it was.
std::string StripClientOnly(std::string body);

}  // namespace dovrik::api
