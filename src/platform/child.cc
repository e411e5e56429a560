#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sys_error.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace dovrik::platform {

void LimitedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t room = max_ - data_.size();
  if (bytes.size() > room) truncated_ = true;
  data_.append(bytes.substr(0, std::min(room, bytes.size())));
}

std::string LimitedBuffer::String() const {
  std::lock_guard lock(mu_);
  return data_;
}

bool LimitedBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Everything the forked child needs, prepared before the fork: after it, the child may only make
// async-signal-safe calls, so nothing is allocated there.
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  int fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2
  int report_fd = -1;         // close-on-exec; gets errno when exec fails
  pid_t parent = 0;
  bool detached = false;
};

[[noreturn]] void ChildSide(const Launch& l) {
  int err = 0;
  if (l.detached) {
    ::setsid();
  } else {
    // Set first, then checked: a parent that died before this line sends no signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != l.parent) _exit(127);
    ::setpgid(0, 0);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int i = 0; i < 3; ++i) {
    // dup2 of a descriptor onto itself keeps its close-on-exec mark.
    if (l.fds[i] == i) {
      ::fcntl(i, F_SETFD, 0);
    } else if (::dup2(l.fds[i], i) < 0) {
      err = errno;
    }
  }
  if (err == 0 && l.dir != nullptr && ::chdir(l.dir) != 0) err = errno;
  if (err == 0) {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(l.program, l.argv, l.envp);
    err = errno;
  }
  [[maybe_unused]] auto n = ::write(l.report_fd, &err, sizeof err);
  _exit(127);
}

// The one thread that forks. It lives until the program's static objects are destroyed, so the
// parent-death signal of a child fires only when the program itself ends.
class Spawner {
 public:
  // The spawner of this process. A process forked from this one (a test's helper) gets its own:
  // the threads of its parent were not copied into it.
  static Spawner& Get() {
    static Spawner main_spawner;
    if (main_spawner.owner_ == ::getpid()) return main_spawner;
    static std::mutex copies_mu;
    static Spawner* copy = nullptr;
    std::lock_guard lock(copies_mu);
    // A forked copy's spawner lives as long as that copy; the copy never returns to main.
    if (copy == nullptr || copy->owner_ != ::getpid()) copy = new Spawner();
    return *copy;
  }

  // Forks; the child side runs ChildSide(launch). Gives the child's id or -errno.
  pid_t Fork(const Launch& launch) {
    std::lock_guard call(call_mu_);
    std::unique_lock lock(mu_);
    job_ = &launch;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
    return result_;
  }

 private:
  Spawner() : owner_(::getpid()) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~Spawner() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  void Loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return job_ != nullptr || stop.stop_requested(); });
      if (job_ == nullptr) return;
      // _Fork runs no fork handlers: those of other packages (the timers' ones free memory in the
      // child) could deadlock on a lock another thread held, and this child only execs.
      pid_t pid = ::_Fork();
      if (pid == 0) ChildSide(*job_);
      result_ = pid < 0 ? -errno : pid;
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex call_mu_;  // one fork at a time; taken before mu_
  std::mutex mu_;       // guards job_ and result_
  std::condition_variable cv_;
  const Launch* job_ = nullptr;
  pid_t result_ = 0;
  std::jthread thread_;
};

// Detached children whose handle went while they ran, reaped once they end so that none stays a
// zombie.
std::mutex lingering_mu;
std::vector<pid_t> lingering;  // guarded by lingering_mu

void ReapLingering() {
  std::lock_guard lock(lingering_mu);
  std::erase_if(lingering, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;
  });
}

ProcessExit ExitOf(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

}  // namespace

namespace child_internal {

// One output stream: the read end of its pipe and where the bytes go.
struct Stream {
  UniqueFd fd;
  OutputSink* sink = nullptr;
};

// The thread that feeds standard input, stopped and joined when the child's state goes.
struct InputFeeder {
  UniqueFd stop;
  std::thread thread;
  std::string data;
  void Stop() {
    if (!thread.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop.Get(), &one, sizeof one);
    thread.join();
  }
  ~InputFeeder() { Stop(); }
};

}  // namespace child_internal

namespace {

using child_internal::Stream;

// Reads what is there; false once the stream reached its end (or failed).
bool Drain(Stream& s) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(s.fd.Get(), buf, sizeof buf);
    if (n > 0) {
      s.sink->Write(std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    s.fd.Reset();
    s.sink->End();
    return false;
  }
}

int PollTimeoutMs(bool bounded, SteadyClock::time_point give_up) {
  if (!bounded) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Writes data to the child's standard input until all is written, the child stops reading, or
// stop_fd becomes readable (the run is over while a descendant holds the pipe without reading).
// SIGPIPE is blocked on this thread only, so a tool that exits early gives EPIPE here instead of
// ending the whole program; a SIGPIPE left pending is consumed before the thread ends.
void FeedInput(UniqueFd fd, const std::string& data, int stop_fd) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd.Get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      continue;
    }
    break;  // EPIPE: the child no longer reads, and nobody else will
  }
  fd.Reset();
  timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

}  // namespace

