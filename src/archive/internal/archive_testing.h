// Helpers of the archive tests: in-memory readers, small file utilities and the command runner
// that builds fixtures with the real archivers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/internal/reader.h"
#include "platform/fs.h"

namespace dovrik::archive::internal {

// Serves a string in pieces of at most `piece` bytes.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The names in a folder, hidden ones included, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs a shell command line (fixture building with tar, gzip, xz, ...); true on exit status 0.
inline bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace dovrik::archive::internal
