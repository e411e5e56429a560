// Temporary folders and whole-file reads for the package's tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/scoped_temp_dir.h"

namespace dovrik::segfile::testing {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

// A temporary folder in base (the system's temporary folder when empty), removed at the end.
class TestDir : public platform::ScopedTempDir {
 public:
  explicit TestDir(const std::string& base = "") : ScopedTempDir("dovrik-segfile", base) {}
  bool Ok() const { return !Path().empty(); }
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether anything, a dangling link included, lies at path.
inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace dovrik::segfile::testing
