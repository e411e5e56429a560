#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/sys_error.h"

namespace dovrik::platform {

const core::Error ErrNotOurFolder = core::Error::New("not a folder of this user");

namespace {

std::atomic<int> forced_openat2{-1};

long Openat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

bool ProbeOpenat2() {
  long fd = Openat2(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno != ENOSYS && errno != EPERM && errno != EINVAL;
  ::close(static_cast<int>(fd));
  return true;
}

std::string Joined(std::string_view shown, std::string_view rel) {
  if (shown.empty()) return std::string(rel);
  std::string out(shown);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The components of rel, or none when one is empty, "." or "..", or rel is absolute.
bool SplitRel(std::string_view rel, std::vector<std::string_view>& parts) {
  if (rel.empty() || rel.front() == '/') return false;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return true;
}

core::Error RefusalError(const std::string& path, std::string_view what) {
  return core::WithMessage(ErrNotOurFolder, path + " " + std::string(what));
}

// After an openat of name in at with O_NOFOLLOW failed: a link there shows as ENOTDIR when
// O_DIRECTORY was asked, and as ELOOP like every other link.
int LinkAsLoop(int at, const std::string& name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// One folder beneath at, made when it is missing and create is set; the refusals of a link or of
// something that is not a folder come from the open (ELOOP, ENOTDIR). Opened before it is made:
// mkdir locks the parent folder even when the name is there, and every download walks the same
// folders.
core::Result<UniqueFd> DirStep(int at, const std::string& part, mode_t mode, bool create,
                               const std::string& path) {
  auto dir = OpenBeneath(at, part, O_RDONLY | O_DIRECTORY, 0, path);
  if (dir || !create || ErrnoOf(dir.error()) != ENOENT) return dir;
  if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST) {
    return core::Fail(Errno("mkdir", path));
  }
  return OpenBeneath(at, part, O_RDONLY | O_DIRECTORY, 0, path);
}

}  // namespace

bool HaveOpenat2() {
  int forced = forced_openat2.load();
  if (forced >= 0) return forced == 1;
  static const bool have = ProbeOpenat2();
  return have;
}

void ForceOpenat2ForTesting(int use) { forced_openat2.store(use); }

core::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode,
                                   std::string_view shown) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::vector<std::string_view> parts;
  if (!SplitRel(rel, parts)) return core::Fail(Errno("open", Joined(shown, rel), EXDEV));
  if (HaveOpenat2()) {
    std::string path(rel);
    long fd;
    do {
      fd = Openat2(dirfd, path.c_str(), flags, mode);
    } while (fd < 0 && errno == EAGAIN);
    if (fd < 0) return core::Fail(Errno("open", Joined(shown, rel)));
    return UniqueFd(static_cast<int>(fd));
  }
  // Every folder on the way is opened with O_NOFOLLOW, so a link met anywhere stops the walk.
  UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!next) {
      const int err = LinkAsLoop(at, part, errno);
      return core::Fail(Errno("open", Joined(shown, rel), err));
    }
    cur = std::move(next);
    at = cur.Get();
  }
  std::string last(parts.back());
  UniqueFd fd(::openat(at, last.c_str(), flags, mode));
  if (!fd) {
    const int err = LinkAsLoop(at, last, errno);
    return core::Fail(Errno("open", Joined(shown, rel), err));
  }
  return fd;
}

namespace {

// The folders of rel opened one by one beneath dirfd (each made first when missing and create is
// set), each handed to judge with the folder it is in, its name, its path, what its open gave and
// whether it is the last; judge may refuse it. The last one's descriptor.
template <class Judge>
core::Result<UniqueFd> WalkDirs(int dirfd, std::string_view rel, mode_t mode, bool create,
                                std::string_view shown, Judge judge) {
  std::vector<std::string_view> parts;
  if (!SplitRel(rel, parts)) return core::Fail(Errno("open", Joined(shown, rel), EXDEV));
  UniqueFd cur;
  int at = dirfd;
  std::string path(shown);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part(parts[i]);
    path = Joined(path, part);
    auto next = DirStep(at, part, mode, create, path);
    if (core::Error err = judge(at, part, path, next, i + 1 == parts.size())) {
      return core::Fail(err);
    }
    cur = std::move(*next);
    at = cur.Get();
  }
  return cur;
}

}  // namespace

core::Result<UniqueFd> MakeDirsBeneath(int dirfd, std::string_view rel, mode_t mode,
                                       std::string_view shown) {
  return WalkDirs(
      dirfd, rel, mode, true, shown,
      [](int, const std::string&, const std::string&, const core::Result<UniqueFd>& next, bool) {
        return next ? core::Error() : next.error();
      });
}

core::Result<UniqueFd> OwnedDirsBeneath(int dirfd, std::string_view rel, mode_t mode, bool create,
                                        std::string_view shown) {
  const uid_t me = ::geteuid();
  return WalkDirs(
      dirfd, rel, mode, create, shown,
      [me](int at, const std::string& part, const std::string& path,
           const core::Result<UniqueFd>& next, bool last) -> core::Error {
        struct stat st {};
        if (!next) {
          int code = ErrnoOf(next.error());
          if ((code == ELOOP || code == ENOTDIR) &&
              ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return RefusalError(path, "is a symbolic link");
            if (!S_ISDIR(st.st_mode)) return RefusalError(path, "is not a folder");
          }
          return next.error();
        }
        if (::fstat(next->Get(), &st) != 0) return Errno("stat", path);
        if (!S_ISDIR(st.st_mode)) return RefusalError(path, "is not a folder");
        if (st.st_uid != me) return RefusalError(path, "belongs to another user");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
          // Earlier versions made the folders on the way (.dovrik) with the umask's bits, 0775
          // under umask 002, and the last one always private. What others could put on the way
          // meets the same checks at the next step, so the way is made private again; a last
          // folder others could write to may hold their files, and is refused.
          if (last || ::fchmod(next->Get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
            return RefusalError(path, "is writable by other users");
          }
        }
        return {};
      });
}

}  // namespace dovrik::platform
