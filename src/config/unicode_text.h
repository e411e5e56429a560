// Unicode case mapping for settings texts (lower-casing members the way people type them, in any
// script; trimming is core::TrimUnicodeSpace). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::config {

// Each code point by its simple lower-case mapping; bytes that are not UTF-8 stay as they are.
std::string ToLowerUnicode(std::string_view text);

}  // namespace dovrik::config
