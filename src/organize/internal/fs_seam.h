// The file-system calls of the no-replace rename and move, behind a seam so that tests can make
// them refuse (a file system without hard links, one without RENAME_NOREPLACE, a creator racing
// for the same name). Production code only reads Fs(); only tests swap it, with ScopedFs, while no
// other thread uses it.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace dovrik::organize::internal {

struct FsOps {
  // link(2): 0 or -1 with errno set.
  std::function<int(const char* from, const char* to)> link;
  // segfile::RenameNoReplace unless a test replaces it.
  std::function<core::Result<void>(const std::string& src, const std::string& dst)>
      rename_no_replace;
};

const FsOps& Fs();

// Installs ops for the life of the object; the previous ones come back after.
class ScopedFs {
 public:
  explicit ScopedFs(FsOps ops);
  ~ScopedFs();
  ScopedFs(const ScopedFs&) = delete;
  ScopedFs& operator=(const ScopedFs&) = delete;

 private:
  FsOps saved_;
};

// The real calls.
FsOps RealFs();

}  // namespace dovrik::organize::internal
