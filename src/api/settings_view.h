// The settings as the API shows them, and the removal of the member that only clients see.
//
// Clients see the settings without the remote password hash and with api.remote.passwordSet telling
// whether one is stored. A tree read from the API and sent back unchanged must be accepted, so the
// read-only member is dropped from every body before anything looks at it. Pure functions; safe
// from any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::api {

// The client view of s as compact JSON: members of every object in ascending name order, numbers
// with their exact text, every absent list written as [], api.remote.passwordSet added. Fails when
// a raw member holds no JSON or a number is not finite.
[[nodiscard]] core::Result<std::string> ClientSettingsJSON(const core::Settings& s);

// body without api.remote.passwordSet, and without api.remote and api when that leaves them empty.
// A body that is no JSON object, or holds no such member, comes back as it was.
std::string StripClientOnly(std::string body);

}  // namespace dovrik::api
