// Helpers of the txt format that the CSV format and the tests share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "importer/internal/builder.h"

namespace dovrik::importer {

// The found link without trailing punctuation, and without a closing ")" or "]" that has no
// opening partner in it.
std::string TrimURLTail(std::string_view text);
// Whether text starts with "/" (not "//"), "./" or "../".
bool IsRelativeRef(std::string_view text);
// An aria2 "out" value as (sub-directory, name).
std::pair<std::string, std::string> SplitNamePath(std::string_view value);
// Applies one option line to the pending entry; unknown names change nothing.
void ApplyAria2Option(Builder& b, RawItem& pending, int64_t line, std::string_view name,
                      std::string_view value);

}  // namespace dovrik::importer
