// A temporary folder for the package's tests, removed with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dovrik::segfile::internal {

class TestDir {
 public:
  explicit TestDir(const std::string& base = "/tmp") {
    std::string tmpl = base + "/dovrik-segfile-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl holds the real name only after success. On
    // failure path_ stays empty, which is what Ok() reports.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TestDir() {
    std::error_code ec;
    // An empty path_ means no folder was made, so nothing is removed. The error code keeps
    // remove_all from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = *this / name;
    // Parents are made first, so a name such as "t/sub/b.txt" works in a folder that is still
    // empty.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace dovrik::segfile::internal
