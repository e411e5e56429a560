// Test-only helpers (included by *_test.cc and benchmarks only): free loopback ports, child processes stopped by
// their pid, and a small in-process loopback TCP server whose handler runs once per connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dovrik::netx::testing {

// A port that was free a moment ago on 127.0.0.1 (for programs that need a port on their command
// line; in-process servers bind port 0 directly).
inline int FreePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

inline bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A child process, stopped by its pid when the object goes.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  // Waits up to 30 s for the process to accept TCP connections on port; false at once when it
  // ends. Generous: the callers skip their test when it fails, which a loaded machine must not do.
  bool WaitTCP(int port) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (PortOpen(port)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll: no signal to wait on
    }
    return PortOpen(port);
  }

 private:
  pid_t pid_ = -1;
};

// A proxy the tests talk through, on a free loopback port, for the user "alice" with the password
// "s3cret"; stopped (and its files removed) when it goes.
struct ProxyPeer {
  int port = FreePort();
  std::filesystem::path dir;
  std::unique_ptr<Process> proc;

  bool ok() const { return proc && proc->Started() && proc->WaitTCP(port); }
  ~ProxyPeer() {
    proc.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// tinyproxy (HTTP, CONNECT to any port) with basic authentication.
inline std::unique_ptr<ProxyPeer> StartTinyproxy() {
  auto peer = std::make_unique<ProxyPeer>();
  peer->dir = std::filesystem::temp_directory_path() /
              ("netx-tinyproxy-" + std::to_string(getpid()) + "-" + std::to_string(peer->port));
  std::filesystem::create_directories(peer->dir);
  std::ofstream(peer->dir / "tinyproxy.conf")
      << "Port " << peer->port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
      << "Allow 127.0.0.1\nBasicAuth alice s3cret\nLogLevel Critical\n";
  peer->proc = std::make_unique<Process>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (peer->dir / "tinyproxy.conf").string()});
  return peer;
}

// microsocks (SOCKS5) with user name and password authentication; with bind, its outgoing
// connections come from that address.
inline std::unique_ptr<ProxyPeer> StartMicrosocksFrom(const std::string& bind) {
  auto peer = std::make_unique<ProxyPeer>();
  std::vector<std::string> args{
      "microsocks", "-i",    "127.0.0.1", "-p",    std::to_string(peer->port),
      "-u",         "alice", "-P",        "s3cret"};
  if (!bind.empty()) args.insert(args.end(), {"-b", bind});
  peer->proc = std::make_unique<Process>(std::move(args));
  return peer;
}
inline std::unique_ptr<ProxyPeer> StartMicrosocks() { return StartMicrosocksFrom(""); }

// dnsmasq on 127.0.0.1:port answering only after its --address rules ("/name/127.0.0.1", or
// "/name/" for NXDOMAIN); check Started and WaitTCP(port) before use.
inline std::unique_ptr<Process> StartDnsmasq(int port, const std::vector<std::string>& rules) {
  std::vector<std::string> args{"dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts"};
  for (const auto& rule : rules) args.push_back("--address=" + rule);
  args.insert(args.end(), {"--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--keep-in-foreground", "--pid-file="});
  return std::make_unique<Process>(std::move(args));
}

// A loopback TCP server on a port of its own; handler(fd) runs on a thread per connection and the
// server closes fd afterwards.
class Server {
 public:
  explicit Server(std::function<void(int fd)> handler, bool v6 = false, int backlog = 16)
      : handler_(std::move(handler)) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin6_port);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    listen(fd_, backlog);
    if (handler_) {
      accept_ = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) {
            if (errno == EINTR) continue;
            return;
          }
          std::lock_guard l(mu_);
          conns_.emplace_back([this, c] {
            handler_(c);
            close(c);
          });
        }
      });
    }
  }
  ~Server() {
    if (accept_.joinable()) accept_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_ = std::jthread();
    std::lock_guard l(mu_);
    conns_.clear();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread accept_;
  std::mutex mu_;
  std::vector<std::jthread> conns_;
};

inline std::string ReadSome(int fd, size_t max = 4096) {
  std::string buf(max, '\0');
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

inline void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or "\r\n\r\n" has arrived.
inline std::string ReadHead(int fd) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string more = ReadSome(fd);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

}  // namespace dovrik::netx::testing
