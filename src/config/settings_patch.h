// The request side of the settings manager's changes: checking and applying a JSON merge patch to the
// settings, and resetting one section to its defaults. Pure functions of their arguments, safe from
// any thread; the manager calls them under its write lock (the patch check before it).
#pragma once

#include <string_view>

#include "core/error.h"
#include "config/json_tree.h"
#include "core/settings.h"

namespace dovrik::config {

// The patch's tree when it is a JSON object of at most 16 MiB whose members the settings define.
// Refusals are ValidationErrors: "body" with "settings patch too large", "invalid JSON: <cause>" or
// "a settings patch must be a JSON object"; the path of an undefined member with "unknown setting".
[[nodiscard]] core::Result<JsonValue> CheckSettingsPatch(std::string_view patch);

// current with the patch merged in (RFC 7386: null removes a member, which then takes the value a new
// record holds). Errors: "config: encode settings: ..."; a ValidationError at the mismatching member
// ("expected a JSON number, got string"), or of "body" with "invalid settings: <cause>".
[[nodiscard]] core::Result<core::Settings> ApplySettingsPatch(const core::Settings& current,
                                                              const JsonValue& patch);

// current with one top-level section replaced by that of defaults (removed when the defaults leave it
// out, as they do ui). Error: a ValidationError of "section", "unknown settings section \"<name>\"",
// for a name that is no section (version and dotted paths included).
[[nodiscard]] core::Result<core::Settings> ResetSettingsSection(const core::Settings& current,
                                                                const core::Settings& defaults,
                                                                std::string_view section);

}  // namespace dovrik::config
