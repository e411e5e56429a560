// The read-only file trees the web interface is served from: a folder on disk, or files held in
// memory (the interface built into the executable, and tests). Names are "/"-separated paths inside
// the tree without a leading "/", already cleaned of "." and ".." by the caller. Both trees are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::api {

struct TreeFile {
  bool regular = false;  // a plain file (not a folder, link or device)
  uint64_t size = 0;
  core::Time modified{};
  std::string content;  // the whole file; filled only for a regular file within the size cap
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file's kind, size and time, and its content when it is a regular file of at most max_size
  // bytes. A missing name fails.
  [[nodiscard]] virtual core::Result<TreeFile> Load(std::string_view name,
                                                    uint64_t max_size) const = 0;
};

// The files under root. Symbolic links count as special files, so nothing outside root is reached
// through one.
std::shared_ptr<const FileTree> DirTree(std::string root);

// Files given by name; every parent folder of a name exists implicitly.
struct MemoryFile {
  std::string content;
  core::Time modified{};
};
std::shared_ptr<const FileTree> MemoryTree(std::map<std::string, MemoryFile, std::less<>> files);

// Files whose names and content live as long as the program (the interface built into the
// executable): nothing is copied but what a request loads.
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};
std::shared_ptr<const FileTree> EmbeddedTree(std::span<const EmbeddedFile> files,
                                             core::Time modified);

}  // namespace dovrik::api
