/*
 * Gives the SSH library a descriptor for one connection and keeps count of what arrives on it.
 * Wrap chooses between a duplicate of the socket and a socket pair, where PumpIn copies from the
 * connection to the library and PumpOut copies back. A direct_fd_ of 0 or more marks the first way
 * and steers both counting and aborting.
 */
#include "protocol/sftpdl/transport.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "netx/conn.h"

namespace dovrik::sftpdl {

namespace {

// The kernel's count for a TCP socket, or -1 when it gives none.
int64_t TcpBytesReceived(int fd) {
  struct tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // The kernel sets len to what it filled in. Without this check a kernel that lacks the field
  // would leave it at zero, which would pass for a real count.
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) return -1;
  return static_cast<int64_t>(info.tcpi_bytes_received);
}

}  // namespace

core::Result<std::unique_ptr<Transport>> Transport::Wrap(core::ConnPtr conn) {
  std::unique_ptr<Transport> t(new Transport(std::move(conn)));
  // Only our own plain socket connection reads nothing ahead of its caller.
  if (dynamic_cast<netx::SocketConn*>(t->conn_.get()) && t->conn_->Fd() >= 0 &&
      TcpBytesReceived(t->conn_->Fd()) >= 0) {
    // With its own duplicate the library can close its descriptor while conn_ keeps the socket
    // open. Both refer to one socket, so a shutdown through either reaches both.
    int fd = ::fcntl(t->conn_->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return core::Fail(core::Errorf("dup: {}", std::strerror(errno)));
    t->direct_fd_ = t->conn_->Fd();
    t->lib_fd_.Reset(fd);
    return t;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::Fail(core::Errorf("socketpair: {}", std::strerror(errno)));
  }
  t->lib_fd_.Reset(sv[0]);
  t->ours_.Reset(sv[1]);
  // The threads hold a plain pointer: the object stays at its heap address when the unique_ptr
  // moves, and Close joins them before it is destroyed.
  Transport* self = t.get();
  t->in_ = std::thread([self] { self->PumpIn(); });
  t->out_ = std::thread([self] { self->PumpOut(); });
  return t;
}

Transport::~Transport() { Close(); }

int Transport::TakeLibraryFd() {
  struct stat st;
  // Device and inode are noted before ownership goes, for CloseLibraryFd to compare; an inode of 0
  // there means none was noted.
  if (lib_fd_ && ::fstat(lib_fd_.Get(), &st) == 0) {
    lib_dev_ = st.st_dev;
    lib_ino_ = st.st_ino;
  }
  return lib_fd_.Release();
}

void Transport::CloseLibraryFd(int fd) {
  struct stat st;
  if (fd < 0 || lib_ino_ == 0 || ::fstat(fd, &st) != 0) return;
  if (st.st_dev == lib_dev_ && st.st_ino == lib_ino_) ::close(fd);
}

int64_t Transport::BytesReceived() const {
  if (direct_fd_ >= 0) {
    int64_t n = TcpBytesReceived(direct_fd_);
    if (n >= 0) received_.store(n);  // keeps the last count once the socket is gone
  }
  return received_.load();
}

void Transport::PumpIn() {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = conn_->Read(buf);
    if (!n) break;
    received_.fetch_add(static_cast<int64_t>(*n));
    size_t done = 0;
    while (done < *n) {
      // The library may have closed its end already; MSG_NOSIGNAL turns the resulting SIGPIPE into
      // an error return. A send may take only part, so done advances by w.
      ssize_t w = ::send(ours_.Get(), buf.data() + done, *n - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  ::shutdown(ours_.Get(), SHUT_WR);
}

void Transport::PumpOut() {
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::recv(ours_.Get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!conn_->WriteAll(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  // The library is done writing (or the pair is shut): the peer may see our end of the stream.
  conn_->Close();
}

void Transport::Abort() {
  if (direct_fd_ >= 0) {
    ::shutdown(direct_fd_, SHUT_RDWR);
  } else if (ours_) {
    ::shutdown(ours_.Get(), SHUT_RDWR);
    // PumpIn may be waiting in a read of the connection, which shutting down the pair does not
    // touch.
    conn_->Close();
  }
}

void Transport::Close() {
  // A second call, such as the destructor's after an explicit Close, returns here. Abort has to
  // precede the joins, as the pumps may be blocked.
  if (closed_.exchange(true)) return;
  BytesReceived();
  Abort();
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
  conn_->Close();
}

}  // namespace dovrik::sftpdl
