// The settings as a JSON tree: merge patches (RFC 7386), laying a file over the defaults, resetting
// one member to its default, finding members the settings records do not define, and the deep copy
// of the typed settings that every reader receives. The settings manager, the settings-file loader
// and the API's settings routes call these. All functions work only on their arguments; those that
// take a tree by non-const reference change it in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/json_tree.h"
#include "config/type_desc.h"
#include "core/error.h"
#include "core/settings.h"

namespace dovrik::config {

// The merged document, compact with members sorted. Fails with "merge patch: target: <cause>" or
// "merge patch: patch: <cause>" when a document does not decode.
core::Result<std::string> MergePatch(std::string_view target, std::string_view patch);

// The one JSON document of data (see ParseJsonTree).
core::Result<JsonValue> DecodeTree(std::string_view data);
// The settings as a tree, written as the settings file writes them; fails with "value is not a
// JSON object" when the top level is no object.
core::Result<JsonValue> ToTree(const core::Settings& settings);
// RFC 7386: a patch that is not an object replaces the target; null members remove; objects merge
// member by member. Changes target in place and returns it.
JsonValue& MergeTree(JsonValue& target, const JsonValue& patch);
// An independent copy (trees are values, so this is a copy).
inline JsonValue CloneTree(const JsonValue& value) { return value; }

// The member names of a dotted path: the text before the first "[", without dots at either end,
// split at every dot ("organize.categories[2].extensions" -> organize, categories).
std::vector<std::string> PathKeys(std::string_view path);
// Resets the member named by keys to the value the same keys name in defaults, or removes it when
// the defaults have none. A member on the way that is not an object is reset whole. Returns whether
// anything was reset (false when the tree lacks the member, or for no keys).
bool ResetExact(JsonValue& tree, const JsonValue& defaults, const std::vector<std::string>& keys);
// ResetExact of the deepest member along keys that the tree holds.
bool ResetPath(JsonValue& tree, const JsonValue& defaults, const std::vector<std::string>& keys);

// The path of the first member of value (depth first, names in byte order) that type does not
// define;
// "" when every member is defined. Raw values and times accept anything; a value of the wrong JSON
// kind is left for the decoder to report.
std::string UnknownField(const TypeDesc& type, const JsonValue& value,
                         const std::string& path = "");
// A record type's JSON member names with their types (a type other than the settings needs
// config/tree_codec.h).
template <class T>
const auto& JsonFields() {
  return Describe<T>().fields;
}
// The type of the member at a dotted key ("downloads.retry.maxRetries"), or null when the settings
// define no such member. List positions and map keys are not part of a key.
const TypeDesc* FindSettingsMember(std::string_view dotted_key);

// A deep copy: the settings are values throughout, so nothing is shared with the source, and absent
// lists stay absent while present empty ones stay present.
inline core::Settings CloneSettings(const core::Settings& s) { return s; }
// Makes every absent list in s present and empty (maps and optional values that are absent stay
// so).
void FillNilSlices(core::Settings& s);

}  // namespace dovrik::config
