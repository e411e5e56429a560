// Lexical path helpers behind SafeJoin and OpenBeneath. Pure, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::security::internal {

// The unsafe_path refusal with op "path" that every path rule answers with.
core::Error PathRefusalError(std::string_view message);

// path made absolute against the working directory and cleaned; empty when that fails.
std::string Absolute(std::string_view path);
// The parent of a clean absolute path ("/" is its own parent).
std::string Parent(const std::string& path);

// The elements of a relative path after the lexical rules: absolute and volume forms refused, "."
// dropped, ".." applied (never above the start), every other element checked by the name rules.
core::Result<std::vector<std::string>> RelativeElements(std::string_view rel);

}  // namespace dovrik::security::internal
