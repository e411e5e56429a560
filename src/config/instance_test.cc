/*
 * Runs the lock and the daemon information against real files in temporary folders. Contention
 * comes from a second open in this process and from forked children, which report their result as
 * one character over a pipe. Killing a child that holds the lock stands for a crashed daemon,
 * because no release code runs then. The discovery tests vary the recorded process id and the lock
 * separately, to show that both must agree.
 */
#include "config/instance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "config/files.h"
#include "core/timefmt.h"
#include "platform/file_testing.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"
#include "support/other_user.h"

namespace dovrik::config {
namespace {

// A child process that takes the lock and reports over a pipe: 'y' held, 'a' another instance,
// 'e' another error. With hold set it then waits to be killed; otherwise it exits.
struct Child {
  pid_t pid = -1;
  char answer = 0;
};
// Returns once the child has answered, so the lock attempt is settled before the caller goes on.
// The caller must reap the child, and must kill it first when it holds. A failed pipe gives pid -1
// and answer 0.
Child SpawnLocker(const std::string& path, bool hold) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The release function is never called in the child, so its lock ends with the process.
    auto r = AcquireLock(path);
    char c = r ? 'y' : core::Is(r.error(), ErrAnotherInstance) ? 'a' : 'e';
    (void)!::write(fds[1], &c, 1);
    // A refused child exits even with hold set, so it needs no kill. Leaving through _exit keeps
    // the child out of the remaining tests and skips the destructors copied from the parent, such
    // as the one of the temporary folder.
    if (hold && r) ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  Child child{pid, 0};
  // The parent's write end is closed by now, so a child that dies without answering ends the read
  // with 0 bytes and gives '?' instead of blocking forever.
  if (::read(fds[0], &child.answer, 1) != 1) child.answer = '?';
  ::close(fds[0]);
  return child;
}

// Waits until the child has ended. A killed child keeps its process id as a zombie until then, so
// checks that the process is gone or its lock is free come after this call.
void Reap(pid_t pid) {
  int status;
  ::waitpid(pid, &status, 0);
}

TEST(AcquireLock, SecondProcessAndSecondHandleAreRefused) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path("data/daemon.lock");
  // A stale, longer id from an earlier run must leave no trailing digits.
  std::filesystem::create_directories(tmp.Path("data"));
  std::ofstream(path) << "123456789012345\r\n";

  auto release = AcquireLock(path);
  ASSERT_TRUE(release) << release.error().Message();
  const std::string own = std::to_string(::getpid()) + "\r\n";
  EXPECT_EQ(platform::testing::ReadFileText(path), own);

  // Another handle in this process.
  auto again = AcquireLock(path);
  // The refusal shows that the lock belongs to the open file. Classic fcntl record locks belong to
  // the process and would let this second open succeed.
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrAnotherInstance));
  EXPECT_EQ(again.error().Message(), "another Dovrik instance is already running");

  // Another process: refused, and the holder's id stays.
  Child other = SpawnLocker(path, false);
  Reap(other.pid);
  EXPECT_EQ(other.answer, 'a');
  EXPECT_EQ(platform::testing::ReadFileText(path), own);
  EXPECT_EQ(ReadLockPID(path), ::getpid());

  (*release)();
  (*release)();  // a second call does nothing
  // The child can take the lock only if the release above really freed it, as this process is
  // still running.
  Child after = SpawnLocker(path, false);
  Reap(after.pid);
  EXPECT_EQ(after.answer, 'y');
}

TEST(AcquireLock, KilledHolderFreesTheLock) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path("data/daemon.lock");
  Child holder = SpawnLocker(path, true);
  ASSERT_EQ(holder.answer, 'y');
  // The child's AcquireLock created both the folder and the file, so these are the modes that it
  // sets.
  EXPECT_EQ(*platform::FileMode(path), 0600u);
  EXPECT_EQ(*platform::FileMode(tmp.Path("data")), 0700u);
  // While held, the id can be read.
  EXPECT_EQ(ReadLockPID(path), holder.pid);
  EXPECT_TRUE(ProcessAlive(holder.pid));
  auto refused = AcquireLock(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), ErrAnotherInstance));

  // SIGKILL cannot be caught, so nothing in the child can release the lock; the system has to do
  // it.
  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  Reap(holder.pid);
  EXPECT_FALSE(ProcessAlive(holder.pid));
  auto taken = AcquireLock(path);
  ASSERT_TRUE(taken) << taken.error().Message();
  // The new holder has replaced the dead child's id with its own.
  EXPECT_EQ(platform::testing::ReadFileText(path), std::to_string(::getpid()) + "\r\n");
  (*taken)();
}

