/*
 * Runs real child processes through RunProcess, mostly short /bin/sh scripts, and checks what
 * comes back: exit code, signal, the killed flag and the captured output. Each test works in a
 * fresh folder of its own. Where a script leaves a process behind, it writes that process's pid to
 * a file there; the test polls for it with ReadPid, then either watches it go or kills it. The
 * last test needs no child: it looks up tools in search lists built from files in the folder.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  // ScopedTempDir leaves its path empty when the folder cannot be made; Path("x") would then be
  // "/x", at the root of the system.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& text, fs::perms perms) {
    std::ofstream(Path(name)) << text;
    fs::permissions(Path(name), perms);
  }
  // Polls because the script writes the file at a moment of its own. A missing or still empty file
  // leaves pid at 0, so the next round tries again; 0 is also the result once 30 s have passed.
  static pid_t ReadPid(const std::string& path) {
    pid_t pid = 0;
    (void)testsupport::WaitUntil(
        [&] {
          std::ifstream(path) >> pid;
          return pid != 0;
        },
        30s);
    return pid;
  }
  // Whether pid is gone (waiting up to a generous bound): no such process, or a zombie waiting
  // for whoever adopted it.
  static bool Gone(pid_t pid) {
    return testsupport::WaitUntil(
        [pid] {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string line;
          // No readable stat entry means the process has been reaped.
          if (!std::getline(stat, line)) return true;
          // The program name stands in parentheses and may itself hold spaces or ')', so the
          // search runs from the end. In "123 (sleep) Z 1" the last ')' is at 10 and the state
          // letter at 12.
          auto close = line.rfind(')');
          return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
        },
        30s);
  }
  // Must stay above dir_, which is initialised from it.
  ScopedTempDir tmp_{"dovrik-process"};
  std::string dir_ = tmp_.Path();
};

TEST_F(ProcessTest, ArgumentsReachTheProgramAsTheyAreAndStreamsStaySeparate) {
  LimitedBuffer out(1024), err(1024);
  // The "sh" after the script becomes $0, so "$@" starts at "a b". The script ends each argument
  // with '|', which shows where one stops and the next begins.
  auto exit = RunProcess(core::Context::Background(),
                         {.argv = {"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3",
                                   "sh", "a b", "$(touch x)", "*", "{file}"},
                          .dir = dir_,
                          .out = &out,
                          .err = &err});
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(exit->signal, 0);
  EXPECT_FALSE(exit->killed);
  EXPECT_EQ(out.String(), "a b|$(touch x)|*|{file}|");
  EXPECT_EQ(err.String(), "oops\n");
  // The child ran in dir_, so a shell expanding "$(touch x)" would have left the file here.
  EXPECT_FALSE(fs::exists(Path("x")));
}

TEST_F(ProcessTest, OneSinkKeepsOrderAndOnlyItsLimitWhileTheChildRunsToTheEnd) {
  LimitedBuffer both(65536);
  auto exit = RunProcess(
      core::Context::Background(),
      {.argv = {"/bin/sh", "-c",
                "echo first; echo second >&2; head -c 1000000 /dev/zero; echo done > done"},
       .dir = dir_,
       .out = &both,
       .err = &both});
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_TRUE(both.Truncated());
  // The child writes 13 bytes of text and then 1000000 zeros, far past the limit of 65536; the
  // sink keeps the beginning, not the end.
  std::string kept = both.String();
  EXPECT_EQ(kept.size(), 65536u);
  EXPECT_EQ(kept.substr(0, 13), "first\nsecond\n");
  // The script makes this file only after head has returned, so a child stuck on a full sink would
  // not get this far.
  EXPECT_TRUE(fs::exists(Path("done")));
}

TEST_F(ProcessTest, AnExactEnvironmentIsAllTheChildSees) {
  // Set in this process, so that an inherited environment would show up in the output of env.
  ASSERT_EQ(::setenv("DOVRIK_PROCESS_TEST_SECRET", "inherited", 1), 0);
  LimitedBuffer out(4096);
  auto exit =
      RunProcess(core::Context::Background(), {.argv = {"/usr/bin/env"},
                                               .env = {{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}},
                                               .exact_env = true,
                                               .out = &out});
  ::unsetenv("DOVRIK_PROCESS_TEST_SECRET");
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(out.String(), "ONLY=this\nPATH=/usr/bin:/bin\n");
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  // With no execute bit at all, exec is refused even for root, so the row holds whoever runs the
  // test.
  WriteFile("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::string message;
  } rows[] = {
      {"missing", {Path("nope")}, "start " + Path("nope") + ": no such file or directory"},
      {"not executable", {Path("plain")}, "start " + Path("plain") + ": permission denied"},
      {"no argv", {}, "start: no program given"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto exit = RunProcess(core::Context::Background(), {.argv = row.argv});
    // A program that never started gives an error, not an exit with some special code.
    ASSERT_FALSE(exit.has_value());
    EXPECT_EQ(exit.error().Message(), row.message);
  }
}

TEST_F(ProcessTest, TimeoutKillsTheWholeGroup) {
  std::string pidfile = Path("child.pid");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  LimitedBuffer out(1024);
  // The shell puts a sleep in the background, notes its pid and waits. Killing the shell alone
  // would leave that sleep running, which is what Gone checks below.
  auto exit = RunProcess(
      ctx, {.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > \"$1\"; wait", "sh", pidfile},
            .out = &out,
            .err = &out});
  // Running out of time is a result with killed set, not an error; exit_code is -1 since a signal
  // ended the shell.
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_TRUE(exit->killed);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_EQ(exit->exit_code, -1);
  pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  // The sleep lasts 300 s and Gone waits 30 s at most, so it cannot pass by the sleep ending on
  // its own.
  EXPECT_TRUE(Gone(grandchild));
}

TEST_F(ProcessTest, CancelledContextKillsAtOnce) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The context is already cancelled here, yet the call reports a child ended by SIGKILL rather
  // than an error.
  auto exit = RunProcess(ctx, {.argv = {"/bin/sleep", "300"}});
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_TRUE(exit->killed);
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST_F(ProcessTest, ASignalOfItsOwnIsNoKill) {
  // The shell signals itself. killed tells this from a kill by RunProcess, which signal alone
  // could not.
  auto exit = RunProcess(core::Context::Background(), {.argv = {"/bin/sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_FALSE(exit->killed);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(exit->exit_code, -1);
}

TEST_F(ProcessTest, AnEscapedHolderOfThePipeStallsNoLongerThanTheWaitDelay) {
  std::string pidfile = Path("escaped.pid");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled once the escaped process runs (it holds the pipe from then on), however long the
  // shell takes to get there.
  pid_t escaped = 0;
  // escaped is written on this thread and read by the test only after join, so it needs no lock.
  // cancel runs even if no pid turns up; otherwise RunProcess would wait on the sleep.
  std::thread canceller([&] {
    escaped = ReadPid(pidfile);
    cancel();
  });
  LimitedBuffer out(1024);
  // setsid moves the inner shell to a new session and so out of the group that is killed, while it
  // still holds the output pipe. exec keeps the pid that $$ wrote, so the file names the sleep
  // itself.
  auto exit = RunProcess(
      ctx,
      {.argv = {"/bin/sh", "-c", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$1\" & wait",
                "sh", pidfile},
       .out = &out,
       .wait_delay = 200ms});
  canceller.join();
  // Comes before the assertions, which may leave the test early and the sleep running. The test
  // for > 0 matters: kill with pid 0 would hit this program's own process group.
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_TRUE(exit->killed);
  ASSERT_GT(escaped, 0);
}

TEST_F(ProcessTest, InputAndEnvironmentReachTheChild) {
  ::setenv("DOVRIK_PROCESS_TEST_KEPT", "inherited", 1);
  ::setenv("DOVRIK_PROCESS_TEST_REPLACED", "inherited", 1);
  LimitedBuffer out(4096);
  // cat ends only at end of input, so the rest of the script also shows that the input is closed
  // after its last byte. Without exact_env the entries of env are laid over the inherited ones;
  // grep counts 1, where a variable passed twice would give 2.
  auto exit = RunProcess(
      core::Context::Background(),
      {.argv = {"/bin/sh", "-c",
                "cat; echo \"|$DOVRIK_PROCESS_TEST_KEPT|$DOVRIK_PROCESS_TEST_REPLACED|$NEW_ONE|\"; "
                "env | grep -c '^DOVRIK_PROCESS_TEST_REPLACED='"},
       .env = {{"DOVRIK_PROCESS_TEST_REPLACED", "mine"}, {"NEW_ONE", "a=b"}},
       .input = "line one\nline two\n",
       .out = &out});
  ::unsetenv("DOVRIK_PROCESS_TEST_KEPT");
  ::unsetenv("DOVRIK_PROCESS_TEST_REPLACED");
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(out.String(), "line one\nline two\n|inherited|mine|a=b|\n1\n");
}

TEST_F(ProcessTest, AChildThatLeavesItsInputUnreadIsNoError) {
  // Far more than a pipe holds: the feeding thread meets EPIPE, which must neither end this
  // program by SIGPIPE nor count as a failure.
  std::string big(4 << 20, 'x');
  // The child exits without reading, reads 10 bytes and exits, or closes its input and lives on
  // for a moment, so that the pipe breaks while it still runs.
  struct Row {
    const char* script;
    int exit_code;
  } rows[] = {
      {.script = "exit 0", .exit_code = 0},
      {.script = "head -c 10 >/dev/null; exit 4", .exit_code = 4},
      {.script = "exec 0<&-; sleep 0.1", .exit_code = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto exit = RunProcess(core::Context::Background(),
                           {.argv = {"/bin/sh", "-c", row.script}, .input = big});
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_FALSE(exit->killed);
    EXPECT_EQ(exit->exit_code, row.exit_code);
  }
}

TEST_F(ProcessTest, AGrandchildHoldingThePipesAfterTheExitStallsOnlyTheWaitDelay) {
  std::string pidfile = Path("holder.pid");
  LimitedBuffer out(1024);
  // The grandchild keeps standard output and input open and never reads its input.
  auto exit = RunProcess(
      core::Context::Background(),
      {.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > \"$1\"; echo parent done", "sh", pidfile},
       .input = std::string(1 << 20, 'y'),
       .out = &out,
       .wait_delay = 200ms});
  // The shell has exited by now, but its sleep still holds standard output, so the pipe never
  // reached its end; wait_delay is what let RunProcess return.
  pid_t holder = ReadPid(pidfile);
  if (holder > 0) ::kill(holder, SIGKILL);
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  // The shell ended by itself, so giving up on the pipes does not count as a kill.
  EXPECT_FALSE(exit->killed);
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(out.String(), "parent done\n");
  ASSERT_GT(holder, 0);
}

TEST_F(ProcessTest, LookPathTakesTheFirstAbsoluteExecutable) {
  fs::create_directories(Path("a"));
  fs::create_directories(Path("b"));
  // A folder normally has execute bits too, so a check of permissions alone would take this one.
  fs::create_directories(Path("c/tool"));
  WriteFile("a/tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  WriteFile("b/tool", "#!/bin/sh\n", fs::perms::owner_all);
  struct Row {
    const char* name;
    std::string tool;
    std::string path_list;
    std::string want;  // empty: not found
  } rows[] = {
      {"skips non-executable and folder", "tool", Path("c") + ":" + Path("a") + ":" + Path("b"),
       Path("b/tool")},
      {"skips relative and empty entries", "tool", "::b:.:" + Path("b"), Path("b/tool")},
      {"not found", "tool", Path("a") + ":" + Path("c"), ""},
      {"name with a slash", Path("b/tool"), "", Path("b/tool")},
      {"empty name", "", Path("b"), ""},
  };
  ::chdir(dir_.c_str());
  // From inside dir_ the relative entry "b" does lead to an executable, so the second row shows it
  // skipped by rule, not for want of a file.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto found = LookPath(row.tool, row.path_list);
    if (row.want.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().Message(), row.tool + ": executable file not found in PATH");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().Message();
      EXPECT_EQ(*found, row.want);
    }
  }
  ::chdir("/");
}

}  // namespace
}  // namespace dovrik::platform
