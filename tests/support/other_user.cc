#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace dovrik::testsupport {

std::optional<std::string> CannotActAsOtherUser() {
  if (::geteuid() != 0) return "another user can only be simulated as root";
  if (!AsOtherUser([] { return static_cast<unsigned>(::setfsuid(-1)) == kOtherUser; })) {
    return "this system does not let a thread take user 65534's file identity";
  }
  return std::nullopt;
}

// Not a forked child: a child of a process with threads may find a lock another thread held at
// the fork (the allocator's) taken for ever. The file-system identity is the calling thread's own
// on Linux, and leaving root's drops the capabilities that bypass file permissions, so a thread
// of its own acts as the other user for every file call.
bool AsOtherUser(const std::function<bool()>& fn) {
  bool ok = false;
  std::thread([&] {
    ::setfsgid(kOtherUser);
    ::setfsuid(kOtherUser);
    const bool became = static_cast<unsigned>(::setfsuid(-1)) == kOtherUser &&
                        static_cast<unsigned>(::setfsgid(-1)) == kOtherUser;
    if (became) ok = fn();
    ::setfsuid(0);
    ::setfsgid(0);
  }).join();
  return ok;
}

bool ShareFolder(const std::string& path, unsigned mode) {
  // Every folder above must let the other user through.
  std::string p = path;
  while (p.size() > 1) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (p != path && (st.st_mode & S_IXOTH) == 0 && ::chmod(p.c_str(), st.st_mode | S_IXOTH) != 0) {
      return false;
    }
    p = p.substr(0, p.find_last_of('/'));
  }
  return ::chmod(path.c_str(), mode) == 0;
}

OtherUserProcess::OtherUserProcess() {
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe in the child of a process with threads.
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    while (true) ::pause();
  }
}

OtherUserProcess::~OtherUserProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

namespace {

constexpr std::string_view kEndMarker = "GET /received-end HTTP/1.1\r\n\r\n";
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
    "Connection: close\r\n\r\n{\"status\":\"ok\",\"version\":\"0\"}";

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<OtherUserListener> OtherUserListener::Start() {
  std::unique_ptr<OtherUserListener> out(new OtherUserListener());
  // A socket belongs to the file identity of the thread that makes it.
  const bool made = AsOtherUser([&] {
    out->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return out->listener_.Valid();
  });
  if (!made) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(out->listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(out->listener_.Get(), 64) != 0 ||
      ::getsockname(out->listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return nullptr;
  }
  out->port_ = ntohs(address.sin_port);
  out->thread_ = std::thread([listener = out.get()] { listener->Serve(); });
  return out;
}

OtherUserListener::~OtherUserListener() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  int wake = ConnectLoopback(port_);
  thread_.join();
  if (wake >= 0) ::close(wake);
}

void OtherUserListener::Serve() {
  while (true) {
    platform::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    std::string got;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn.Get(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    if (!got.empty()) (void)!::send(conn.Get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    conn.Reset();
    std::lock_guard lock(mu_);
    received_.push_back(std::move(got));
    changed_.notify_all();
  }
}

std::vector<std::string> OtherUserListener::Received() {
  int marker = ConnectLoopback(port_);
  if (marker >= 0) {
    (void)!::send(marker, kEndMarker.data(), kEndMarker.size(), MSG_NOSIGNAL);
  }
  std::unique_lock lock(mu_);
  // Bounded only so that a fault fails the test instead of hanging it.
  changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    return !received_.empty() && received_.back() == kEndMarker;
  });
  std::vector<std::string> out = received_;
  if (!out.empty() && out.back() == kEndMarker) out.pop_back();
  received_.clear();
  if (marker >= 0) ::close(marker);
  return out;
}

}  // namespace dovrik::testsupport
