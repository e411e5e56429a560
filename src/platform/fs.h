// Crash-safe file primitives for per-user files and resume state: the atomic replace of a whole file
// (a temporary sibling written, flushed and renamed over the target, then the folder flushed), the
// read that refuses files above a size, the folder creation with owner-only bits. The routines keep no
// state and take no locks; any thread may call them. Messages carry no package prefix: callers add
// their own context. Callers that need successive writes of one file in a defined order serialize them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::platform {

// "file too large": the size-limited read's refusal, found by identity through the wrapping.
extern const core::Error ErrFileTooLarge;

// Creates dir with every missing parent, each new folder with bits mode; an existing folder is fine.
// Failure: the system call's error ("mkdir <dir>: ...").
[[nodiscard]] core::Result<void> MakeDirs(const std::string& dir, mode_t mode = 0700);

// Replaces path with data so that a reader or a crash sees either the old or the new content: the
// folder is created (0700) when missing, the data goes to a fresh temporary sibling
// ".<name>.tmp-<12 hex digits>" opened exclusively with bits perm, is written, chmod-ed to perm,
// fsync-ed, closed, renamed over path, and the folder is fsync-ed, where it lets itself be, so the
// rename itself survives a crash; once renamed the file is written, whatever the folder's flush.
// Errors: "create <dir>: ...", "create temporary file: ...", "write|chmod|fsync|close <tmp>: ...",
// "rename <path>: ..."; the target stays untouched and the temporary file is removed.
// Whether files can be made in the absolute folder dir: when it exists it must be a folder this
// process may write in and enter, and it must not lie beneath a file. A missing folder passes (it
// is made when it is needed, which reports its own failure). Errors: "<path> is not a folder"
// (the file on the way), "cannot write in <dir>: <reason>".
[[nodiscard]] core::Result<void> CheckWritableFolder(const std::string& dir);

[[nodiscard]] core::Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                                 mode_t perm);

// Hands out the next chunk of a content, an empty one at its end.
using ChunkSource = std::function<core::Result<std::string_view>()>;

// WriteFileAtomic for a content that comes in chunks (a download, an HTTP answer) and need not fit
// in memory: each chunk is written as it comes. A failed chunk ends it like a failed write, with
// the source's error unchanged.
[[nodiscard]] core::Result<void> WriteFileAtomicFrom(const std::string& path,
                                                     const ChunkSource& next, mode_t perm);

// WriteFileAtomicFrom for the file name in the folder held open as dirfd: the temporary sibling is
// made and renamed within that folder, so no folder on the way is looked up again; path is the
// file's path as errors show it.
[[nodiscard]] core::Result<void> WriteFileAtomicAt(int dirfd, const std::string& name,
                                                   const ChunkSource& next, mode_t perm,
                                                   const std::string& path);

// At most max + 1 bytes of the open file fd from its offset; more than max bytes fail as
// ReadFileLimited does, naming path.
[[nodiscard]] core::Result<std::string> ReadUpTo(int fd, const std::string& path, int64_t max);

// The whole content of path when it holds at most max bytes; reads at most max+1 bytes. Errors: the
// open or read error unchanged (IsNotExist tells a missing file), or "<path>: file too large (more
// than <max> bytes)" wrapping ErrFileTooLarge.
[[nodiscard]] core::Result<std::string> ReadFileLimited(const std::string& path, int64_t max);

// The content of a small regular file written by another program (desktop.json, a link file handed
// over by the shell), refusing anything else before it is read: the open is non-blocking, so a
// FIFO cannot hang the caller. Reads at most limit + 1 bytes. Errors: the open or read error
// unchanged; "<path> is not a regular file" (a folder, a device, a FIFO); "<path> is larger than
// <limit> bytes", also when the file grew past the limit while it was read.
[[nodiscard]] core::Result<std::string> ReadBounded(const std::string& path, int64_t limit);

// Copies src (at most max bytes, errors as ReadFileLimited) to dst with WriteFileAtomic and perm.
[[nodiscard]] core::Result<void> CopyFileAtomic(const std::string& src, const std::string& dst,
                                                mode_t perm, int64_t max);

// Moves src over dst, replacing it. A transient refusal is retried after 10, 20, 40, 80, 160 ms and
// then every 320 ms until two seconds have passed; other failures return at once. The error is the
// rename's own ("rename <src>: ...").
[[nodiscard]] core::Result<void> RenameReplace(const std::string& src, const std::string& dst);

// Whether a rename failure may pass when tried again: EBUSY, which network file systems (SMB shares)
// report while another client holds the target open.
bool TransientRenameError(const core::Error& err);

// Flushes a folder's entries (a rename or a new file in it) to the storage device. File systems that
// cannot flush folders (EINVAL, ENOTSUP) count as success.
[[nodiscard]] core::Result<void> SyncDir(const std::string& dir);

// The permission bits (07777) of path, following links. Failure: "stat <path>: ...".
[[nodiscard]] core::Result<mode_t> FileMode(const std::string& path);

// Sets the permission bits of path. Failure: "chmod <path>: ...".
[[nodiscard]] core::Result<void> Chmod(const std::string& path, mode_t mode);

// The parent folder of path as the rename sees it ("." for a bare name).
std::string ParentDir(const std::string& path);

// Seams for tests of the retry loop: the rename call, the monotonic clock and the sleep.
struct RenameOps {
  std::function<int(const char*, const char*)> rename;
  const core::Clock* clock = nullptr;
  std::function<void(core::Duration)> sleep;
};
[[nodiscard]] core::Result<void> RenameReplaceWith(const std::string& src, const std::string& dst,
                                                   const RenameOps& ops);

}  // namespace dovrik::platform
