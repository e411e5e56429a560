// The form of settings.json: two-space indentation, a space after each colon, record members in record
// order, map members in ascending key order, empty objects and lists as {} and [], "<", ">", "&",
// U+2028 and U+2029 inside strings escaped, the free ui values written exactly as given (their number
// literals kept). Used by the settings loader and manager. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::config {

// The settings in the file's form, without the final line break. Error: a ui value that is not one
// JSON value.
[[nodiscard]] core::Result<std::string> EncodeSettingsFile(const core::Settings& s);

// Re-indents valid JSON text with two spaces per level, ": " after names, {} and [] for empty
// containers, and the escapes above inside strings; number literals and string contents stay as they
// are. The input must be valid JSON (as produced by an encoder or checked by a parser).
std::string IndentJSON(std::string_view text);

}  // namespace dovrik::config
