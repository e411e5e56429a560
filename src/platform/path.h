// Lexical path helpers (no file system access): absolute-path test, joining and cleaning as the
// per-user folder rules need them. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::platform {

// Whether path starts at the root ("/...").
bool IsAbsPath(std::string_view path);

// The shortest lexically equal path: repeated separators folded, "." elements dropped, ".." elements
// removed with the element before them (and at the root), no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// dir and name joined with one separator and cleaned; an empty part is left out.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace dovrik::platform
