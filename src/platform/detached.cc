#include "platform/detached.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/sys_error.h"

extern char** environ;

namespace dovrik::platform {

namespace {

// Programs that outlived their watch, reaped once they end so that none stays a zombie.
std::mutex lingering_mu;
std::vector<pid_t> lingering;  // guarded by lingering_mu

void ReapLingering() {
  std::lock_guard lock(lingering_mu);
  std::erase_if(lingering, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;
  });
}

}  // namespace

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      name_(std::move(other.name_)),
      status_(other.status_) {}

DetachedProcess::~DetachedProcess() {
  if (pid_ <= 0 || status_) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != 0) return;
  std::lock_guard lock(lingering_mu);
  lingering.push_back(pid_);
}

core::Result<std::optional<int>> DetachedProcess::WaitFor(core::Duration wait) {
  if (status_) return status_;
  bool ended = true;
  if (pidfd_) {
    pollfd p{.fd = pidfd_.Get(), .events = POLLIN, .revents = 0};
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(millis, 0, 1 << 30)));
    } while (n < 0 && errno == EINTR);
    ended = n > 0;
  }
  if (!ended) return std::optional<int>();
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return core::Fail(Errno(fmt::format("wait {}", name_), ""));
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

core::Result<DetachedProcess> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail(core::Error::New("start: no program"));
  ReapLingering();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_owner(
      &actions, posix_spawn_file_actions_destroy);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_owner(
      &attr, posix_spawnattr_destroy);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string& program = argv.front();
  std::string name = program.substr(program.rfind('/') + 1);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
      rc != 0) {
    return core::Fail(Errno(fmt::format("start {}", name), "", rc));
  }
  // Through syscall: the glibc header of this release lacks C linkage for pidfd_open.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return DetachedProcess(pid, std::move(pidfd), std::move(name));
}

core::Result<void> StartAndWatch(const core::Context& ctx, const std::vector<std::string>& argv,
                                 std::string_view name, bool ignore_exit, core::Duration watch) {
  // In slices, so that the caller's end is seen within one.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  auto process = StartDetached(argv);
  if (!process) return core::Fail(process.error());
  const auto until = std::chrono::steady_clock::now() + watch;
  while (!ctx.IsDone()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= core::Duration::zero()) break;
    auto status = process->WaitFor(std::min<core::Duration>(left, kSlice));
    if (!status) return core::Fail(status.error());
    if (!status->has_value()) continue;
    if (**status == 0 || ignore_exit) return {};
    return core::Fail(
        core::Errorf("{} failed (exit status {})", name, **status >= 128 ? -1 : **status));
  }
  return {};
}

}  // namespace dovrik::platform
