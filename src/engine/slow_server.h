// The source rules of the slow-server check.
#pragma once

#include <string_view>

namespace dovrik::engine {

// Whether a per-source bandwidth rule covers a task source: both trimmed and lower-cased; an
// empty source never; else equal, or matching the shell-style pattern (a malformed one matches
// nothing).
bool SourceMatches(std::string_view pattern, std::string_view source);

}  // namespace dovrik::engine
