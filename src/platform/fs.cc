/*
 * Whole-file writes pass down one chain: WriteFileAtomic presents its data as a chunk source,
 * WriteFileAtomicFrom makes and opens the folder, and WriteFileAtomicAt does the work relative to
 * that descriptor. Size-limited reads meet in ReadUpTo, and renames in RenameReplaceWith, which
 * retries. Errors are built from errno straight after the failing call, before any cleanup can
 * overwrite it.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/context.h"
#include "core/id.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::platform {

const core::Error ErrFileTooLarge = core::Error::New("file too large");

// Ownership is given up before the close, so the destructor cannot close the same number again
// after another thread has been handed it. With no descriptor held this succeeds.
core::Result<void> UniqueFd::Close(const std::string& path) {
  int fd = Release();
  if (fd < 0) return {};
  // Linux closes the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return core::Fail(Errno("close", path));
  return {};
}

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

core::Result<void> CheckWritableFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Only ENOTDIR is a refusal here; a missing folder passes. For "/a/file/x/y" the walk tries
    // "/a/file/x", which still fails, then stops at "/a/file", the first part that exists.
    if (errno != ENOTDIR) return {};
    // The path runs through a file: name it.
    std::string at = dir;
    while (at.size() > 1 && ::stat(at.c_str(), &st) != 0) at = ParentDir(at);
    return core::Fail(core::Errorf("{} is not a folder", at));
  }
  if (!S_ISDIR(st.st_mode)) return core::Fail(core::Errorf("{} is not a folder", dir));
  // Making an entry in a folder takes both write and search permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return core::Fail(core::Errorf("cannot write in {}: {}", dir, std::strerror(errno)));
  }
  return {};
}

core::Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded, so errno says nothing useful; the cause is given explicitly.
    return core::Fail(Errno("mkdir", dir, ENOTDIR));
  }
  // Parents first, skipping repeated and trailing separators.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // For "/a/b//" end drops from 6 to 4, the search finds the slash at index 2, and the recursion
  // gets "/a". A slash at index 0 is the root, which needs no making.
  auto slash = dir.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(dir.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::Fail(Errno("mkdir", dir, err));
  }
  return {};
}

namespace {

// "/x/f" gives "/x/.f.tmp-" plus 12 hex digits. Staying in the target's folder keeps both names on
// one file system, which rename requires. A bare name stays bare, without a "./" in front.
std::string TempSibling(const std::string& path) {
  unsigned char random[6];
  core::RandomBytes(random, sizeof random);
  std::string hex =
      core::HexLower(std::string_view(reinterpret_cast<char*>(random), sizeof random));
  std::string dir = ParentDir(path);
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string name = "." + base + ".tmp-" + hex;
  if (path.find('/') == std::string::npos) return name;
  return (dir == "/" ? std::string() : dir) + "/" + name;
}

// write may take fewer bytes than offered, so the rest is offered again until nothing is left.
core::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

RenameOps DefaultRenameOps() {
  return RenameOps{
      .rename = [](const char* a, const char* b) { return ::rename(a, b); },
      .clock = &core::SystemClock(),
      .sleep = [](core::Duration d) { std::this_thread::sleep_for(d); },
  };
}

}  // namespace

core::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  bool given = false;
  return WriteFileAtomicFrom(
      path,
      [&]() -> core::Result<std::string_view> {
        // The second call returns an empty view, which ends the content. Empty data ends it on the
        // first call and leaves an empty file.
        if (given) return std::string_view();
        given = true;
        return data;
      },
      perm);
}

core::Result<void> WriteFileAtomicFrom(const std::string& path, const ChunkSource& next,
                                       mode_t perm) {
  std::string dir = ParentDir(path);
  if (auto r = MakeDirs(dir, 0700); !r) return core::Fail(core::Wrapf(r.error(), "create {}", dir));
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder one may write to but not list still takes the write; only its flush is given up.
  if (!dfd && errno == EACCES) {
    // An O_PATH descriptor serves as the base for openat and renameat but cannot be flushed, so
    // the fsync at the end of WriteFileAtomicAt fails and is ignored.
    dfd = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dfd) return core::Fail(core::Wrapf(Errno("open", dir), "create {}", dir));
  return WriteFileAtomicAt(dfd.Get(), path.substr(path.find_last_of('/') + 1), next, perm, path);
}

core::Result<void> WriteFileAtomicAt(int dirfd, const std::string& name, const ChunkSource& next,
                                     mode_t perm, const std::string& path) {
  std::string dir = ParentDir(path);
  std::string tmp = TempSibling(path);
  std::string tmp_name = tmp.substr(tmp.find_last_of('/') + 1);
  // O_EXCL makes a name that already exists an error, so two writers never share a temporary file.
  UniqueFd fd(::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       perm));
  if (!fd) return core::Fail(core::Wrap(Errno("open", tmp), "create temporary file"));

  // The error arrives as a finished object, so the close and unlinkat here cannot change the errno
  // it was built from.
  auto fail = [&](core::Error err) -> core::Result<void> {
    fd.Reset();
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return core::Fail(std::move(err));
  };
  while (true) {
    auto chunk = next();
    if (!chunk) return fail(chunk.error());
    // An empty chunk means the end, never a pause: a source that returned one midway would have
    // its partial content renamed into place as complete.
    if (chunk->empty()) break;
    if (auto r = WriteAll(fd.Get(), *chunk, tmp); !r) {
      return fail(core::Wrapf(r.error(), "write {}", tmp));
    }
  }
  // The umask may have narrowed the bits at creation; set exactly what the caller asked for.
  if (::fchmod(fd.Get(), perm) != 0) return fail(core::Wrapf(Errno("fchmod", tmp), "chmod {}", tmp));
  // The data must reach the device before the rename; otherwise a crash could leave the new name
  // on incomplete content.
  if (::fsync(fd.Get()) != 0) return fail(core::Wrapf(Errno("fsync", tmp), "fsync {}", tmp));
  // Some file systems report a failed write only at close, so this too comes before the rename.
  if (auto r = fd.Close(tmp); !r) return fail(core::Wrapf(r.error(), "close {}", tmp));
  // Renamed within the folder held open, so no folder on the path is looked up again.
  static const RenameOps defaults = DefaultRenameOps();
  // A copy, since the shared defaults must not hold a lambda that refers to this call's locals.
  // The clock and sleep stay the default ones; tmp and path now serve only for messages.
  RenameOps ops = defaults;
  ops.rename = [&](const char*, const char*) {
    return ::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str());
  };
  if (auto r = RenameReplaceWith(tmp, path, ops); !r) {
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return core::Fail(core::Wrapf(r.error(), "rename {}", path));
  }
  // Without this a crash can bring back the old directory entry, undoing the rename. The new file
  // is in place by now: a folder that cannot be flushed (or was opened only as a path) does not
  // make it unwritten.
  (void)::fsync(dirfd);
  return {};
}

// With max 10, want is 11: a 200000-byte file is read for 11 bytes and refused, a 10-byte file
// ends at end of file and passes. A negative max reads nothing and fails. At the largest int64_t
// no extra byte is asked for, as the size could then no longer be compared as a signed number.
core::Result<std::string> ReadUpTo(int fd, const std::string& path, int64_t max) {
  // Read one byte beyond the limit: that byte alone tells an oversized file.
  uint64_t want = max < 0 ? 0
                  : max == std::numeric_limits<int64_t>::max()
                      ? static_cast<uint64_t>(max)
                      : static_cast<uint64_t>(max) + 1;
  std::string out;
  char buf[64 * 1024];
  while (out.size() < want) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.size()));
    ssize_t n = ::read(fd, buf, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(out.size()) > max || max < 0) {
    return core::Fail(core::WithMessage(
        ErrFileTooLarge, fmt::format("{}: {} (more than {} bytes)", path, ErrFileTooLarge.Message(), max)));
  }
  return out;
}

core::Result<std::string> ReadBounded(const std::string& path, int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(Errno("open", path));
  struct stat st {};
  // The open descriptor is examined, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(Errno("stat", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} is not a regular file", path));
  auto too_large = [&] { return core::Errorf("{} is larger than {} bytes", path, limit); };
  if (st.st_size > limit) return core::Fail(too_large());
  // The size seen above may be outdated by now, so the read is bounded as well, and its refusal is
  // turned into the same message.
  auto data = ReadUpTo(fd.Get(), path, limit);
  if (!data) {
    if (core::Is(data.error(), ErrFileTooLarge)) return core::Fail(too_large());
    return core::Fail(data.error());
  }
  return data;
}

core::Result<std::string> ReadFileLimited(const std::string& path, int64_t max) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::Fail(Errno("open", path));
  return ReadUpTo(fd.Get(), path, max);
}

core::Result<void> CopyFileAtomic(const std::string& src, const std::string& dst, mode_t perm,
                                  int64_t max) {
  // The source is read whole before the destination is touched, so a refused source creates
  // neither dst nor its folder.
  auto data = ReadFileLimited(src, max);
  if (!data) return core::Fail(data.error());
  return WriteFileAtomic(dst, *data, perm);
}

bool TransientRenameError(const core::Error& err) { return ErrnoOf(err) == EBUSY; }

core::Result<void> RenameReplace(const std::string& src, const std::string& dst) {
  static const RenameOps ops = DefaultRenameOps();
  return RenameReplaceWith(src, dst, ops);
}

// The deadline is looked at only after a failure, so there is at least one attempt. Under lasting
// EBUSY the sleeps 10, 20, 40, 80, 160 and five times 320 ms add up to 1910 ms, still within two
// seconds; one more sleep reaches 2230 ms, and the next failure is returned. ops.rename must set
// errno when it fails.
core::Result<void> RenameReplaceWith(const std::string& src, const std::string& dst,
                                     const RenameOps& ops) {
  const auto deadline = ops.clock->Steady() + std::chrono::seconds(2);
  core::Duration delay = std::chrono::milliseconds(10);
  while (true) {
    if (ops.rename(src.c_str(), dst.c_str()) == 0) return {};
    core::Error err = Errno("rename", src);
    if (!TransientRenameError(err) || ops.clock->Steady() > deadline) return core::Fail(err);
    ops.sleep(delay);
    if (delay < std::chrono::milliseconds(200)) delay *= 2;
  }
}

core::Result<void> SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::Fail(Errno("open", dir));
  // Unlike the final flush in WriteFileAtomicAt, other failures are reported here.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return core::Fail(Errno("fsync", dir));
  }
  return {};
}

core::Result<mode_t> FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::Fail(Errno("stat", path));
  // The mask drops the file type bits that st_mode also carries.
  return st.st_mode & 07777;
}

core::Result<void> Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return core::Fail(Errno("chmod", path));
  return {};
}

}  // namespace dovrik::platform
