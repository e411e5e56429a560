/*
 * Runs real programs through Child and checks what comes back: exit status, captured output,
 * descriptors and which processes are still alive. Output lands in a LimitedBuffer, or goes
 * through LineSink, whose callback runs inside Wait and can therefore act on a child that is still
 * running. Tests that ask whether a process has ended open a pidfd while it is known to exist and
 * poll that later, because a bare pid can be reused once its process is reaped. One test starts
 * this very binary again to play a parent that dies.
 */
#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "platform/executable.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Calls on_line with each whole line of output, on the thread that waits for the child.
class LineSink : public OutputSink {
 public:
  explicit LineSink(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  // A write may carry part of a line or several lines, so the search resumes at done_, the index
  // just past the last newline delivered. After "ab\ncd" the callback has had "ab" and done_ is 3;
  // "cd" waits for its newline. A last line without one is never delivered, but text() still shows
  // it.
  void Write(std::string_view bytes) override {
    text_.append(bytes);
    for (size_t nl; (nl = text_.find('\n', done_)) != std::string::npos; done_ = nl + 1) {
      // The view points into text_, which the next append may reallocate, so a callback must copy
      // whatever it keeps.
      on_line_(std::string_view(text_).substr(done_, nl - done_));
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::function<void(std::string_view)> on_line_;
  std::string text_;
  size_t done_ = 0;
};

// Call this before the process is reaped; later the number may belong to another process, while an
// open pidfd keeps naming the first.
UniqueFd PidFdOf(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the process behind pidfd ends within a generous bound.
bool Ends(const UniqueFd& pidfd) {
  // A pidfd turns readable when its process terminates, which also works for grandchildren that
  // waitpid cannot reach. A timeout gives 0 and a failed poll -1, so both count as not ended.
  pollfd p{pidfd.Get(), POLLIN, 0};
  return ::poll(&p, 1, 30'000) == 1;
}

core::Context Background() { return core::Context::Background(); }

TEST(Child, ExactEnvironmentFolderAndInputPipe) {
  ::setenv("DOVRIK_CHILD_TEST_SECRET", "leaked", 1);
  ::setenv("DOVRIK_CHILD_TEST_ASKED", "passed on", 1);
  LimitedBuffer env_out(4096);
  // Three cases in one start: SECRET is set here but not asked for and must not appear, ASKED is
  // copied from this process, and UNSET is asked for but has no value, so it yields no entry.
  auto env = Child::Start({.argv = {"/usr/bin/env"},
                           .env = {{"B", "2"}, {"A", "x=y"}, {"PATH", "/usr/bin:/bin"}},
                           .inherit = {"DOVRIK_CHILD_TEST_ASKED", "DOVRIK_CHILD_TEST_UNSET"},
                           .out = &env_out});
  ::unsetenv("DOVRIK_CHILD_TEST_SECRET");
  ::unsetenv("DOVRIK_CHILD_TEST_ASKED");
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_TRUE(env->Wait(Background()));
  // The comparison covers the whole output, so one extra variable fails it. Inherited names come
  // first, then env in the order given (B before A), and "x=y" shows that a value may hold an
  // equals sign.
  EXPECT_EQ(env_out.String(),
            "DOVRIK_CHILD_TEST_ASKED=passed on\nB=2\nA=x=y\nPATH=/usr/bin:/bin\n");

  ScopedTempDir dir;
  LimitedBuffer out(4096);
  auto child = Child::Start(
      {.argv = {"/bin/sh", "-c", "pwd; cat"}, .dir = dir.Path(), .input_pipe = true, .out = &out});
  ASSERT_TRUE(child) << child.error().Message();
  UniqueFd in = child->TakeStdin();
  ASSERT_TRUE(in);
  ASSERT_EQ(::write(in.Get(), "piped\n", 6), 6);
  // cat reads until end of file, so the write end must be closed before Wait or the child would
  // not finish.
  in.Reset();
  auto exit = child->Wait(Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(out.String(), dir.Path() + "\npiped\n");
}

// Each of these must fail in Start itself, not show up later as an exit status. The message names
// the program even when the folder is at fault: /bin/true exists in the last row, and the missing
// file is /nonexistent.
TEST(Child, StartFailures) {
  ScopedTempDir dir;
  std::string plain = dir.Write("plain", "not a program\n");
  struct Row {
    const char* name;
    ChildOptions options;
    std::string want;
  } rows[] = {
      {"no program", {}, "start: no program given"},
      {"missing",
       {.argv = {"/nonexistent/tool"}},
       "start /nonexistent/tool: no such file or directory"},
      {"not executable", {.argv = {plain}}, "start " + plain + ": permission denied"},
      {"bad folder",
       {.argv = {"/bin/true"}, .dir = "/nonexistent"},
       "start /bin/true: no such file or directory"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Child::Start(std::move(row.options));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(), row.want);
  }
}

TEST(Child, AChildIgnoringSIGTERMIsKilledWhenTheContextEnds) {
  auto [ctx, cancel] = core::WithCancel(Background());
  // Set only after Start returns. That is early enough because the callback runs inside Wait, on
  // this same thread.
  Child* running = nullptr;
  LineSink out([&](std::string_view line) {
    // The script prints "ready" after it has set SIGTERM to ignored, so the signal cannot end it
    // by default action. Cancelling then leaves Wait with a child that only SIGKILL can stop.
    if (line != "ready") return;
    running->SignalGroup(SIGTERM);
    cancel();
  });
  auto child = Child::Start({.argv = {kPython, "-c",
                                      "import signal, time\n"
                                      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                      "print('ready', flush=True)\n"
                                      "while True: time.sleep(60)\n"},
                             .out = &out});
  ASSERT_TRUE(child) << child.error().Message();
  running = &*child;
  // Opened before Wait, which reaps the child and frees its pid.
  UniqueFd pidfd = PidFdOf(child->Pid());
  auto exit = child->Wait(ctx);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->killed);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_TRUE(Ends(pidfd));
}

TEST(Child, CloseKillsAChildIgnoringSIGTERM) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
  // SIGTERM too. Nothing here calls Wait: Close alone has to end the process.
  auto child = Child::Start({.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"}});
  ASSERT_TRUE(child) << child.error().Message();
  UniqueFd pidfd = PidFdOf(child->Pid());
  child->SignalGroup(SIGTERM);
  child->Close();
  EXPECT_TRUE(Ends(pidfd));
}

TEST(Child, AFloodIsCappedAndReadToTheEnd) {
  LimitedBuffer out(64 * 1024);
  LimitedBuffer err(1000);
  // The child writes 800 * 65536 = 52428800 bytes to each stream in turn, far more than a pipe
  // holds. Both pipes must be drained to the end, even past the buffers' limits, or the child
  // would block in one of its writes.
  auto child = Child::Start({.argv = {kPython, "-c",
                                      "import os\n"
                                      "chunk = b'x' * 65536\n"
                                      "for _ in range(800):\n"
                                      "  os.write(1, chunk)\n"
                                      "  os.write(2, chunk)\n"},
                             .out = &out,
                             .err = &err});
  ASSERT_TRUE(child) << child.error().Message();
  auto exit = child->Wait(Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);  // never blocked nor cut off by a broken pipe
  EXPECT_FALSE(exit->killed);
  EXPECT_EQ(out.String(), std::string(64 * 1024, 'x'));
  EXPECT_TRUE(out.Truncated());
  EXPECT_EQ(err.String().size(), 1000u);
  EXPECT_TRUE(err.Truncated());
}

TEST(Child, AGrandchildLeftBehindDiesWithTheGroup) {
  UniqueFd grandchild;
  LineSink out([&](std::string_view line) {
    // $! is the pid of the background sleep. The pidfd is taken while Wait is still handling
    // output, before the group's end can free that pid. The copy into a string gives strtol the
    // terminating null that a view lacks.
    grandchild = PidFdOf(static_cast<pid_t>(std::strtol(std::string(line).c_str(), nullptr, 10)));
  });
  // The grandchild holds none of the pipes: the child's exit ends the wait at once.
  auto child = Child::Start(
      {.argv = {"/bin/sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"}, .out = &out});
  ASSERT_TRUE(child) << child.error().Message();
  auto exit = child->Wait(Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);
  // The shell ended by itself; the kill that clears up the rest of its group must not be reported
  // as the child's own fate.
  EXPECT_FALSE(exit->killed);
  ASSERT_TRUE(grandchild) << out.text();
  EXPECT_TRUE(Ends(grandchild));
}

TEST(Child, KillGroupOnExitEndsAHelperHoldingTheOutputAndEachStreamEnds) {
  UniqueFd grandchild;
  int ended = 0;
  struct EndCounter : LineSink {
    using LineSink::LineSink;
    int* ended = nullptr;
    void End() override { ++*ended; }
  } out([&](std::string_view line) {
    grandchild = PidFdOf(static_cast<pid_t>(std::strtol(std::string(line).c_str(), nullptr, 10)));
  });
  // The inherited constructor has no parameter for the counter, so it is set here, before anything
  // can call End and follow the pointer.
  out.ended = &ended;
  // Without the kill at exit the helper would hold standard output for the whole wait delay.
  auto child = Child::Start({.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!"},
                             .out = &out,
                             .wait_delay = std::chrono::minutes(10),
                             .kill_group_on_exit = true});
  ASSERT_TRUE(child) << child.error().Message();
  auto exit = child->Wait(Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);
  // The stream reached its real end once the helper was dead, instead of being given up after the
  // ten minutes of wait_delay.
  EXPECT_FALSE(exit->output_cut);
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(Ends(grandchild));
}

TEST(Child, KillEndsTheChildAndIsHarmlessAfterTheReap) {
  auto child = Child::Start({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(child) << child.error().Message();
  // Killed before anyone waits: the ended child stays a zombie until Wait reaps it, so its signal
  // can still be read.
  child->Kill();
  auto exit = child->Wait(Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  child->Kill();  // after the reap: no signal goes anywhere
}

// Fork handlers are other packages' business: one that takes a lock or frees memory would deadlock
// in the child when another thread held that lock at the fork. A start runs none of them.
std::atomic<int> fork_marker{-1};

TEST(Child, NoForkHandlerRunsInTheChild) {
  // A fork handler cannot be unregistered, so it is added once per process even when the tests are
  // repeated.
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      // The handler outlives this test and therefore does nothing unless fork_marker holds a
      // descriptor.
      if (int fd = fork_marker.load(); fd >= 0) [[maybe_unused]]
        auto n = ::write(fd, "x", 1);
    });
  });
  int p[2];
  // Non-blocking, because the write end is still open at the final read: an empty pipe then gives
  // -1 at once instead of hanging.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  fork_marker = write_end.Get();
  auto child = Child::Start({.argv = {"/bin/true"}});
  ASSERT_TRUE(child) << child.error().Message();
  auto exit = child->Wait(Background());
  // Cleared before the pipe closes, so that a later fork does not write to a descriptor number
  // that has been reused.
  fork_marker = -1;
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  char c;
  EXPECT_EQ(::read(read_end.Get(), &c, 1), -1) << "a fork handler ran in the child";
}

// Reads one line from fd, waiting for it.
std::string ReadLine(int fd) {
  // Reads byte by byte so that nothing after the newline is taken from the pipe. End of file or an
  // error also ends the line, and what was read so far is returned.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(Child, ADetachedChildLeadsItsSessionOutlivesItsHandleAndIsReapedLater) {
  auto child = Child::Start(
      {.argv = {kPython, "-c",
                "import os, time\n"
                "print(os.getsid(0) == os.getpid(), os.getpgid(0) == os.getpid(), flush=True)\n"
                "time.sleep(1000)\n"},
       .output_pipe = true,
       .detached = true});
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = child->Pid();
  UniqueFd pidfd = PidFdOf(pid);
  UniqueFd out = child->TakeStdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(ReadLine(out.Get()), "True True");
  // Two layers: the result says whether waiting worked, the optional inside it whether the child
  // has ended. A zero wait only looks.
  auto running = child->WaitExit(0s);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_FALSE(*running);

  child->Close();
  pollfd p{pidfd.Get(), POLLIN, 0};
  // With no timeout, 0 means the pidfd is not readable: the process is still running.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "closing the handle ended a detached child";
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0), 0);
  ASSERT_TRUE(Ends(pidfd));
  // The next start reaps it: no zombie is left behind.
  ASSERT_TRUE(Child::Start({.argv = {"/bin/true"}}));
  errno = 0;
  // Had the child still been a zombie, waitpid would have returned its pid; -1 with ECHILD means
  // it was already reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, WaitExitAndOutputDescriptors) {
  ScopedTempDir dir;
  UniqueFd err(::open((dir.Path() + "/err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(err);
  auto child = Child::Start(
      {.argv = {"/bin/sh", "-c", "echo to-err >&2; exit 3"}, .err_fd = err.Get()});
  ASSERT_TRUE(child) << child.error().Message();
  auto exit = child->WaitExit(30s);
  ASSERT_TRUE(exit) << exit.error().Message();
  ASSERT_TRUE(*exit);
  EXPECT_EQ((*exit)->exit_code, 3);
  char buf[64] = {};
  // The child wrote through the same open file and so moved the shared offset to the end; pread at
  // 0 ignores that offset.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::pread(err.Get(), buf, sizeof buf, 0))),
            "to-err\n");
  // The child was reaped by WaitExit, so Wait has to answer from the stored exit.
  auto again = child->Wait(Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, 3);

  auto sleeper = Child::Start({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(sleeper) << sleeper.error().Message();
  auto still = sleeper->WaitExit(0s);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  sleeper->Kill();
  auto killed = sleeper->WaitExit(30s);
  ASSERT_TRUE(killed) << killed.error().Message();
  ASSERT_TRUE(*killed);
  EXPECT_EQ((*killed)->signal, SIGKILL);
}

// Run by ParentDeathEndsTheChild in a copy of this test program: starts a sleeper, says its id
// and waits to be killed.
TEST(ChildHelper, ParentOfASleeper) {
  if (std::getenv("DOVRIK_CHILD_TEST_HELPER") == nullptr) GTEST_SKIP() << "helper only";
  auto child = Child::Start({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(child) << child.error().Message();
  std::printf("sleeper %d\n", child->Pid());
  // Standard output is a pipe here and so fully buffered; without the flush the line would never
  // leave, as the loop below does not end.
  std::fflush(stdout);
  while (true) ::pause();
}

TEST(Child, ParentDeathEndsTheChild) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().Message();
  Child* helper = nullptr;
  UniqueFd sleeper;
  LineSink out([&](std::string_view line) {
    // The copy's test runner prints its own lines to the same stream, so others are skipped. From
    // "sleeper 4711", substr(8) leaves "4711".
    if (!line.starts_with("sleeper ")) return;
    // The pidfd has to be open before the helper is killed, since the sleeper dies with it and its
    // pid may then be reused.
    sleeper =
        PidFdOf(static_cast<pid_t>(std::strtol(std::string(line.substr(8)).c_str(), nullptr, 10)));
    // The sleeper has a group of its own: this kills the helper alone.
    helper->SignalGroup(SIGKILL);
  });
  // The child gets only the variables listed, so the sanitizer settings have to be passed on by
  // name.
  auto child = Child::Start({.argv = {*self, "--gtest_filter=ChildHelper.ParentOfASleeper"},
                             .env = {{"DOVRIK_CHILD_TEST_HELPER", "1"}},
                             .inherit = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"},
                             .out = &out});
  ASSERT_TRUE(child) << child.error().Message();
  helper = &*child;
  auto exit = child->Wait(Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->signal, SIGKILL);
  ASSERT_TRUE(sleeper) << out.text();
  EXPECT_TRUE(Ends(sleeper));
}

}  // namespace
}  // namespace dovrik::platform
