#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/sys_error.h"
#include "platform/unique_fd.h"

extern char** environ;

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

// The file actions and attributes of posix_spawn, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One output stream: the read end of its pipe and where the bytes go.
struct Stream {
  UniqueFd fd;
  OutputSink* sink = nullptr;
};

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

// The inherited environment with the given variables put in place of those of the same name.
std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string_view> names;
  for (const auto& [name, value] : overrides) names.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!names.contains(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// The thread that feeds standard input, stopped and joined on every path out of RunProcess.
struct InputFeeder {
  UniqueFd stop;
  std::thread thread;
  ~InputFeeder() {
    if (!thread.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop.Get(), &one, sizeof one);
    thread.join();
  }
};

}  // namespace

core::Result<ProcessExit> RunProcess(const core::Context& ctx, const ProcessOptions& options) {
  if (options.argv.empty()) return core::Fail(core::Error::New("start: no program given"));
  const std::string& program = options.argv[0];

  SpawnSetup setup;
  Stream streams[2];
  UniqueFd write_ends[2];
  OutputSink* sinks[2] = {options.out, options.err};
  for (int i = 0; i < 2; ++i) {
    int fd = i + 1;
    if (sinks[i] == nullptr) {
      posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
      continue;
    }
    if (i == 1 && sinks[1] == sinks[0]) {
      // One sink for both streams: one pipe keeps their lines in the order they were written.
      posix_spawn_file_actions_adddup2(&setup.actions, write_ends[0].Get(), 2);
      continue;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return core::Fail(Errno("start", program));
    streams[i].fd.Reset(p[0]);
    streams[i].sink = sinks[i];
    write_ends[i].Reset(p[1]);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&setup.actions, p[1], fd);
  }
  UniqueFd input_read, input_write;
  if (options.input) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return core::Fail(Errno("start", program));
    input_read.Reset(p[0]);
    input_write.Reset(p[1]);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&setup.actions, p[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  char** envp = environ;
  std::vector<std::string> env_entries;
  std::vector<char*> env_pointers;
  if (!options.env.empty()) {
    env_entries = MergedEnvironment(options.env);
    for (auto& e : env_entries) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    envp = env_pointers.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  if (rc != 0) return core::Fail(Errno("start", program, rc));
  write_ends[0].Reset();
  write_ends[1].Reset();
  input_read.Reset();
  // Declared before the loop's state so that it is stopped and joined on every way out.
  InputFeeder feeder;
  if (input_write) {
    feeder.stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int stop_fd = feeder.stop.Get();
    feeder.thread =
        std::thread(FeedInput, std::move(input_write), std::cref(*options.input), stop_fd);
  }

  // Through syscall: the glibc header of this release lacks C linkage for pidfd_open.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
  // The child has exited. It stays a zombie until the end, so that its id (which is also the
  // group's id) cannot pass to an unrelated process while the group may still be killed.
  bool exited = false;
  bool reaped = false;
  int status = 0;
  bool bounded = false;  // give_up is set: the kill or the exit started the wait delay
  SteadyClock::time_point give_up{};
  auto start_wait_delay = [&] {
    if (bounded) return;
    bounded = true;
    give_up = SteadyClock::now() + options.wait_delay;
  };
  auto kill_group = [&] {
    result.killed = true;
    ::kill(-pid, SIGKILL);
    start_wait_delay();
  };

  for (;;) {
    bool reading = streams[0].fd || streams[1].fd;
    if (exited && !reading) break;
    if (!result.killed && ctx.IsDone()) kill_group();
    if (exited) start_wait_delay();
    if (bounded && SteadyClock::now() >= give_up) break;

    pollfd fds[4];
    int n = 0;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd) {
        slot[i] = n;
        fds[n++] = {streams[i].fd.Get(), POLLIN, 0};
      }
    }
    int pid_slot = -1, wake_slot = -1;
    if (!exited && pidfd) {
      pid_slot = n;
      fds[n++] = {pidfd.Get(), POLLIN, 0};
    }
    if (!result.killed && wake) {
      wake_slot = n;
      fds[n++] = {wake.Get(), POLLIN, 0};
    }
    if (!pidfd && !reading && !exited) {
      // Without a pidfd (a very old kernel) the child is simply waited for.
      if (::waitpid(pid, &status, 0) == pid) exited = reaped = true;
      break;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), PollTimeoutMs(bounded, give_up));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (slot[i] >= 0 && fds[slot[i]].revents != 0) Drain(streams[i]);
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
        exited = true;
      } else if (errno != EINTR) {
        return core::Fail(Errno("wait", program));
      }
    }
    if (wake_slot >= 0 && fds[wake_slot].revents != 0) kill_group();
  }

  if (!reaped) {
    if (!exited && !result.killed) kill_group();
    while (::waitpid(pid, &status, 0) != pid) {
      if (errno != EINTR) return core::Fail(Errno("wait", program));
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

core::Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
  } else if (!name.empty()) {
    size_t start = 0;
    while (start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      std::string_view dir = path_list.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string path = fmt::format("{}/{}", dir, name);
      if (IsExecutableFile(path)) return path;
    }
  }
  return core::Fail(core::Errorf("{}: executable file not found in PATH", name));
}

}  // namespace dovrik::platform