struct Child::State {
  std::string program;
  pid_t pid = -1;
  UniqueFd pidfd;
  child_internal::Stream streams[2];
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  child_internal::InputFeeder feeder;
  core::Duration wait_delay{};
  bool kill_group_on_exit = false;
  bool detached = false;
  std::mutex mu;  // guards reaped, so a signal never reaches a recycled id
  bool reaped = false;
  std::optional<core::Result<ProcessExit>> result;

  void KillGroup(int sig) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-pid, sig);
  }
  // Kills what is left of the group (a detached child's is left alone), then reaps the child.
  core::Result<int> Reap() {
    if (!detached) KillGroup(SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
      if (errno != EINTR) return core::Fail(Errno("wait", program));
    }
    std::lock_guard lock(mu);
    reaped = true;
    return status;
  }
};

Child::Child(std::unique_ptr<State> state) : s_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::move(other.s_);
  }
  return *this;
}
Child::~Child() { Close(); }

pid_t Child::Pid() const { return s_ ? s_->pid : -1; }
int Child::PidFd() const { return s_ ? s_->pidfd.Get() : -1; }
UniqueFd Child::TakeStdin() { return s_ ? std::move(s_->stdin_write) : UniqueFd(); }
UniqueFd Child::TakeStdout() { return s_ ? std::move(s_->stdout_read) : UniqueFd(); }
void Child::SignalGroup(int sig) {
  if (s_) s_->KillGroup(sig);
}
void Child::Kill() {
  if (!s_) return;
  s_->KillGroup(SIGKILL);
  // A reaped child's pidfd refuses the signal, so the id cannot reach another process.
  if (s_->pidfd) ::syscall(SYS_pidfd_send_signal, s_->pidfd.Get(), SIGKILL, nullptr, 0);
}

core::Result<Child> Child::Start(ChildOptions options) {
  if (options.argv.empty()) return core::Fail(core::Error::New("start: no program given"));
  auto state = std::make_unique<State>();
  state->program = options.argv[0];
  state->wait_delay = options.wait_delay;
  state->kill_group_on_exit = options.kill_group_on_exit;
  state->detached = options.detached;
  ReapLingering();
  const std::string& program = state->program;
  auto fail = [&](int e = 0) { return core::Fail(Errno("start", program, e)); };

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in || !null_out) return fail();
  UniqueFd child_ends[3];
  int fds[3] = {null_in.Get(), options.out_fd >= 0 ? options.out_fd : null_out.Get(),
                options.err_fd >= 0 ? options.err_fd : null_out.Get()};
  OutputSink* sinks[2] = {options.out, options.err};
  if (options.output_pipe && options.out == nullptr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail();
    state->stdout_read.Reset(p[0]);
    child_ends[1].Reset(p[1]);
    fds[1] = p[1];
  }
  for (int i = 0; i < 2; ++i) {
    if (sinks[i] == nullptr) continue;
    if (i == 1 && sinks[1] == sinks[0]) {
      fds[2] = fds[1];
      continue;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail();
    state->streams[i].fd.Reset(p[0]);
    state->streams[i].sink = sinks[i];
    child_ends[i + 1].Reset(p[1]);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    fds[i + 1] = p[1];
  }
  UniqueFd input_write;
  if (options.input || options.input_pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail();
    child_ends[0].Reset(p[0]);
    input_write.Reset(p[1]);
    if (options.input) ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    fds[0] = p[0];
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail();
  UniqueFd report_read(report[0]), report_write(report[1]);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (const std::string& name : options.inherit) {
    bool set_here = std::any_of(options.env.begin(), options.env.end(),
                                [&](const auto& kv) { return kv.first == name; });
    const char* value = std::getenv(name.c_str());
    if (!set_here && value != nullptr) env_entries.push_back(name + "=" + value);
  }
  for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  Launch launch{.program = program.c_str(),
                .argv = argv.data(),
                .envp = envp.data(),
                .dir = options.dir.empty() ? nullptr : options.dir.c_str(),
                .fds = {fds[0], fds[1], fds[2]},
                .report_fd = report_write.Get(),
                .parent = ::getpid(),
                .detached = options.detached};
  pid_t pid = Spawner::Get().Fork(launch);
  if (pid < 0) return fail(-pid);
  state->pid = pid;
  // Also here: a signal to the group must not miss a child that has not yet run setpgid. Not for
  // a detached child: setsid refuses a process that already leads a group.
  if (!options.detached) ::setpgid(pid, pid);
  report_write.Reset();
  for (auto& end : child_ends) end.Reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.Get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    return fail(exec_errno);
  }
  // Through syscall: the glibc header of this release lacks C linkage for pidfd_open.
  state->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (options.input) {
    child_internal::InputFeeder& feeder = state->feeder;
    feeder.data = std::move(*options.input);
    feeder.stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    feeder.thread =
        std::thread(FeedInput, std::move(input_write), std::cref(feeder.data), feeder.stop.Get());
  } else {
    state->stdin_write = std::move(input_write);
  }
  return Child(std::move(state));
}

