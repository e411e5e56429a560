#include "media/internal/proc/command.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "media/internal/proc/tail.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::media::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  testsupport::WaitUntil([&] {
    std::ifstream(path) >> pid;
    return pid > 0;
  });
  return pid;
}

// Cancels the context once the script has written a process id to pidfile, so the kill comes
// while the grandchildren surely run; pid receives that id.
core::Result<platform::ProcessExit> RunAndCancelWhenStarted(Process p, const std::string& pidfile,
                                                            pid_t& pid) {
  auto [ctx, cancel] = core::WithCancel(p.ctx);
  p.ctx = ctx;
  std::jthread canceller([&, cancel] {
    pid = ReadPid(pidfile);
    cancel();
  });
  return p.Run();
}

TEST(Command, CancellingEndsTheWholeGroupEvenWhenOneIgnoresTermination) {
  // Orphaned grandchildren come to this process, so it can reap them and see the group empty.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  platform::ScopedTempDir dir("dovrik-proc");
  std::string pidfile = dir.Path() + "/pid";
  Tail out;
  Process p = Command(core::Context::Background(), "/bin/sh",
                      {"-c",
                       "trap '' TERM; sleep 300 & sh -c \"trap '' TERM; sleep 300\" & "
                       "echo started; echo $$ > \"$0\"; wait",
                       pidfile});
  p.options.out = &out;
  pid_t group = 0;
  auto exit = RunAndCancelWhenStarted(std::move(p), pidfile, group);
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  ASSERT_GT(group, 0);
  EXPECT_TRUE(exit->killed);
  EXPECT_EQ(ExitError(*exit).Message(), "signal: killed");
  EXPECT_EQ(out.String(), "started\n");
  bool empty = testsupport::WaitUntil([&] {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-group, 0) != 0 && errno == ESRCH;
  });
  EXPECT_TRUE(empty) << "a process of group " << group << " is left";
}

TEST(Command, AnEscapedGrandchildHoldingTheOutputDelaysTheWaitOnlyByTheWaitDelay) {
  platform::ScopedTempDir dir("dovrik-proc");
  std::string escaped_file = dir.Path() + "/escaped";
  Tail out;
  // setsid takes the grandchild out of the group, so the group kill cannot reach it.
  Process p = Command(
      core::Context::Background(), "/bin/sh",
      {"-c", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0\" & wait", escaped_file});
  p.options.out = &out;
  pid_t escaped = 0;
  auto exit = RunAndCancelWhenStarted(std::move(p), escaped_file, escaped);
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_TRUE(exit->killed);
  EXPECT_GT(escaped, 0);
}

TEST(Command, ExitErrorTellsFailures) {
  struct Row {
    const char* script;
    std::string want;  // empty: no error
  } rows[] = {
      {.script = "exit 0", .want = ""},
      {.script = "exit 3", .want = "exit status 3"},
      {.script = "kill -TERM $$", .want = "signal: SIGTERM"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto exit = Command(core::Context::Background(), "/bin/sh", {"-c", row.script}).Run();
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    core::Error err = ExitError(*exit);
    EXPECT_EQ(err ? err.Message() : "", row.want);
  }
}

}  // namespace
}  // namespace dovrik::media::proc
