// How the texts of a Metalink document become record values: clipping, file paths, URL checks,
// priorities and dates. Used by the parser and by its tests; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace dovrik::metalink::internal {

// Control characters (below 32, and 127) as spaces, invalid UTF-8 as U+FFFD, then cut to at most
// n bytes, never inside a UTF-8 sequence.
std::string Clip(std::string_view text, size_t n);

// A document's file name as a safe relative path: backslashes as "/", empty and "." parts
// dropped, a path that is absolute, names a drive or climbs with ".." flattened to its last part,
// otherwise at most the last 32 levels, every part sanitized. changed: the result differs from
// the trimmed input. An empty result means no usable name.
std::pair<std::string, bool> CleanPath(std::string_view name);

// The trimmed text when it can be a download or meta URL: 1 to 16384 bytes, no byte of 32 or
// below or 127, a scheme, and a host unless the scheme is magnet. Any scheme passes.
std::optional<std::string> ValidURL(std::string_view text);

// An attribute value by local name; nullptr when absent.
using Attrs = std::vector<std::pair<std::string, std::string>>;
const std::string* FindAttr(const Attrs& attrs, std::string_view local);

// The priority of an element: priority 1..999999, else 101 - preference (0..100), else 999999.
int PriorityOf(const Attrs& attrs);

// A decimal integer with an optional sign, the whole text; nullopt otherwise (or on overflow).
std::optional<int64_t> ParseDecimal(std::string_view text);

// RFC 3339, RFC 1123 (zone name or numeric), RFC 822 (zone name or numeric) in UTC; the zero time
// when none fits.
core::Time ParseTime(std::string_view text);

// The Unicode-trimmed text.
std::string Trim(std::string_view text);

}  // namespace dovrik::metalink::internal
