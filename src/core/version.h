// The program's version, as `dovrik version`, the API and daemon.json report it, and the platform
// it was built for, in the names that clients and the update feed use.
#pragma once

#include <string_view>

namespace dovrik::core {
std::string_view Version();
// The source revision the build was configured from (a short git hash); empty when unknown.
std::string_view Commit();
// When the build was configured, RFC 3339 in UTC ("2026-12-18T06:40:00Z"); empty when unknown.
std::string_view BuildDate();

// "linux", "darwin", "windows".
constexpr std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The processor this build runs on: "amd64", "arm64", "386", else "unknown". The build's, not the
// kernel's: a 32-bit build on a 64-bit kernel needs 32-bit updates.
constexpr std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}
}  // namespace dovrik::core
