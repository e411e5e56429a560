// Member-by-member operations on settings documents held as JSON trees: RFC 7386 merging, member
// paths, resets to the defaults. Used by the settings loader and manager. Pure functions of their
// arguments; the ones that take a tree by reference change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/settings.h"

namespace dovrik::config {

// The one JSON document of data (white space around it allowed).
[[nodiscard]] core::Result<core::Json> DecodeTree(std::string_view data);

// The settings as a tree (an object).
[[nodiscard]] core::Result<core::Json> ToTree(const core::Settings& s);

// RFC 7386: patch applied to target (changed in place and returned).
core::Json MergeTree(core::Json target, const core::Json& patch);

// The member names of a path text: the part before the first "[", without dots at either end,
// split at each ".".
std::vector<std::string> PathKeys(std::string_view path);

// Resets the member keys name in tree to the value keys name in defaults (removes it when the defaults
// have none); a non-object on the way is reset whole. Whether anything was reset.
bool ResetExact(core::Json& tree, const core::Json& defaults, const std::vector<std::string>& keys);

// ResetExact of the deepest existing member along keys.
bool ResetPath(core::Json& tree, const core::Json& defaults, const std::vector<std::string>& keys);

// The path of the first member of a settings tree that the records do not define, or "".
std::string UnknownField(const core::Json& tree);

// Every absent list of s made present and empty.
void FillNilSlices(core::Settings& s);

}  // namespace dovrik::config
