/*
 * Environment lookups with fallbacks, each returning owned strings, so results outlive later
 * changes to the environment.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

extern char** environ;

namespace dovrik::platform {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string UserHomeDir() {
  if (std::string home = Getenv("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes then serve.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // The views borrow the names in overrides, which outlives this set.
  std::set<std::string_view> names;
  for (const auto& [name, value] : overrides) names.insert(name);
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // For "A=b=c" the first '=' splits, giving name "A" and value "b=c"; entries without '=' are
    // dropped.
    if (eq == std::string_view::npos || names.contains(entry.substr(0, eq))) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  if (!dir.empty() && dir[0] == '/') return dir;
  return "/tmp";
}

}  // namespace dovrik::platform
