// The part file: the file a download is written into before it is complete, one per task
// ("<taskid>.part" in the task's temporary folder). Many connections write into it at once at their
// own offsets; it reserves its planned length in one of three preallocation modes after checking
// the volume's free space, refuses writes outside that length before writing anything, and turns
// every file-system failure into a task error whose kind tells the engine whether a retry makes
// sense. The free-space check and the error mapping are used by other packages too.
//
// Thread-safety: WriteAt, Sync and WriteBehind run in parallel (shared side of the lock); Truncate,
// SetSize and Close take the exclusive side, so they wait for writes in progress. Keeping
// overlapping writes apart is the caller's job (the planner never hands a byte to two writers).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/errors.h"

namespace dovrik::segfile {

// The most pieces one WriteRunAt takes.
inline constexpr size_t kMaxWriteRun = 64;

// "segfile: part file closed": the one plain (non-task) error of the part file.
extern const core::Error ErrPartFileClosed;

// "" gives "sparse"; exactly "sparse", "full" or "none" are kept; anything else is a task error of
// kind invalid_input, operation "write", "invalid preallocation mode %q". Case-sensitive.
core::Result<std::string> NormalizePrealloc(std::string_view mode);

class PartFile {
 public:
  // A new, empty part file of planned length size (negative: unknown, writes at any offset are
  // accepted), truncated when present, bits rw-r--r--. A positive size is checked against the free
  // space first. sparse: the length is set at once and the blocks come with the writes; full: the
  // whole length is allocated now; none: the file grows with the writes. A failure leaves no open
  // handle (a file already created stays on the disk).
  static core::Result<std::unique_ptr<PartFile>> Create(const std::string& path, int64_t size,
                                                        std::string_view mode);
  // The existing part file, created empty when missing, cut or extended to size (left as it is for
  // a negative size); used when resuming. Only the bytes to add are checked against the free space.
  static core::Result<std::unique_ptr<PartFile>> Open(const std::string& path, int64_t size,
                                                      std::string_view mode);

  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::string& Path() const { return path_; }
  // The planned length (negative: unbounded).
  int64_t Size();

  // Writes data at offset with positional writes (no shared cursor). Refused with a task error of
  // kind internal ("write [a,b) outside part file of n bytes") before anything is written when
  // [offset, offset+len) is not inside the planned length; ErrPartFileClosed after Close; a system
  // failure is IOError("write", err). *written (when given) receives the bytes written, also on
  // failure.
  core::Result<int64_t> WriteAt(std::string_view data, int64_t offset, int64_t* written = nullptr);
  // WriteAt of pieces that follow each other from offset on, in one positional write where the
  // system takes them so (at most kMaxWriteRun pieces).
  core::Result<int64_t> WriteRunAt(std::span<const std::string_view> pieces, int64_t offset);
  // Flushes the file's data to the disk; nothing to do when nothing was written or cut since the
  // last flush that succeeded.
  core::Result<void> Sync();
  // Starts writing the bytes of [offset, offset + length) written so far to the disk without
  // waiting for them, so that a later Sync finds less to wait for; it waits only while the disk's
  // queue is full. Only a hint: where the file system has no such call it does nothing.
  core::Result<void> WriteBehind(int64_t offset, int64_t length);
  // Sets the file's length and the planned length to n (n >= 0).
  core::Result<void> Truncate(int64_t n);
  // Sets the planned length only; negative makes it unbounded.
  void SetSize(int64_t n);
  // Closes the file; a second Close does nothing. The part file is closed even when this fails.
  core::Result<void> Close();

 private:
  PartFile(std::string path, int fd, int64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}

  const std::string path_;
  std::shared_mutex mu_;  // shared: writes and flushes; exclusive: length changes and closing
  int fd_;                // guarded by mu_ (closed and set to -1 under the exclusive side)
  int64_t size_;          // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  // Counted after every write and length change; synced_ is the count the last flush that
  // succeeded began with. As opened, the file has not been flushed here.
  std::atomic<uint64_t> changes_{1};
  std::atomic<uint64_t> synced_{0};
};

// Fails with a task error of kind disk_full ("not enough free disk space: need N bytes, M
// available") when the volume of dir has fewer than need bytes available to this user. need <= 0
// and an unknown free space never fail.
core::Result<void> CheckFreeSpace(const std::string& dir, int64_t need);

// A check of free space: CheckFreeSpace's contract.
using SpaceCheck = std::function<core::Result<void>(const std::string& dir, int64_t need)>;

// check (CheckFreeSpace when empty) of the bytes a download still misses plus the reserve that
// downloads.minFreeDiskMb keeps free (reserve, in bytes). A shortage of disk_full kind that the
// reserve is part of ends with " (<reserve> bytes of them kept free by downloads.minFreeDiskMb)",
// so that the user learns which setting keeps most of what is asked for. missing <= 0: the
// reserve alone.
core::Result<void> CheckRoomFor(const std::string& dir, int64_t missing, int64_t reserve,
                                const SpaceCheck& check = {});

// Bytes available to the calling user (quotas and reserved blocks count) on the volume of dir (""
// is
// "."). Failure: IOError("stat", err).
core::Result<int64_t> FreeSpace(const std::string& dir);

// The task error for a file-system failure of operation op: a task error already in err's chain
// unchanged; permission for access denied; disk_full (retryable) for a full disk or quota; io
// otherwise. Null for no error.
std::shared_ptr<const core::TaskError> IOError(std::string_view op, const core::Error& err);

}  // namespace dovrik::segfile
