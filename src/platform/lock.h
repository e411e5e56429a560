// Byte-range locks that belong to an open file description (Linux OFD locks): they conflict between
// any two opens of the file, in one process or in two, and last until unlocked or until the last
// descriptor of that open file is closed (a crash included). Used by the single-instance lock.
// Thread-safe as the system calls are.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace dovrik::platform {

// Tries to take an exclusive lock on [offset, offset+length) of fd without waiting. True when taken,
// false when another open file holds a conflicting lock; other refusals are errors ("fcntl <what>:
// ..."). The file must be open for writing.
[[nodiscard]] core::Result<bool> TryLockExclusive(int fd, int64_t offset, int64_t length);

// Whether an open file other than fd's holds a lock on [offset, offset+length) that an exclusive
// lock of fd would conflict with; another open of the same file in this process counts. fd may be
// open for reading only. Errors: "fcntl F_OFD_GETLK: ...".
[[nodiscard]] core::Result<bool> LockedElsewhere(int fd, int64_t offset, int64_t length);

// Releases the lock this open file holds on [offset, offset+length).
[[nodiscard]] core::Result<void> Unlock(int fd, int64_t offset, int64_t length);

// Whether a process with this id runs: kill(pid, 0) succeeds, or fails with EPERM (it exists but
// belongs to another user). Ids of 0 or below, or beyond the system's range, are not alive.
bool ProcessAlive(int64_t pid);

}  // namespace dovrik::platform