core::Result<ProcessExit> Child::Wait(const core::Context& ctx) {
  if (!s_) return core::Fail(core::Error::New("wait: no child"));
  State& s = *s_;
  if (s.result) return *s.result;

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after wake so that it is dropped (and the callback gone) before wake closes.
  core::Context::Registration done;
  if (wake) {
    int wfd = wake.Get();
    done = ctx.OnDone([wfd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
    });
  }

  ProcessExit result;
  bool exited = false;
  bool bounded = false;  // give_up is set: the kill or the exit started the wait delay
  SteadyClock::time_point give_up{};
  auto start_wait_delay = [&] {
    if (bounded) return;
    bounded = true;
    give_up = SteadyClock::now() + s.wait_delay;
  };
  auto kill_group = [&] {
    result.killed = true;
    s.KillGroup(SIGKILL);
    start_wait_delay();
  };

  for (;;) {
    bool reading = s.streams[0].fd || s.streams[1].fd;
    if (exited && !reading) break;
    if (!result.killed && ctx.IsDone()) kill_group();
    if (exited) start_wait_delay();
    if (bounded && SteadyClock::now() >= give_up) {
      result.output_cut = exited && reading && !result.killed;
      break;
    }

    pollfd fds[4];
    int n = 0;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (s.streams[i].fd) {
        slot[i] = n;
        fds[n++] = {s.streams[i].fd.Get(), POLLIN, 0};
      }
    }
    int pid_slot = -1, wake_slot = -1;
    if (!exited && s.pidfd) {
      pid_slot = n;
      fds[n++] = {s.pidfd.Get(), POLLIN, 0};
    }
    if (!result.killed && wake) {
      wake_slot = n;
      fds[n++] = {wake.Get(), POLLIN, 0};
    }
    if (!s.pidfd && !reading && !exited) break;  // a very old kernel: the child is simply reaped
    int ready = ::poll(fds, static_cast<nfds_t>(n), PollTimeoutMs(bounded, give_up));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (slot[i] >= 0 && fds[slot[i]].revents != 0) Drain(s.streams[i]);
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) == 0) {
        exited = true;
        if (s.kill_group_on_exit) s.KillGroup(SIGKILL);
      } else if (errno != EINTR) {
        s.result = core::Fail(Errno("wait", s.program));
        Close();
        return *s_->result;
      }
    }
    if (wake_slot >= 0 && fds[wake_slot].revents != 0) kill_group();
  }

  auto status = s.Reap();
  s.feeder.Stop();
  for (Stream& stream : s.streams) {
    if (!stream.fd) continue;
    stream.fd.Reset();
    stream.sink->End();
  }
  if (!status) {
    s.result = core::Fail(status.error());
    return *s.result;
  }
  ProcessExit ended = ExitOf(*status);
  result.exit_code = ended.exit_code;
  result.signal = ended.signal;
  s.result = result;
  return result;
}

core::Result<std::optional<ProcessExit>> Child::WaitExit(core::Duration wait) {
  if (!s_) return core::Fail(core::Error::New("wait: no child"));
  State& s = *s_;
  if (s.result) {
    if (!*s.result) return core::Fail(s.result->error());
    return std::optional<ProcessExit>(**s.result);
  }
  if (s.pidfd) {
    pollfd p{.fd = s.pidfd.Get(), .events = POLLIN, .revents = 0};
    auto give_up = SteadyClock::now() + wait;
    int n = 0;
    do {
      n = ::poll(&p, 1, PollTimeoutMs(true, give_up));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::optional<ProcessExit>();
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return core::Fail(Errno("wait", s.program));
  }
  if (info.si_pid == 0) return std::optional<ProcessExit>();
  auto status = s.Reap();
  if (!status) {
    s.result = core::Fail(status.error());
    return core::Fail(status.error());
  }
  s.result = ExitOf(*status);
  return std::optional<ProcessExit>(**s.result);
}

void Child::Close() {
  if (!s_) return;
  if (!s_->reaped && s_->detached) {
    int status = 0;
    if (::waitpid(s_->pid, &status, WNOHANG) == 0) {
      std::lock_guard lock(lingering_mu);
      lingering.push_back(s_->pid);
    }
    std::lock_guard lock(s_->mu);
    s_->reaped = true;
  }
  if (!s_->reaped) (void)s_->Reap();
  s_->feeder.Stop();
}

}  // namespace dovrik::platform
