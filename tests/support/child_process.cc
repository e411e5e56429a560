/*
 * Spawns a helper program as leader of its own process group, exchanges text with it over optional
 * pipes, and picks loopback ports for servers that tests launch. Start hands out a ChildProcess
 * whose pid_ stays positive until the leader is found gone; Running and Stop rely on that to know
 * whether the group may still be signalled. For a server the order is FreeLoopbackPort, then Start
 * with that port among the arguments, then WaitListening, which connects and checks through /proc
 * who owns the listener. Port claims are shared by the whole process and last until it ends.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/file_testing.h"
#include "platform/process.h"
#include "support/tree_paths.h"

extern char** environ;

namespace dovrik::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can overwrite errno.
core::Error SysError(std::string_view what) {
  return core::Errorf("{}: {}", what, std::strerror(errno));
}

// Waits for pid to end; true when it did (and was reaped) within timeout.
bool WaitGone(pid_t pid, int* status, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    pid_t r = waitpid(pid, status, WNOHANG);
    // WNOHANG makes waitpid return 0 while the process still runs. ECHILD means there is no such
    // child left to reap; that counts as gone and leaves *status unset.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // Tested after waitpid, so even a timeout of zero looks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

core::Result<ChildProcess> ChildProcess::Start(const ChildOptions& options) {
  if (options.argv.empty()) return core::Fail(core::Error::New("start: no program"));
  const char* path_env = std::getenv("PATH");
  // posix_spawn takes a path and does not search PATH itself, so the name is resolved first.
  auto program = platform::LookPath(options.argv[0], path_env ? path_env : "/usr/bin:/bin");
  if (!program) return core::Fail(program.error());

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe ends out of the program; the dup2 actions below give it
  // copies without that flag. Otherwise the child would hold the write end of its own standard
  // input and never see end of file there.
  if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) return core::Fail(SysError("pipe"));
  platform::UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) return core::Fail(SysError("pipe"));
  platform::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in_read.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out_write.Get(), 1);
  } else if (!options.stdout_file.empty()) {
    // O_APPEND sends each write to the current end of the file, so children sharing a log, or both
    // streams opened on one path, do not overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, options.stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!options.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else if (!options.stdout_file.empty() && !options.pipe_stdout) {
    // File actions run in the order they were added, so descriptor 1 already is stdout_file when
    // it is copied to 2. With a piped standard output this is skipped, which keeps diagnostics out
    // of the lines ReadLine returns.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_default;
  // Blocked and ignored signals survive exec. The empty mask and the default handling keep the
  // test process's settings from reaching the child, where a blocked SIGTERM would make Stop wait
  // until it resorts to SIGKILL.
  sigemptyset(&none);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGTERM);
  sigaddset(&all_default, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  // Zero asks for a new group whose id is the child's own pid, which is why kill(-pid_) elsewhere
  // reaches the child and the workers it forks.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointers borrow from options.argv and *program, which both outlive the spawn call;
  // posix_spawn does not change the strings.
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = program->data();
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so SysError would not fit here.
  if (rc != 0) return core::Fail(core::Errorf("start {}: {}", *program, std::strerror(rc)));

  ChildProcess child;
  child.pid_ = pid;
  // Only the parent's ends move into the object. The child's ends stay with this scope: were
  // out_write kept open here, ReadLine would never see end of file when the child exits.
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  return child;
}

// Leaves -1 in other, so that its destructor does not kill the group this object now owns.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_status_(other.exit_status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped first; overwriting pid_ would leave it running with
    // nobody to reap it.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = other.exit_status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

// With the default grace of zero this sends SIGTERM at once, and can block for about 13 seconds (3
// after SIGTERM, 10 after SIGKILL) if the leader does not go.
ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  pid_t r = waitpid(pid_, &exit_status_, WNOHANG);
  if (r == pid_) {
    // The leader is gone; whatever it left in its group goes too.
    kill(-pid_, SIGKILL);
    // A reaped pid may be given to another process, so it is forgotten: later calls return false
    // and Stop sends no signal. stdout_ stays open, so output already written can still be read.
    pid_ = -1;
    return false;
  }
  return true;
}

core::Result<void> ChildProcess::Write(std::string_view text) {
  if (!stdin_) return core::Fail(core::Error::New("write: standard input not piped"));
  while (!text.empty()) {
    // This blocks while the pipe is full, so a child that does not read holds up the caller. A
    // write may also take only part: if 4 of 10 bytes go through, the loop continues with the
    // other 6.
    ssize_t n = ::write(stdin_.Get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail(SysError("write to child"));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  if (!stdout_) return core::Fail(core::Error::New("read: standard output not piped"));
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The buffer is searched before the pipe because one read may bring several lines. After
    // reading "a\nb\nc" this call returns "a", the next returns "b" without reading, even with a
    // zero timeout, and "c" waits for its newline.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // poll takes a negative timeout as no limit, so the time left is checked first. Less than a
    // millisecond is cut to zero and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return core::Fail(core::Error::New("read from child: timed out"));
    pollfd p{.fd = stdout_.Get(), .events = POLLIN, .revents = 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(SysError("poll"));
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = ::read(stdout_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file. A last line without a newline stays in buffered_ and is not returned.
    if (n <= 0) return core::Fail(core::Error::New("read from child: the process closed its output"));
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Comes before any waiting, because a child that reads its input to the end takes this as the
  // request to leave. It happens even when the process is already gone.
  stdin_.Reset();
  if (pid_ <= 0) return;
  // With a grace of zero this step is skipped and the signals below follow at once.
  if (grace.count() > 0 && WaitGone(pid_, &exit_status_, grace)) {
    kill(-pid_, SIGKILL);
    pid_ = -1;
    stdout_.Reset();
    return;
  }
  // The leader is not reaped yet, so the group id cannot have been reused.
  kill(-pid_, SIGTERM);
  // A leader that outlasts SIGTERM for three seconds gets SIGKILL, which cannot be caught; the
  // second wait is there to reap it.
  if (!WaitGone(pid_, &exit_status_, std::chrono::seconds(3))) {
    kill(-pid_, SIGKILL);
    WaitGone(pid_, &exit_status_, std::chrono::seconds(10));
  }
  // The leader may have obeyed SIGTERM while a worker in its group did not, so the group is killed
  // in either case.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  stdout_.Reset();
}

core::Result<std::string> FindPython(std::string name) {
  if (name.empty()) name = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const char* path_env = std::getenv("PATH");
  auto python = platform::LookPath(name, path_env ? path_env : "/usr/bin:/bin");
  if (!python) {
    return core::Fail(
        core::Errorf("testsupport: {} not found in PATH (scripts/setup installs it)", name));
  }
  return python;
}

std::string SupportFile(std::string_view name) {
  return SourcePath(fmt::format("tests/support/{}", name));
}

namespace {

// Ports this process has handed out. Each is marked by a lock on a file shared by every test
// process of this user, so that a port probed free here is not handed to a parallel test before
// our server binds it; the lock goes with the process.
std::mutex port_mu;
// Only grows: closing a descriptor would drop its lock and let the port be handed out again.
std::vector<platform::UniqueFd> port_locks;

bool ClaimPort(int port) {
  // Worked out once per process. The uid in the name gives each user a separate folder, since one
  // created with mode 0700 is closed to other users.
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = fmt::format("{}/dovrik-test-ports-{}", tmp && *tmp ? tmp : "/tmp", getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  // O_CLOEXEC keeps the lock's descriptor out of spawned programs, which could otherwise hold the
  // port's lock after this process has ended.
  int fd = ::open(fmt::format("{}/{}", dir, port).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // no folder to share: the ownership check still catches a clash
  // flock locks belong to the open file, not the process, so opening the same port's file again
  // conflicts even within this process. That is what keeps one process from getting a port twice.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  std::lock_guard lock(port_mu);
  port_locks.emplace_back(fd);
  return true;
}

// Binding to port 0, left by the zeroed sa, makes the kernel choose a free port, which getsockname
// reads back. The socket never listens, so the port is free to bind again after the close. Returns
// 0 on failure.
int ProbePort(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  int port = 0;
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

// The entry names of a folder under /proc; those read before an error when the folder goes away.
std::vector<std::string> ProcEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}

// The inodes of the sockets listening on host:port, from /proc/net/tcp.
std::vector<std::string> ListeningInodes(const std::string& host, int port) {
  in_addr addr{};
  inet_pton(AF_INET, host.c_str(), &addr);
  // The kernel prints the address as the hex of its 32-bit value in host order.
  const std::string local = fmt::format("{:08X}:{:04X}", addr.s_addr, port);
  std::vector<std::string> inodes;
  std::istringstream in(platform::testing::ReadFileText("/proc/net/tcp"));
  std::string line;
  // Skips the column headings.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // 0A is the kernel's code for a listening socket. Connections accepted on the same port share
    // the local address but have another state, so they are left out.
    if (state == "0A" && local_address == local) inodes.push_back(inode);
  }
  return inodes;
}

// Whether a process of group pgid holds one of the sockets. Servers fork workers into the group the
// child leads, so the whole group counts. Processes come and go while we look: one that is gone
// simply holds nothing.
bool GroupHoldsSocket(pid_t pgid, const std::vector<std::string>& inodes) {
  for (const auto& pid : ProcEntries("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    const std::string stat = platform::testing::ReadFileText("/proc/" + pid + "/stat");
    // The command name may hold spaces and parentheses: fields resume after its last ')'.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    long ppid = 0, group = 0;
    // For "42 (my (x) srv) S 1 40" the text after the last ')' gives state S, parent 1 and group
    // 40.
    rest >> state >> ppid >> group;
    if (group != pgid) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    for (const auto& fd : ProcEntries(fd_dir)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(fd_dir + "/" + fd, ec);
      // The descriptor may have been closed since the listing, or its process may belong to
      // another user.
      if (ec) continue;
      for (const auto& inode : inodes) {
        // /proc shows a socket descriptor as a link to "socket:[inode]", with the same inode
        // number that /proc/net/tcp lists.
        if (target.string() == "socket:[" + inode + "]") return true;
      }
    }
  }
  return false;
}

}  // namespace

int FreeLoopbackPort(const std::string& host) {
  // The kernel may offer a port that is already claimed, so another is drawn, up to 100 times.
  // Callers must check for 0, which means no port was found.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = ProbePort(host);
    if (port == 0) return 0;
    if (ClaimPort(port)) return port;
  }
  return 0;
}

core::Result<void> WaitListening(ChildProcess& child, const std::string& host, int port,
                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  while (true) {
    // Each try takes a new socket, as one whose connect has failed cannot portably be used again.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    // A listener that is not the child's took the port first (the child's bind will fail): a test
    // talking to it would meet another test's server.
    if (ok) {
      auto inodes = ListeningInodes(host, port);
      if (inodes.empty() || GroupHoldsSocket(child.Pid(), inodes)) return {};
      return core::Fail(core::Errorf("another process listens on {}:{}", host, port));
    }
    // A server that dies at startup, for example because its bind failed, ends the wait here
    // instead of using up the timeout.
    if (!child.Running()) {
      return core::Fail(core::Errorf("the process exited before listening on {}:{}", host, port));
    }
    if (Clock::now() >= deadline) {
      return core::Fail(core::Errorf("nothing listens on {}:{} in time", host, port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dovrik::testsupport
