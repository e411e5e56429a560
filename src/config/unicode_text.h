// Unicode white space and case mapping for settings texts (trimming and lower-casing members the
// way people type them, in any script). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::config {

// The text without leading and trailing Unicode white space (separators and the ASCII and Latin-1
// spaces and controls that count as space).
std::string_view TrimSpaceUnicode(std::string_view text);
// Each code point by its simple lower-case mapping; bytes that are not UTF-8 stay as they are.
std::string ToLowerUnicode(std::string_view text);

}  // namespace dovrik::config
