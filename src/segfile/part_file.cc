/*
 * Performs the disk work for a file of planned length that several threads fill at their own
 * offsets. Create and Open check the mode text and the free space, set the length through
 * Preallocate and hand the descriptor to a PartFile, which closes it. Writes pass CheckInside
 * under the shared side of mu_, then go to positional system calls, and a ChangeMark counts them
 * so that Sync can skip a flush with nothing new. Truncate, SetSize and Close take the exclusive
 * side, so the length and the descriptor stay fixed during a write. Failures of system calls go
 * through IOError, which picks the kind of the task error.
 */
#include "segfile/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "segfile/work_dir.h"

namespace dovrik::segfile {

const core::Error ErrPartFileClosed = core::Error::New("segfile: part file closed");

namespace {

using core::ErrorKind;

core::Error PartIOError(std::string_view op, core::Error err) { return IOError(op, err); }

// Extends the file from current to size. Linux files are sparse by nature: setting the length
// allocates nothing, so "full" asks the file system for the blocks explicitly.
core::Result<void> Preallocate(int fd, const std::string& path, int64_t current, int64_t size,
                               std::string_view mode) {
  // Covers an unknown (negative) length too, and a file that is already long enough:
  // posix_fallocate rejects a length of zero, and ftruncate to a smaller size would cut data.
  if (size <= 0 || mode == "none" || current >= size) return {};
  if (mode == "full") {
    // posix_fallocate returns its error number instead of setting errno, so rc is passed on
    // explicitly.
    int rc = ::posix_fallocate(fd, current, size - current);
    if (rc != 0) return core::Fail(PartIOError("write", platform::Errno("fallocate", path, rc)));
    return {};
  }
  if (::ftruncate(fd, size) != 0) {
    return core::Fail(PartIOError("write", platform::Errno("truncate", path)));
  }
  return {};
}

// Beneath the working folder and without following links: the part file may lie in a folder that
// other users can write to.
core::Result<int> OpenFile(const std::string& path, int flags) {
  // O_TRUNC or 0 comes in through flags, which is the only difference between a fresh file and a
  // resumed one.
  auto fd = OpenWorkFile(path, O_RDWR | O_CREAT | flags, 0644);
  if (!fd) return core::Fail(PartIOError("write", fd.error()));
  // From here the caller holds a bare descriptor and must close it on each path that does not
  // reach a PartFile.
  return fd->Release();
}

// Refuses a write of len bytes at offset that does not lie within a part file planned at size.
core::Result<void> CheckInside(int64_t offset, int64_t len, int64_t size) {
  // Saturated, so an absurd offset cannot overflow into an accepted range.
  const int64_t end = offset > std::numeric_limits<int64_t>::max() - len
                          ? std::numeric_limits<int64_t>::max()
                          : offset + len;
  // A negative size lifts the upper bound only; a negative offset is refused either way.
  if (offset >= 0 && (size < 0 || end <= size)) return {};
  return core::Fail(core::NewError(
      ErrorKind::kInternal, "write",
      fmt::format("write [{},{}) outside part file of {} bytes", offset, end, size)));
}

// Only text is lowered, so word must be given in lower case.
bool ContainsFold(std::string_view text, std::string_view word) {
  return core::AsciiLower(text).find(word) != std::string::npos;
}

// Counts a change once the system has it, whether the call that made it succeeds or not.
class ChangeMark {
 public:
  explicit ChangeMark(std::atomic<uint64_t>& changes) : changes_(changes) {}
  // The release order pairs with the acquire load of changes_ in Sync.
  ~ChangeMark() { changes_.fetch_add(1, std::memory_order_release); }
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;

