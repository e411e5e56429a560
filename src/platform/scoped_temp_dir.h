// A fresh folder under the system's temporary folder (or a given one), removed with everything in
// it when the owner goes. The one temporary folder of tests and tools that need real files in a
// private place. Not thread-safe; move-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace dovrik::platform {

class ScopedTempDir {
 public:
  // A folder named prefix-XXXXXX in base; an empty base is the system's temporary folder.
  explicit ScopedTempDir(const std::string& prefix = "dovrik", const std::string& base = "") {
    std::error_code ec;
    std::filesystem::path dir =
        base.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(base);
    std::string tmpl = (dir / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScopedTempDir& operator=(ScopedTempDir&&) = delete;
  ~ScopedTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Folders a test made unreadable must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }

  // The folder's absolute path; empty when it could not be made.
  const std::string& Path() const { return path_; }
  // name inside the folder.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(std::string_view name) const { return Path(std::string(name)); }

  // Writes content to name below the folder, making the folders on the way; its path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string p = *this / name;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

 private:
  std::string path_;
};

}  // namespace dovrik::platform
