/*
 * Finds the uid that owns the far end of a TCP connection between two sockets of this machine.
 * LookupPeerUID parses both addresses, asks the kernel over netlink, and reads the /proc/net table
 * when that gives no uid. Both searches look for the peer's own socket, so there peer is the
 * source and local the destination. Nothing is kept between calls.
 */
#include "api/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/text.h"

namespace dovrik::api {

const core::Error ErrNoPeerOwner =
    core::Error::New("the owner of a connection cannot be determined on this platform");

namespace {

// An IPv4 end uses words[0] alone and leaves the rest zero, which lets SockDiagUID copy all four
// words for either family. Unlike the words, port is in host order.
struct PeerEndpoint {
  int family = AF_INET;
  std::array<uint32_t, 4> words{};  // network byte order, as the kernel keeps them
  uint16_t port = 0;
};

core::Result<PeerEndpoint> ParsePeerEndpoint(std::string_view text) {
  std::string host;
  std::string port;
  // "[::1]:8080" has its bracket at 4, which gives host "::1" and port "8080"; text without a
  // leading bracket is split at its last colon.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return core::Fail(core::Errorf("invalid address {}", core::Quote(text)));
    }
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return core::Fail(core::Errorf("invalid address {}", core::Quote(text)));
    }
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  PeerEndpoint out;
  int number = 0;
  for (char c : port) {
    // Testing number before it grows keeps it at 655359 or less, so int cannot overflow however
    // long the port is. A value such as 70000 passes the loop and is caught after it.
    if (c < '0' || c > '9' || number > 65535) {
      return core::Fail(core::Errorf("invalid address {}", core::Quote(text)));
    }
    number = number * 10 + (c - '0');
  }
  if (port.empty() || number == 0 || number > 65535) {
    return core::Fail(core::Errorf("invalid address {}", core::Quote(text)));
  }
  out.port = static_cast<uint16_t>(number);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.words[0] = v4.s_addr;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&out.words[0], v6.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.words.data(), v6.s6_addr, 16);
    }
  } else {
    return core::Fail(core::Errorf("invalid address {}", core::Quote(text)));
  }
  return out;
}

// Closes the socket on every return path of SockDiagUID; a negative descriptor is left alone.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One exact lookup of the socket whose own end is peer and whose far end is local.
core::Result<int64_t> SockDiagUID(const PeerEndpoint& local, const PeerEndpoint& peer) {
  FdCloser fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return core::Fail(core::Errorf("sock_diag: socket: {}", std::strerror(errno)));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket that id names instead of listing them
  // all.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.body.sdiag_family = static_cast<uint8_t>(peer.family);
  message.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so no TCP state is excluded.
  message.body.idiag_states = ~0u;
  // The ports need htons, while the address words are already in network order.
  message.body.id.idiag_sport = htons(peer.port);
  message.body.id.idiag_dport = htons(local.port);
  std::memcpy(message.body.id.idiag_src, peer.words.data(), sizeof(message.body.id.idiag_src));
  std::memcpy(message.body.id.idiag_dst, local.words.data(), sizeof(message.body.id.idiag_dst));
  message.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return core::Fail(core::Errorf("sock_diag: send: {}", std::strerror(errno)));
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) return core::Fail(core::Errorf("sock_diag: receive: {}", std::strerror(errno)));
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // The kernel reports a negative errno, hence the sign change; an absent socket arrives here
      // as an error too.
      return core::Fail(core::Errorf("sock_diag: {}", std::strerror(-err->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The ports are compared again so that a reply for another socket, such as a listener with far
    // port 0, is not taken for the peer.
    if (ntohs(diag->id.idiag_sport) == peer.port && ntohs(diag->id.idiag_dport) == local.port) {
      return static_cast<int64_t>(diag->idiag_uid);
    }
  }
  return core::Fail(core::Error::New("sock_diag: no matching socket"));
}

// "0100007F:1F90" as /proc/net/tcp prints an IPv4 end (the address word as the kernel holds it
// in memory, the port in host order); 32 hex digits for an IPv6 one.
bool ProcEndpointIs(std::string_view field, const PeerEndpoint& want) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = field.substr(0, colon);
  size_t words = want.family == AF_INET ? 1 : 4;
  if (address.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = static_cast<uint32_t>(
        std::stoul(std::string(address.substr(i * 8, 8)), nullptr, 16));
    if (word != want.words[i]) return false;
  }
  return std::stoul(std::string(field.substr(colon + 1)), nullptr, 16) == want.port;
}

core::Result<int64_t> ProcNetUID(const PeerEndpoint& local, const PeerEndpoint& peer) {
  const char* table = peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return core::Fail(core::Errorf("read {}: {}", table, std::strerror(errno)));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, own, far, state, queues, timer, retransmits, uid;
    // The uid is the eighth column; the ones between it and the addresses are read only to get
    // there.
    if (!(fields >> slot >> own >> far >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    // std::stoul and std::stoll throw on text that is no number; such a row is skipped and the
    // search goes on.
    try {
      if (ProcEndpointIs(own, peer) && ProcEndpointIs(far, local)) return std::stoll(uid);
    } catch (const std::exception&) {
      continue;
    }
  }
  return core::Fail(core::Errorf("no socket in {}", table));
}

}  // namespace

core::Result<int64_t> LookupPeerUID(std::string_view local, std::string_view peer) {
  auto own = ParsePeerEndpoint(local);
  if (!own) return core::Fail(core::Wrap(own.error(), "local address"));
  auto far = ParsePeerEndpoint(peer);
  if (!far) return core::Fail(core::Wrap(far.error(), "peer address"));
  // Mapped IPv4 addresses were already reduced by the parser, so families that still differ cannot
  // belong to one connection.
  if (own->family != far->family) {
    return core::Fail(core::Error::New("the connection's addresses are of different families"));
  }
  auto diag = SockDiagUID(*own, *far);
  if (diag) return diag;
  auto proc = ProcNetUID(*own, *far);
  if (proc) return proc;
  // Carries both messages, so that a failed lookup shows why each of the two ways gave nothing.
  return core::Fail(core::Errorf("find the connection from {}: {}; {}", peer,
                                 diag.error().Message(), proc.error().Message()));
}

}  // namespace dovrik::api