 private:
  std::atomic<uint64_t>& changes_;
};

}  // namespace

core::Result<std::string> NormalizePrealloc(std::string_view mode) {
  if (mode.empty()) return std::string("sparse");
  if (mode == "sparse" || mode == "full" || mode == "none") return std::string(mode);
  return core::Fail(
      core::NewError(ErrorKind::kInvalidInput, "write",
                     fmt::format("invalid preallocation mode {}", core::Quote(mode))));
}

core::Result<std::unique_ptr<PartFile>> PartFile::Create(const std::string& path, int64_t size,
                                                         std::string_view mode_text) {
  auto mode = NormalizePrealloc(mode_text);
  if (!mode) return core::Fail(mode.error());
  // Checked before the open, because O_TRUNC would already have emptied an existing file by the
  // time a shortage was found.
  if (size > 0) {
    if (auto r = CheckFreeSpace(platform::ParentDir(path), size); !r) return core::Fail(r.error());
  }
  auto fd = OpenFile(path, O_TRUNC);
  if (!fd) return core::Fail(fd.error());
  if (auto r = Preallocate(*fd, path, 0, size, *mode); !r) {
    ::close(*fd);
    return core::Fail(r.error());
  }
  return std::unique_ptr<PartFile>(new PartFile(path, *fd, size));
}

core::Result<std::unique_ptr<PartFile>> PartFile::Open(const std::string& path, int64_t size,
                                                       std::string_view mode_text) {
  auto mode = NormalizePrealloc(mode_text);
  if (!mode) return core::Fail(mode.error());
  auto fd = OpenFile(path, 0);
  if (!fd) return core::Fail(fd.error());
  // Until the PartFile is built nothing else owns the descriptor, so each failure after the open
  // leaves through here.
  auto fail = [&](core::Error err) -> core::Result<std::unique_ptr<PartFile>> {
    ::close(*fd);
    return core::Fail(std::move(err));
  };
  struct stat st;
  if (::fstat(*fd, &st) != 0) return fail(PartIOError("write", platform::Errno("stat", path)));
  int64_t current = st.st_size;
  if (size >= 0) {
    // Cutting applies in each mode, "none" included. A file of 2000 bytes planned at 1000 is cut,
    // current becomes 1000, and the two steps below find nothing to add.
    if (current > size) {
      if (::ftruncate(*fd, size) != 0)
        return fail(PartIOError("write", platform::Errno("truncate", path)));
      current = size;
    }
    // Counts just the growth: 1000 bytes present of 5000 planned ask for 4000.
    if (auto r = CheckFreeSpace(platform::ParentDir(path), size - current); !r)
      return fail(r.error());
    if (auto r = Preallocate(*fd, path, current, size, *mode); !r) return fail(r.error());
  }
  return std::unique_ptr<PartFile>(new PartFile(path, *fd, size));
}

// An error of this implicit close is dropped; call Close first to learn of it.
PartFile::~PartFile() { (void)Close(); }

int64_t PartFile::Size() {
  std::shared_lock lock(mu_);
  return size_;
}

core::Result<int64_t> PartFile::WriteAt(std::string_view data, int64_t offset, int64_t* written) {
  // Set before the first return, so a refused or closed write reports zero.
  if (written) *written = 0;
  // Held until the return: Close cannot give the descriptor away in mid-write, and size_ cannot
  // change between the check and the write.
  std::shared_lock lock(mu_);
  if (closed_) return core::Fail(ErrPartFileClosed);
  const int64_t len = static_cast<int64_t>(data.size());
  if (auto inside = CheckInside(offset, len, size_); !inside) return core::Fail(inside.error());
  // Placed after the checks, so a refused write does not cost the next Sync a flush. A write that
  // fails halfway is counted, since part of its bytes may have arrived.
  ChangeMark mark(changes_);
  int64_t done = 0;
  while (done < len) {
    // pwrite may take fewer bytes than asked, so each round goes on at done, in the data and in
    // the file alike.
    ssize_t n = ::pwrite(fd_, data.data() + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return core::Fail(PartIOError("write", platform::Errno("write", path_)));
    }
    done += n;
  }
  if (written) *written = done;
  return done;
}

core::Result<int64_t> PartFile::WriteRunAt(std::span<const std::string_view> pieces,
                                           int64_t offset) {
  // Handed over before mu_ is taken here, because WriteAt locks it itself and a thread must not
  // lock a shared_mutex it already holds.
  if (pieces.size() == 1) return WriteAt(pieces[0], offset);
  if (pieces.empty()) return int64_t{0};
  if (pieces.size() > kMaxWriteRun) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "write", "too many pieces in one write"));
  }
  std::shared_lock lock(mu_);
  if (closed_) return core::Fail(ErrPartFileClosed);
  int64_t len = 0;
  iovec iov[kMaxWriteRun];
  const size_t count = std::min(pieces.size(), kMaxWriteRun);
  for (size_t i = 0; i < count; ++i) {
    // iovec has no const form; pwritev only reads from the pieces.
    iov[i].iov_base = const_cast<char*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
    len += static_cast<int64_t>(pieces[i].size());
  }
  // The run is checked as a whole, so either no piece is refused or none is written.
  if (auto inside = CheckInside(offset, len, size_); !inside) return core::Fail(inside.error());
  ChangeMark mark(changes_);
  int64_t done = 0;
  size_t first = 0;
  while (done < len) {
    ssize_t n = ::pwritev(fd_, iov + first, static_cast<int>(count - first), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(PartIOError("write", platform::Errno("write", path_)));
    }
    done += n;
    // A short write: go on from the first byte not written.
    while (first < count && static_cast<size_t>(n) >= iov[first].iov_len) {
      n -= static_cast<ssize_t>(iov[first].iov_len);
      ++first;
    }
    if (first < count && n > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= static_cast<size_t>(n);
    }
  }
  return done;
}

