/*
 * Exercises token reading, discovery and the choice of executable against temporary folders,
 * without launching a real daemon. Where EnsureDaemon could reach a start, it is given an absolute
 * path that does not exist, so the attempt fails at once with a recognisable stat error. The test
 * with another user's listener needs the right to act as that user and is skipped otherwise. The
 * PATH test changes state of the whole process and restores it before its assertions on the search
 * results.
 */
#include "client/daemon_start.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "config/instance.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/other_user.h"

namespace dovrik::client {
namespace {

TEST(ReadToken, SixtyFourHexDigitsOnly) {
  platform::ScopedTempDir dir("client-token");
  config::Paths paths{.config = dir.Path(), .data = dir.Path()};
  // Half lower case and half upper case, so the comparison below also proves that the case of the
  // digits is kept.
  const std::string good = std::string(32, 'a') + std::string(32, 'F');
  struct Row {
    const char* name;
    std::string content;
    bool ok;
  } rows[] = {
      {"with a newline", good + "\n", true},
      {"surrounded by spaces", "  " + good + " \r\n", true},
      {"63 digits", good.substr(1), false},
      {"65 digits", good + "a", false},
      {"not hexadecimal", good.substr(1) + "g", false},
      {"beyond the first 4 KiB", std::string(4096, ' ') + good, false},
  };
  // The "not hexadecimal" row has 63 good digits and a "g", thus the right length, so only the
  // digit check can refuse it. In the 4 KiB row the spaces fill the whole prefix that is read, and
  // trimming leaves an empty token.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::WriteFileAtomic(paths.TokenFile(), row.content, 0600));
    auto token = ReadToken(paths);
    if (row.ok) {
      ASSERT_TRUE(token) << token.error().Message();
      EXPECT_EQ(*token, good);
    } else {
      ASSERT_FALSE(token);
      EXPECT_TRUE(core::Is(token.error(), ErrTokenInvalid));
      EXPECT_EQ(token.error().Message(),
                "Dovrik API token is missing or invalid: unexpected content in " + paths.TokenFile());
    }
  }
  // The folder does not exist, so this is the open error and not the content error. The data
  // folder is left unset, as reading the token needs only the configuration folder.
  auto missing = ReadToken({.config = dir.Path() + "/nothing"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrTokenInvalid));
  auto unknown = ReadToken({});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "Dovrik API token is missing or invalid: no configuration directory");
}

TEST(Discover, NoDaemonInformationIsNoDaemon) {
  platform::ScopedTempDir dir("client-discover");
  auto none = Discover({.config = dir.Path(), .data = dir.Path()});
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrDaemonNotRunning));
  auto unknown = Discover({});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "Dovrik daemon is not running: the Dovrik directories are unknown");
  // With the data folder unknown, the call returns before it looks for an executable, so the empty
  // override cannot start a dovrik that happens to be installed.
  auto ensure = EnsureDaemon(core::Context::Background(), "", {}, {}, {.config = dir.Path()});
  ASSERT_FALSE(ensure);
  EXPECT_TRUE(core::Is(ensure.error(), ErrDaemonNotRunning));
}

