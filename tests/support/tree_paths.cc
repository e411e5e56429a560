/*
 * Finds the roots of the build and source trees and joins relative paths onto them. Each root is
 * worked out on first use and kept in a function-local static, so later changes to the environment
 * have no effect. The source root may need the build root first, because its fallback is read from
 * that tree's CMakeCache.txt.
 */
#include "support/tree_paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dovrik::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomeKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";

fs::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return value && *value ? fs::path(value) : fs::path();
}

fs::path FindBuildDir() {
  if (auto dir = FromEnvironment("DOVRIK_BINARY_DIR"); !dir.empty()) return dir;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  // If read_symlink fails, dir is empty, the loop is skipped and the current directory is the
  // answer.
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
  }
  return fs::current_path(ec);
}

fs::path FindSourceDir(const fs::path& build_dir) {
  if (auto dir = FromEnvironment("DOVRIK_SOURCE_DIR"); !dir.empty()) return dir;
  std::ifstream cache(build_dir / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(kHomeKey)) return line.substr(kHomeKey.size());
  }
  return build_dir;
}

const fs::path& BuildDir() {
  static const fs::path dir = FindBuildDir();
  return dir;
}

const fs::path& SourceDir() {
  static const fs::path dir = FindSourceDir(BuildDir());
  return dir;
}

}  // namespace

std::string SourcePath(std::string_view relative) { return (SourceDir() / relative).string(); }

std::string BuildPath(std::string_view relative) { return (BuildDir() / relative).string(); }

std::string DovrikExe() { return BuildPath(DOVRIK_EXE); }

}  // namespace dovrik::testsupport
