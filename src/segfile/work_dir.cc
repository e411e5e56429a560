/*
 * Opens working folders and the files in them through descriptors. OpenWorkDir splits the path
 * with WorkDirRoot, opens the root by name and the rest beneath it; OpenWorkFile repeats that for
 * its folder and opens the last name relative to the result. Refused folders and files become
 * unsafe_path task errors, while other failures keep the system's error.
 */
#include "segfile/work_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/errors.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::segfile {
namespace {

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string BaseOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// "/d/t1/" becomes "/d/t1"; with the slash left on, BaseOf would return an empty name. A lone "/"
// is kept.
std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

core::Error UnsafeFolderError(const core::Error& cause) {
  return core::NewError(core::ErrorKind::kUnsafePath, "write",
                        "unsafe working folder: " + cause.Message(), cause);
}

}  // namespace

std::pair<std::string, std::string> WorkDirRoot(const std::string& dir_in) {
  std::string dir = Trimmed(dir_in);
  std::string parent = platform::ParentDir(dir);
  std::string base = BaseOf(dir);
  if (BaseOf(parent) == ".dovrik" && parent != dir) {
    return {platform::ParentDir(parent), ".dovrik/" + base};
  }
  return {parent, base};
}

core::Result<platform::UniqueFd> OpenWorkDir(const std::string& dir, bool create) {
  auto [root, rel] = WorkDirRoot(dir);
  // The hanging folder is the user's own choice (the download folder, the configured temporary
  // folder) and may be reached through links; nothing below it is.
  if (create) {
    if (auto r = platform::MakeDirs(root, 0700); !r) return core::Fail(r.error());
  }
  platform::UniqueFd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return core::Fail(platform::Errno("open", root));
  auto opened = platform::OwnedDirsBeneath(base.Get(), rel, 0700, create, root);
  if (!opened) {
    if (core::Is(opened.error(), platform::ErrNotOurFolder)) {
      return core::Fail(UnsafeFolderError(opened.error()));
    }
    return core::Fail(opened.error());
  }
  return std::move(*opened);
}

core::Result<platform::UniqueFd> OpenWorkFile(const std::string& path, int flags, mode_t mode,
                                              platform::UniqueFd* dir_out) {
  auto dir = OpenWorkDir(platform::ParentDir(path), false);
  if (!dir) return core::Fail(dir.error());
  // Non-blocking, so a FIFO at the name cannot hang the open before it is refused.
  auto fd = platform::OpenBeneath(dir->Get(), BaseOf(path), flags | O_NONBLOCK, mode, path);
  struct stat st {};
  if (!fd) {
    int code = platform::ErrnoOf(fd.error());
    if (code == ELOOP &&
        ::fstatat(dir->Get(), BaseOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return core::Fail(UnsafeFolderError(core::Errorf("{} is a symbolic link", path)));
    }
    return core::Fail(fd.error());
  }
  // Checks the opened file itself, not its name, so a later swap of the name cannot change the
  // answer.
  if (::fstat(fd->Get(), &st) != 0) return core::Fail(platform::Errno("stat", path));
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(UnsafeFolderError(core::Errorf("{} is not a regular file", path)));
  }
  // The flag served only the open. It is cleared even if the caller passed it in flags.
  int fl = ::fcntl(fd->Get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd->Get(), F_SETFL, fl & ~O_NONBLOCK);
  // Set only on success; after a failure the caller's descriptor is unchanged.
  if (dir_out) *dir_out = std::move(*dir);
  return std::move(*fd);
}

}  // namespace dovrik::segfile
