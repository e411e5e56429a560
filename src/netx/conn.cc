/*
 * Gives a non-blocking socket blocking reads and writes with a deadline, and opens such sockets.
 * Read and Write try the system call first and enter WaitReady only when it would block; there
 * poll watches the socket and an eventfd together. SetDeadline and Close write to the eventfd,
 * which makes the waiter look at the deadline and the descriptor again. DialAddr waits for its
 * connect in the same way and turns the end of the context into a deadline long past.
 */
#include "netx/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/classify.h"

namespace dovrik::netx {
namespace {

// Empty when the system call fails, as it does for the -1 of a closed connection, or when the
// address cannot be converted.
std::string SockName(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0) return "";
  auto ip = FromSockaddr(sa);
  if (!ip) return "";
  uint16_t port = ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return JoinHostPort(ip->String(), std::to_string(port));
}

void Signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(efd, &one, sizeof one);
}

// One read sets the eventfd's counter back to zero, however many signals it held. The descriptor
// is non-blocking, so an empty counter does not hang the caller.
void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] auto n = read(efd, &v, sizeof v);
}

}  // namespace

core::Error NetErr(std::string op, std::string addr, core::Error cause, bool timeout) {
  auto e = std::make_shared<core::NetError>();
  e->op = std::move(op);
  e->addr = std::move(addr);
  e->err = std::move(cause);
  e->timeout = timeout;
  return core::Error(e);
}

// Takes over fd. Non-blocking mode is forced because Read and Write reach WaitReady, and with it
// the deadline, only through EAGAIN.
SocketConn::SocketConn(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

SocketConn::~SocketConn() {
  Close();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SocketConn::Close() {
  // The exchange lets exactly one caller close the descriptor; later calls find -1 and return.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  // Closing alone does not wake a poll that already waits on the socket. fd_ is -1 before the
  // signal, so a woken waiter sees the connection as closed.
  shutdown(fd, SHUT_RDWR);
  Signal(wake_fd_);
  close(fd);
}

void SocketConn::SetDeadline(std::optional<SteadyTime> deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  // Comes after the new value is stored, so that the woken waiter reads it.
  Signal(wake_fd_);
}

// Loads descriptor and deadline anew on each pass. Success may also mean an error or hang-up on
// the socket, which the caller's next system call then reports.
core::Result<void> SocketConn::WaitReady(short events, std::string_view op) {
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) return core::Fail(NetErr(std::string(op), "", core::ErrNetClosed));
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return core::Fail(NetErr(std::string(op), RemoteAddr(), core::ErrIODeadline, true));
      }
      // Rounded up: 0.4 ms left would otherwise become a timeout of 0 and the loop would spin
      // until the deadline.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(p, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(NetErr(std::string(op), "", core::SysErr("poll", errno)));
    }
    // A wake signal alone does not end the wait; the next pass applies the changed deadline.
    if (p[1].revents & POLLIN) Drain(wake_fd_);
    if (p[0].revents != 0) return {};
  }
}

core::Result<size_t> SocketConn::Read(std::span<char> buf) {
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) return core::Fail(NetErr("read", "", core::ErrNetClosed));
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // A count of 0 is reported as ErrEOF, so a successful Read has at least one byte.
    if (n == 0) return core::Fail(core::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::Fail(NetErr("read", RemoteAddr(), core::SysErr("read", errno)));
    }
    if (auto ok = WaitReady(POLLIN, "read"); !ok) return core::Fail(ok.error());
  }
}

// Sends the whole buffer or fails; a failure does not tell how many bytes went out before it.
core::Result<size_t> SocketConn::Write(std::span<const char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    int fd = fd_.load();
    if (fd < 0) return core::Fail(NetErr("write", "", core::ErrNetClosed));
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t n = send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::Fail(NetErr("write", RemoteAddr(), core::SysErr("write", errno)));
    }
    if (auto ok = WaitReady(POLLOUT, "write"); !ok) return core::Fail(ok.error());
  }
  return done;
}

std::string SocketConn::RemoteAddr() const { return SockName(fd_.load(), true); }
std::string SocketConn::LocalAddr() const { return SockName(fd_.load(), false); }

core::Result<ConnPtr> DialAddr(const core::Context& ctx, std::string_view network, const IP& ip,
                               uint16_t port, core::Duration timeout) {
  std::string addr = JoinHostPort(ip.String(), std::to_string(port));
  std::string op = "dial " + std::string(network);
  if (auto err = ctx.Err()) return core::Fail(NetErr(op, addr, err));
  bool udp = network.starts_with("udp");
  sockaddr_storage sa;
  socklen_t len = ToSockaddr(ip, port, &sa);
  int fd = socket(sa.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(NetErr(op, addr, core::SysErr("socket", errno)));
  // Owns fd from here on, so every early return closes it.
  auto conn = std::make_unique<SocketConn>(fd);
  if (!udp) {
    int on = 1, period = 30;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return ConnPtr(std::move(conn));
  if (errno != EINPROGRESS) return core::Fail(NetErr(op, addr, core::SysErr("connect", errno)));
  auto end = std::chrono::steady_clock::now() + timeout;
  // The earlier end wins: a 10 s timeout with 3 s left in the context gives 3 s.
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  conn->SetDeadline(end);
  // The zero time lies in the past, so the wait ends at its next pass.
  auto reg = ctx.OnDone([c = conn.get()] { c->SetDeadline(SteadyTime{}); });
  auto ready = conn->WaitReady(POLLOUT, op);
  // The callback holds a bare pointer to conn, so it is unregistered before conn is handed out or
  // destroyed.
  reg = core::Context::Registration();
  if (!ready) {
    if (auto err = ctx.Err(); err && core::Is(err, core::ErrCanceled)) {
      return core::Fail(NetErr(op, addr, err));
    }
    return core::Fail(NetErr(op, addr, core::ErrIODeadline, true));
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  // Ready for writing only means that the connect has ended; SO_ERROR tells whether it succeeded.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return core::Fail(NetErr(op, addr, core::SysErr("connect", soerr)));
  // The limit was for the connect and would otherwise cut later reads and writes.
  conn->SetDeadline(std::nullopt);
  return ConnPtr(std::move(conn));
}

}  // namespace dovrik::netx