// Another user's program on the port daemon.json records: it gets connections that end before
// anything is written, and every path of the client says why.
TEST(Discover, TheTokenNeverReachesAnotherUsersListener) {
  if (auto why = testsupport::CannotActAsOtherUser()) GTEST_SKIP() << *why;
  auto stranger = testsupport::OtherUserListener::Start();
  ASSERT_TRUE(stranger);
  // A separate live process supplies the foreign process id for the first half; the second half
  // records this test's own id instead.
  testsupport::OtherUserProcess stranger_process;
  ASSERT_GT(stranger_process.Pid(), 0);
  platform::ScopedTempDir dir("client-foreign");
  config::Paths paths{.config = dir.Path() + "/config", .data = dir.Path() + "/data"};
  ASSERT_TRUE(platform::WriteFileAtomic(paths.TokenFile(), std::string(64, 'a') + "\n", 0600));
  const std::string address = fmt::format("127.0.0.1:{}", stranger->Port());
  const core::Context ctx = core::Context::Background();
  const std::string no_daemon = dir.Path() + "/no-dovrik";  // a start fails at once

  // Crashed: the lock is free, the recorded process is another user's. Judged not running, and a
  // daemon of our own is started.
  ASSERT_TRUE(config::WriteDaemonInfo(
      paths, {.pid = stranger_process.Pid(), .port = stranger->Port(), .version = "1"}));
  // The recorded process is alive and the port is open, yet neither is enough to count as our
  // daemon.
  auto stale = Discover(paths);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(core::Is(stale.error(), ErrDaemonNotRunning));
  auto started = EnsureDaemon(ctx, no_daemon, {}, {}, paths);
  ASSERT_FALSE(started);
  // The stat error proves that the call got as far as choosing an executable, so the stale record
  // did not block a start.
  EXPECT_EQ(started.error().Message(), "Dovrik daemon is not running: stat " + no_daemon +
                                           ": No such file or directory");
  // An empty list is stricter than the check at the end: here not even a connection may have
  // reached the stranger.
  EXPECT_EQ(stranger->Received(), std::vector<std::string>{});

  // Running, as far as the lock tells, at a port another user's program took.
  auto lock = config::AcquireLock(paths.LockFile());
  // The lock stays held until the returned function is called at the end, which is what makes the
  // record below look like a running daemon.
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE(config::WriteDaemonInfo(
      paths, {.pid = ::getpid(), .port = stranger->Port(), .version = "1"}));
  // Discover sends nothing, so it succeeds even though the port belongs to someone else. The
  // refusal comes with the first call on the client.
  auto found = Discover(paths);
  ASSERT_TRUE(found) << found.error().Message();
  const std::string refused = "the Dovrik daemon's port is held by another user's program: " +
                              address + " belongs to uid 65534; the API token was not sent";
  auto info = (*found)->Info(ctx);
  ASSERT_FALSE(info);
  EXPECT_TRUE(core::Is(info.error(), ErrForeignListener));
  // Both sentinels match one error because the transport error joins the unreachable sentinel with
  // its cause. Callers that know only the general case still recognise it.
  EXPECT_TRUE(core::Is(info.error(), ErrDaemonUnreachable));
  EXPECT_EQ(info.error().Message(), "dovrik api: GET /api/v1/info: Dovrik daemon is not "
                                    "reachable: dial tcp " + address + ": " + refused);
  auto events = (*found)->Events(ctx);
  ASSERT_FALSE(events);
  EXPECT_TRUE(core::Is(events.error(), ErrForeignListener));
  auto code = (*found)->LaunchCode(ctx);
  ASSERT_FALSE(code);
  EXPECT_TRUE(core::Is(code.error(), ErrForeignListener));
  auto ensured = EnsureDaemon(ctx, no_daemon, {}, {}, paths);
  ASSERT_FALSE(ensured);
  // Getting this sentinel rather than the stat error of no_daemon shows that EnsureDaemon returned
  // before trying to start anything.
  EXPECT_TRUE(core::Is(ensured.error(), ErrForeignListener)) << ensured.error().Message();
  // Connections may have been recorded by now, but each one must have ended without a single byte
  // sent.
  for (const std::string& sent : stranger->Received()) EXPECT_EQ(sent, "");
  (*lock)();
}

TEST(DaemonExecutable, OverridesAndThePathSearch) {
  platform::ScopedTempDir dir("client-exe");
  const std::string bin = dir.Path() + "/bin";
  ASSERT_TRUE(platform::MakeDirs(bin));
  ASSERT_TRUE(platform::WriteFileAtomic(bin + "/dovrik", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::WriteFileAtomic(dir.Path() + "/dovrik", "#!/bin/sh\n", 0755));

  // An absolute path that exists but is a folder: it passes the stat and fails on the file type.
  auto directory = DaemonExecutable(bin);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(core::Is(directory.error(), ErrDaemonNotRunning));
  EXPECT_EQ(directory.error().Message(),
            "Dovrik daemon is not running: " + bin + " is not a regular file");

  // The returned path is normalised: "bin/../bin//dovrik" comes back as "bin/dovrik" under the
  // same folder.
  auto cleaned = DaemonExecutable(bin + "/../bin//dovrik");
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  EXPECT_EQ(*cleaned, bin + "/dovrik");

  // Relative and empty PATH entries are never searched: the working folder holds a dovrik too.
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  const auto saved_dir = std::filesystem::current_path();
  // From here "." and "bin" in PATH would both lead to a dovrik, so a search that used relative
  // entries would find one.
  std::filesystem::current_path(dir.Path());
  ::setenv("PATH", (std::string(".::bin:") + bin).c_str(), 1);
  // The results are only collected here and checked after PATH and the working folder are
  // restored. A failing ASSERT returns from the test at once and would leave both changed for
  // later tests.
  auto relative = DaemonExecutable("dovrik");
  auto searched = DaemonExecutable("");
  ::setenv("PATH", ".::bin", 1);
  auto nowhere = DaemonExecutable("dovrik");
  ::setenv("PATH", saved_path.c_str(), 1);
  std::filesystem::current_path(saved_dir);

  ASSERT_TRUE(relative) << relative.error().Message();
  // The absolute last entry of ".::bin:<bin>" is the one that served; the three entries before it
  // were skipped.
  EXPECT_EQ(*relative, bin + "/dovrik");
  // This test program has no dovrik beside it, so the search serves.
  ASSERT_TRUE(searched) << searched.error().Message();
  EXPECT_EQ(*searched, bin + "/dovrik");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(core::Is(nowhere.error(), ErrDaemonNotRunning));
  // Only the start is compared, as the rest is the text of the path search's own error.
  EXPECT_TRUE(nowhere.error().Message().starts_with("Dovrik daemon is not running: dovrik not found: "))
      << nowhere.error().Message();
}

}  // namespace
}  // namespace dovrik::client
