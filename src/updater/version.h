// Release versions in the form of Semantic Versioning 2.0.0: three numbers, an optional
// pre-release part and an optional build part, parsed with their limits and ordered by the
// standard's precedence. The updater compares the running version with the one its feed announces.
// Pure values and functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::updater {

// The longest version text accepted, before a leading "v" is removed.
inline constexpr size_t kMaxVersionBytes = 128;

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after the first "-"
  std::string build;                    // everything after the first "+", unsplit

  // -1 when this version orders before other, 0 when they have the same precedence (the build
  // never counts), 1 when it orders after.
  int Compare(const Version& other) const;
};

// "1.2.3", "v1.2.3-rc.1+build.5". Errors, the first that applies: "version longer than 128
// characters"; "invalid build metadata in <quoted input>: <why>"; "invalid pre-release in <quoted
// input>: <why>"; "invalid version <quoted input>: want MAJOR.MINOR.PATCH"; "invalid version
// <quoted input>: <why a number field is bad>".
[[nodiscard]] core::Result<Version> ParseVersion(std::string_view text);

}  // namespace dovrik::updater