TEST(AcquireLock, UnusableLocations) {
  platform::ScopedTempDir tmp;
  std::ofstream(tmp.Path("file")) << "x";
  // A regular file stands where the parent folder should be, so creating the folder fails before
  // any open. The check compares just the start of the message, as rfind from position 0 is a
  // prefix test.
  auto r = AcquireLock(tmp.Path("file/daemon.lock"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("config: create lock directory: mkdir ", 0), 0u)
      << r.error().Message();

  // Here the parent exists but the path itself is a folder, which cannot be opened for writing.
  std::filesystem::create_directories(tmp.Path("dir.lock"));
  auto d = AcquireLock(tmp.Path("dir.lock"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "config: open lock file: open " + tmp.Path("dir.lock") + ": is a directory");
}

TEST(DaemonInfo, RoundTripAndFileForm) {
  platform::ScopedTempDir tmp;
  Paths paths{tmp.Path("c"), tmp.Path("d"), tmp.Path("k"), tmp.Path("d/logs")};
  DaemonInfo info{.pid = 4242, .port = 7070, .remote_port = 0, .version = "1.2.3",
                  .started_at = *core::ParseRFC3339("2026-01-02T03:04:05.5Z")};
  ASSERT_TRUE(WriteDaemonInfo(paths, info));
  // Compares the whole text, which fixes the member order, the indentation and the final line
  // feed, and shows that a remote port of 0 is left out.
  EXPECT_EQ(platform::testing::ReadFileText(paths.DaemonFile()),
            "{\n  \"pid\": 4242,\n  \"port\": 7070,\n  \"version\": \"1.2.3\",\n"
            "  \"startedAt\": \"2026-01-02T03:04:05.5Z\"\n}\n");
  EXPECT_EQ(*platform::FileMode(paths.DaemonFile()), 0600u);
  auto back = ReadDaemonInfo(paths);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->pid, 4242);
  // The member is absent from the file, so the 0 comes from the default in DaemonInfo.
  EXPECT_EQ(back->remote_port, 0);
  EXPECT_EQ(back->started_at, info.started_at);

  info.remote_port = 8443;
  ASSERT_TRUE(WriteDaemonInfo(paths, info));
  EXPECT_NE(platform::testing::ReadFileText(paths.DaemonFile()).find("\"remotePort\": 8443"),
            std::string::npos);

  ASSERT_TRUE(RemoveDaemonInfo(paths));
  ASSERT_TRUE(RemoveDaemonInfo(paths)) << "a missing file is no error";
  auto gone = ReadDaemonInfo(paths);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::IsNotExist(gone.error()));
}

