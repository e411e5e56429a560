// OpenBeneath: opening a joined path without following links at the moment of use.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "security/internal/beneath.h"
#include "security/internal/paths.h"
#include "security/safe_path.h"

namespace dovrik::security {

using platform::UniqueFd;

namespace {

core::Error OpenError(const std::string& path, int err) {
  if (err == ELOOP || err == EXDEV)
    return internal::PathRefusalError("path goes through a symbolic link");
  return core::Errorf("open {}: {}", path, std::strerror(err));
}

// -1 with errno ENOSYS when the kernel (or a sandbox) offers no openat2.
int OpenAt2(int dir, const std::string& rel, int flags, int mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// The fallback: every element opened with O_NOFOLLOW relative to the one before it.
int OpenWalk(int dir, const std::vector<std::string>& elements, int flags, int mode) {
  UniqueFd current;
  int at = dir;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    int fd = ::openat(at, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link on the way shows as ENOTDIR with O_DIRECTORY; tell it apart from a plain file.
      if (errno == ENOTDIR) {
        struct stat st;
        if (::fstatat(at, elements[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          errno = ELOOP;
        } else {
          errno = ENOTDIR;
        }
      }
      return -1;
    }
    current = UniqueFd(fd);
    at = fd;
  }
  return ::openat(at, elements.back().c_str(), flags | O_NOFOLLOW, mode);
}

// OpenBeneath's work beneath dir, the root folder opened at abs_root, once the elements passed the
// name rules.
core::Result<UniqueFd> OpenIn(int dir, const std::string& abs_root,
                              const std::vector<std::string>& elements, int flags, int mode,
                              bool use_openat2) {
  std::string joined = ".";
  for (const std::string& e : elements) joined += "/" + e;
  std::string shown = abs_root;
  for (const std::string& e : elements) shown += (shown == "/" ? "" : "/") + e;
  flags |= O_CLOEXEC;
  if (elements.empty()) {
    int fd = ::openat(dir, ".", flags, mode);
    if (fd < 0) return core::Fail(OpenError(shown, errno));
    return UniqueFd(fd);
  }
  int fd = -1;
  errno = ENOSYS;
  if (use_openat2) fd = OpenAt2(dir, joined, flags, mode);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    fd = OpenWalk(dir, elements, flags, mode);
  }
  if (fd < 0) return core::Fail(OpenError(shown, errno));
  return UniqueFd(fd);
}

// The root itself is the caller's own folder: links in it are the user's choice and are followed.
core::Result<UniqueFd> OpenRoot(const std::string& abs_root) {
  if (abs_root.empty())
    return core::Fail(internal::PathRefusalError("cannot resolve root directory"));
  UniqueFd dir(::open(abs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return core::Fail(OpenError(abs_root, errno));
  return dir;
}

}  // namespace

core::Result<platform::UniqueFd> OpenBeneath(std::string_view root, std::string_view rel, int flags,
                                             int mode) {
  return internal::OpenBeneathWith(root, rel, flags, mode, /*use_openat2=*/true);
}

core::Result<BeneathRoot> BeneathRoot::Open(std::string_view root) {
  std::string abs_root = internal::Absolute(root);
  auto dir = OpenRoot(abs_root);
  if (!dir) return core::Fail(dir.error());
  return BeneathRoot(std::move(abs_root), std::move(*dir));
}

core::Result<platform::UniqueFd> BeneathRoot::Open(std::string_view rel, int flags,
                                                   int mode) const {
  auto elements = internal::RelativeElements(rel);
  if (!elements) return core::Fail(elements.error());
  return OpenIn(dir_.Get(), path_, *elements, flags, mode, /*use_openat2=*/true);
}

namespace internal {

core::Result<platform::UniqueFd> OpenBeneathWith(std::string_view root, std::string_view rel,
                                                 int flags, int mode, bool use_openat2) {
  std::string abs_root = internal::Absolute(root);
  if (abs_root.empty())
    return core::Fail(internal::PathRefusalError("cannot resolve root directory"));
  auto elements = internal::RelativeElements(rel);
  if (!elements) return core::Fail(elements.error());
  auto dir = OpenRoot(abs_root);
  if (!dir) return core::Fail(dir.error());
  return OpenIn(dir->Get(), abs_root, *elements, flags, mode, use_openat2);
}

}  // namespace internal
}  // namespace dovrik::security
