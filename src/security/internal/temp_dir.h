// A temporary folder removed with its contents when the holder goes; for the package's tests.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "platform/scoped_temp_dir.h"

namespace dovrik::security::internal {

class TempDir : public platform::ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("dovrik-sec") {}

  const std::string& path() const { return Path(); }
  std::string operator/(std::string_view rel) const { return Path(std::string(rel)); }

  // Writes content to rel below the folder and returns its path.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string p = *this / rel;
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
};

}  // namespace dovrik::security::internal