// Compares two counters to decide whether to ask the system. A new object starts with changes_ at
// 1 and synced_ at 0, so its first Sync flushes even without a write. A failed flush leaves
// synced_ alone, and the next Sync tries again.
core::Result<void> PartFile::Sync() {
  std::shared_lock lock(mu_);
  if (closed_) return core::Fail(ErrPartFileClosed);
  // A change counted before this load had its bytes handed to the system before it was counted.
  const uint64_t seen = changes_.load(std::memory_order_acquire);
  uint64_t synced = synced_.load(std::memory_order_acquire);
  if (synced == seen) return {};
  if (::fdatasync(fd_) != 0) {
    return core::Fail(PartIOError("write", platform::Errno("fsync", path_)));
  }
  // Records seen, not the present count, as later writes may have missed this flush. The value
  // only rises: if a parallel Sync has stored 7 while this one saw 5, the failed exchange reloads
  // 7 and the loop ends.
  while (synced < seen && !synced_.compare_exchange_weak(synced, seen, std::memory_order_acq_rel)) {
  }
  return {};
}

core::Result<void> PartFile::WriteBehind(int64_t offset, int64_t length) {
  std::shared_lock lock(mu_);
  if (closed_) return core::Fail(ErrPartFileClosed);
  // Leaves synced_ untouched, because this call neither waits for the data nor flushes metadata;
  // Sync still has to do its own flush.
  if (::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
      errno != ESPIPE && errno != ENOSYS) {
    return core::Fail(PartIOError("write", platform::Errno("sync_file_range", path_)));
  }
  return {};
}

core::Result<void> PartFile::Truncate(int64_t n) {
  std::unique_lock lock(mu_);
  if (closed_) return core::Fail(ErrPartFileClosed);
  if (n < 0) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "write", "negative truncate size"));
  }
  ChangeMark mark(changes_);
  // On failure size_ keeps its old value, so the planned length changes only together with the
  // file.
  if (::ftruncate(fd_, n) != 0)
    return core::Fail(PartIOError("write", platform::Errno("truncate", path_)));
  size_ = n;
  return {};
}

// Does not touch the file, so there is no change to count for Sync.
void PartFile::SetSize(int64_t n) {
  std::unique_lock lock(mu_);
  size_ = n;
}

core::Result<void> PartFile::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  // Set before the close, so that a failing close still leaves the object closed and a second call
  // returns at once.
  closed_ = true;
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never close it twice.
  if (::close(fd) != 0 && errno != EINTR) {
    return core::Fail(PartIOError("write", platform::Errno("close", path_)));
  }
  return {};
}

core::Result<void> CheckFreeSpace(const std::string& dir, int64_t need) {
  if (need <= 0) return {};
  auto free = FreeSpace(dir);
  if (!free) return {};  // an unknown free space never blocks a transfer
  if (*free < need) {
    return core::Fail(core::NewError(
        ErrorKind::kDiskFull, "write",
        fmt::format("not enough free disk space: need {} bytes, {} available", need, *free)));
  }
  return {};
}

core::Result<void> CheckRoomFor(const std::string& dir, int64_t missing, int64_t reserve,
                                const SpaceCheck& check) {
  // A negative reserve or missing counts as zero and cannot lower the other. Missing 300 with
  // reserve 200 asks for 500, and the message then says that 200 of them are the reserve.
  reserve = std::max<int64_t>(reserve, 0);
  const int64_t need = reserve + std::max<int64_t>(missing, 0);
  auto r = check ? check(dir, need) : CheckFreeSpace(dir, need);
  if (r) return {};
  auto full = core::As<core::TaskError>(r.error());
  // Other errors, and shortages without a reserve, pass through unchanged.
  if (reserve == 0 || !full || full->kind != ErrorKind::kDiskFull) return core::Fail(r.error());
  return core::Fail(core::Error(full->With([&](core::TaskError& e) {
    e.message += fmt::format(" ({} bytes of them kept free by downloads.minFreeDiskMb)", reserve);
  })));
}

core::Result<int64_t> FreeSpace(const std::string& dir) {
  std::string d = dir.empty() ? "." : dir;
  struct statvfs vfs;
  if (::statvfs(d.c_str(), &vfs) != 0)
    return core::Fail(PartIOError("stat", platform::Errno("statvfs", d)));
  // f_bavail counts units of f_frsize, not of f_bsize: 1000 units of 4096 give 4096000 bytes.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// The order of the tests matters: a task error in the chain wins over the errno, so mapping an
// error twice keeps its first kind and operation.
std::shared_ptr<const core::TaskError> IOError(std::string_view op, const core::Error& err) {
  if (!err) return nullptr;
  if (auto te = core::As<core::TaskError>(err)) return te;
  int code = platform::ErrnoOf(err);
  std::string text = err.Message();
  if (code == EACCES || code == EPERM) {
    return core::NewError(ErrorKind::kPermission, std::string(op), text, err);
  }
  // The text is searched as well, for errors that carry a message but no errno.
  if (code == ENOSPC || code == EDQUOT || ContainsFold(text, "no space left") ||
      ContainsFold(text, "disk full")) {
    return core::NewError(ErrorKind::kDiskFull, std::string(op), text, err);
  }
  return core::NewError(ErrorKind::kIO, std::string(op), text, err);
}

}  // namespace dovrik::segfile
