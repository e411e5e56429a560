// Lexical handling of slash-separated file paths (no file system access): cleaning, joining and
// relative paths with the usual rules (one separator between elements, no "." elements, ".."
// resolved, no trailing separator). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrik::core {

// The shortest equivalent path: "." for an empty one; "/.." at the root stays "/".
std::string CleanFilePath(std::string_view path);
// a and b joined by one separator and cleaned; an empty element is skipped.
std::string JoinFilePath(std::string_view a, std::string_view b);
bool IsAbsFilePath(std::string_view path);
// target relative to base ("x/y", ".", "../z"), both cleaned first; nullopt when one is absolute
// and the other not, or when base would have to climb out of a ".." it starts with.
std::optional<std::string> RelFilePath(std::string_view base, std::string_view target);

}  // namespace dovrik::core
