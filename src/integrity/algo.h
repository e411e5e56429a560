// Names and values of checksums: every accepted spelling of a hash algorithm becomes one canonical
// name, every accepted spelling of a digest value (hexadecimal with or without 0x, standard or
// URL-safe base64 with or without padding, structured-field or quoted forms) becomes lower-case
// hexadecimal, so comparing two checksums is comparing two texts. Pure functions over tables built
// once; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::integrity {

// The canonical name of an algorithm spelling, and whether it is known. The name is reduced first
// (trimmed; spaces, hyphens, full stops, slashes and underscores dropped; ASCII lowered), then
// looked up among the aliases. Unknown names give ("", false).
std::pair<std::string, bool> NormalizeAlgo(std::string_view name);

// The ten canonical names in ascending order.
std::vector<std::string> Supported();

// The digest length in bytes of a canonical name, 0 for an unknown one.
size_t DigestSize(std::string_view canonical);

// "integrity: unsupported hash algorithm %q" for the name as given.
core::Error UnsupportedAlgoError(std::string_view name);

// The canonical lower-case hexadecimal form of a digest value for algo (any accepted spelling).
// Errors: the unsupported-algorithm error, or "integrity: invalid <canonical> digest value".
core::Result<std::string> NormalizeDigestValue(std::string_view algo, std::string_view value);

// Whether a and b normalize without error for algo to the same value.
bool Equal(std::string_view algo, std::string_view a, std::string_view b);

}  // namespace dovrik::integrity