TEST(DaemonInfo, ValidationAndDiscovery) {
  platform::ScopedTempDir tmp;
  Paths paths{tmp.Path("c"), tmp.Path("d"), tmp.Path("k"), tmp.Path("d/logs")};
  const std::string self = std::to_string(::getpid());
  // This process holds the lock throughout the rows, so whether discovery succeeds depends on the
  // file's content alone.
  auto lock = AcquireLock(paths.LockFile());
  ASSERT_TRUE(lock) << lock.error().Message();
  // The error text is matched as a prefix, which lets the parser's own wording follow it. The
  // valid row uses the highest port, 65535, and an unknown member. The last two rows can be read
  // but are not discovered, because their ids differ from the lock holder's.
  struct Row {
    const char* name;
    std::string content;
    std::string error;  // empty: valid
    bool discovered;
  } rows[] = {
      {"valid", "{\"pid\":" + self + ",\"port\":65535,\"extra\":1}", "", true},
      {"pid 0", "{\"pid\":0,\"port\":80}", "config: invalid daemon info: bad pid or port", false},
      {"port 0", "{\"pid\":" + self + ",\"port\":0}", "config: invalid daemon info: bad pid or port",
       false},
      {"port 65536", "{\"pid\":" + self + ",\"port\":65536}",
       "config: invalid daemon info: bad pid or port", false},
      {"wrong type", "{\"pid\":\"x\",\"port\":80}", "config: invalid daemon info: ", false},
      {"not json", "{pid", "config: invalid daemon info: ", false},
      {"process gone", "{\"pid\":2147483000,\"port\":80}", "", false},
      {"a live process that is not the lock's holder", "{\"pid\":1,\"port\":80}", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::WriteFileAtomic(paths.DaemonFile(), row.content, 0600));
    auto r = ReadDaemonInfo(paths);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(row.error, 0), 0u) << r.error().Message();
    }
    auto d = DiscoverDaemon(paths);
    EXPECT_EQ(d.has_value(), row.discovered);
    if (!d) {
      EXPECT_TRUE(core::Is(d.error(), ErrDaemonNotRunning));
      EXPECT_EQ(d.error().Message(), "Dovrik daemon is not running");
    }
  }
  // One byte over the limit of 65536. The spaces are not valid JSON either, so the too-large error
  // shows that the size is judged before parsing.
  ASSERT_TRUE(platform::WriteFileAtomic(paths.DaemonFile(), std::string(65537, ' '), 0600));
  auto big = ReadDaemonInfo(paths);
  ASSERT_FALSE(big);
  EXPECT_TRUE(core::Is(big.error(), ErrFileTooLarge));
  ASSERT_TRUE(RemoveDaemonInfo(paths));
  // The lock is still held here; the missing file alone is enough to end discovery.
  EXPECT_TRUE(core::Is(DiscoverDaemon(paths).error(), ErrDaemonNotRunning));
  (*lock)();
}

// After a crash daemon.json stays, and its process id may by then be another user's process: only
// the lock, which ends with its holder, tells a running daemon.
TEST(DaemonInfo, ARunningDaemonIsTheLocksHolder) {
  platform::ScopedTempDir tmp;
  Paths paths{tmp.Path("c"), tmp.Path("d"), tmp.Path("k"), tmp.Path("d/logs")};
  auto write_info = [&](int64_t pid) {
    ASSERT_TRUE(WriteDaemonInfo(paths, {.pid = pid, .port = 9810, .version = "1"}));
  };
  EXPECT_FALSE(LockHeld(paths.LockFile())) << "no lock file";

  std::optional<testsupport::OtherUserProcess> stranger;
  int64_t live = 1;  // init: alive, and another user's unless this runs as root
  // As root, process 1 would be the same user, so a process of another user is started instead.
  // The optional sits outside this block to keep that object until the test ends.
  if (::geteuid() == 0) {
    stranger.emplace();
    ASSERT_GT(stranger->Pid(), 0);
    live = stranger->Pid();
  }
  ASSERT_TRUE(ProcessAlive(live));
  write_info(live);
  auto stale = DiscoverDaemon(paths);
  ASSERT_FALSE(stale) << "a live process of the recorded id, and no lock";
  EXPECT_TRUE(core::Is(stale.error(), ErrDaemonNotRunning));

  // The lock now has a holder, but daemon.json still names the other live process, so the two ids
  // disagree.
  Child holder = SpawnLocker(paths.LockFile(), true);
  ASSERT_EQ(holder.answer, 'y');
  EXPECT_TRUE(LockHeld(paths.LockFile()));
  EXPECT_FALSE(DiscoverDaemon(paths)) << "a daemon starting while the old file is still there";
  // With the holder's id recorded, the file, the lock and the lock file's content agree.
  write_info(holder.pid);
  auto running = DiscoverDaemon(paths);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(running->pid, holder.pid);

  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  Reap(holder.pid);
  // Both files still name the dead child; only the lock has changed.
  EXPECT_FALSE(LockHeld(paths.LockFile()));
  EXPECT_FALSE(DiscoverDaemon(paths)) << "the holder crashed";

  // A lock of this process seen through another open, as the daemon's own discovery sees it.
  auto own = AcquireLock(paths.LockFile());
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(LockHeld(paths.LockFile()));
  write_info(::getpid());
  EXPECT_TRUE(DiscoverDaemon(paths));
  (*own)();
  EXPECT_FALSE(LockHeld(paths.LockFile()));
  EXPECT_FALSE(DiscoverDaemon(paths));
}

}  // namespace
}  // namespace dovrik::config
