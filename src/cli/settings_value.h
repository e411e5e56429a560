// The pieces of `dovrik settings` that need no daemon: reading a dotted settings path, building the
// merge patch that sets one member, walking the settings tree to one member (members the JSON
// leaves out because they are empty read as their empty value, known from the settings' member
// tables) and printing a member. Pure functions, safe from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_tree.h"
#include "config/type_desc.h"
#include "core/error.h"

namespace dovrik::cli {

// The member names of "downloads.maxActive" (trimmed). Errors: "empty settings path", "invalid
// settings path %q (use dotted member names such as downloads.maxActive)".
[[nodiscard]] core::Result<std::vector<std::string>> ParseSettingsPath(std::string_view text);

// The compact merge patch that sets the member at path to value: the trimmed text when it is JSON,
// else the text as typed as a JSON string. Errors: "array elements cannot be set one by one (%q):
// set the whole array", "invalid value".
[[nodiscard]] core::Result<std::string> SettingsPatch(const std::vector<std::string>& path,
                                                      std::string_view value);

// The member at path of the settings tree (the whole tree for an empty path), type describing the
// tree. Errors: "unknown setting %q", "unknown setting %q (%q is not an object)", "%q: no element
// %q (the array has %d elements)".
[[nodiscard]] core::Result<config::JsonValue> SettingsValue(const config::JsonValue& tree,
                                                            const config::TypeDesc& type,
                                                            const std::vector<std::string>& path);

// What a member of this type reads as when the JSON leaves it out: [] for a list, {} for a map,
// null for a value of any kind, a record with each member at its empty value, 0, false or "".
config::JsonValue EmptySettingValue(const config::TypeDesc* type);

// value as JSON indented by two spaces, numbers as their literal text, members in order.
std::string IndentedTree(const config::JsonValue& value);

// A text bare, null, booleans and numbers as their JSON text, objects and lists indented; a line
// feed after it. With json, always the indented JSON. Error: the write failure.
[[nodiscard]] core::Result<void> PrintSettingsValue(std::FILE* w, const config::JsonValue& value,
                                                    bool json);

}  // namespace dovrik::cli
