/*
 * Exercises the locks between two opens in one process and between a parent and a forked child,
 * then the process probe at its edges. Each lock test works on a temporary file of its own and
 * removes it at the end.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace dovrik::platform {
namespace {

// Offset 4294967296 does not fit in 32 bits and lies far past the end of the empty file; a lock
// range needs no data under it.
constexpr int64_t kByte = int64_t{1} << 32;

std::string TempFile() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "dovrik-lock-XXXXXX").string();
  // mkstemp writes the chosen name over the X's in tmpl, so the returned string is the real path.
  int fd = ::mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  return tmpl;
}

UniqueFd OpenRW(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)); }

TEST(Lock, TwoOpensInOneProcessConflictUntilUnlockOrClose) {
  std::string path = TempFile();
  UniqueFd a = OpenRW(path);
  UniqueFd b = OpenRW(path);
  ASSERT_EQ(TryLockExclusive(a.Get(), kByte, 1), true);
  EXPECT_EQ(TryLockExclusive(b.Get(), kByte, 1), false);
  // Another byte is free: the range is exact.
  EXPECT_EQ(TryLockExclusive(b.Get(), kByte + 1, 1), true);
  ASSERT_TRUE(Unlock(a.Get(), kByte, 1));
  EXPECT_EQ(TryLockExclusive(b.Get(), kByte, 1), true);
  EXPECT_EQ(TryLockExclusive(a.Get(), kByte, 1), false);
  // Closing an unrelated descriptor of the same file keeps the lock (unlike classic POSIX locks).
  { UniqueFd c = OpenRW(path); }
  EXPECT_EQ(TryLockExclusive(a.Get(), kByte, 1), false);
  // Closes b's only descriptor, which drops its lock without an Unlock.
  b.Reset();
  EXPECT_EQ(TryLockExclusive(a.Get(), kByte, 1), true);
  std::filesystem::remove(path);
}

TEST(Lock, KilledHolderReleasesItsLock) {
  std::string path = TempFile();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork: a descriptor inherited from the parent would share its open file, and
    // the two would not conflict.
    UniqueFd fd = OpenRW(path);
    auto locked = TryLockExclusive(fd.Get(), kByte, 1);
    char c = locked && *locked ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Waits until the child has tried its lock, so the checks below cannot run ahead of it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  UniqueFd fd = OpenRW(path);
  EXPECT_EQ(TryLockExclusive(fd.Get(), kByte, 1), false);
  EXPECT_TRUE(ProcessAlive(child));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping comes before the next probe, since a killed child still answers signal 0 until it is
  // waited for.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_EQ(TryLockExclusive(fd.Get(), kByte, 1), true);
  std::filesystem::remove(path);
}

TEST(ProcessAlive, Cases) {
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_FALSE(ProcessAlive(int64_t{1} << 40));
  EXPECT_TRUE(ProcessAlive(::getpid()));
  // pid 1 exists for everyone; a non-root caller gets EPERM, which still means alive.
  EXPECT_TRUE(ProcessAlive(1));
}

}  // namespace
}  // namespace dovrik::platform
