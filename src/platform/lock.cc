/*
 * Wraps the non-waiting open-file-description lock commands of fcntl and a signal-0 probe for
 * processes. Taking and releasing share one retry loop, which hands errno back as a value so that
 * each caller sorts conflicts from real errors.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

#include "platform/sys_error.h"

namespace dovrik::platform {

namespace {

struct flock LockRange(short type, int64_t offset, int64_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for open-file-description locks
  return fl;
}

int SetLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl = LockRange(type, offset, length);
  while (true) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

core::Result<bool> TryLockExclusive(int fd, int64_t offset, int64_t length) {
  int err = SetLock(fd, F_WRLCK, offset, length);
  if (err == 0) return true;
  // Either code may report a conflicting lock.
  if (err == EAGAIN || err == EACCES) return false;
  return core::Fail(Errno("fcntl", "F_OFD_SETLK", err));
}

core::Result<bool> LockedElsewhere(int fd, int64_t offset, int64_t length) {
  struct flock fl = LockRange(F_WRLCK, offset, length);
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return core::Fail(Errno("fcntl", "F_OFD_GETLK", errno));
  }
  // The kernel overwrites fl with a conflicting lock, or sets only its type to F_UNLCK when the
  // range is free.
  return fl.l_type != F_UNLCK;
}

core::Result<void> Unlock(int fd, int64_t offset, int64_t length) {
  int err = SetLock(fd, F_UNLCK, offset, length);
  if (err != 0) return core::Fail(Errno("fcntl", "F_UNLCK", err));
  return {};
}

bool ProcessAlive(int64_t pid) {
  // Checked before the cast: 1 << 40 cut to 32 bits would be 0, and kill(0, 0) probes the caller's
  // own process group.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace dovrik::platform
