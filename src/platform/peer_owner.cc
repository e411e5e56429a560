/*
 * Finds the uid behind a TCP socket by matching address and port pairs against the kernel's socket
 * tables. Text addresses and socket addresses are first brought to one form, PeerEndpoint, in
 * which an IPv4-mapped IPv6 address counts as IPv4. Both public lookups ask sock_diag first and
 * read /proc/net only when that fails. LookupPeerUID looks for one connected socket;
 * LookupServerUID goes by the listeners that fit the far address, then checks the accepted socket
 * against them.
 */
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/unique_fd.h"

namespace dovrik::platform {

const core::Error ErrNoPeerOwner =
    core::Error::New("the owner of a connection cannot be determined on this platform");

namespace {

// For AF_INET only words[0] is used and the rest stay zero, so the default comparison works for
// both families. The port is in host order, unlike the words.
struct PeerEndpoint {
  int family = AF_INET;
  std::array<uint32_t, 4> words{};  // network byte order, as the kernel keeps them
  uint16_t port = 0;

  bool operator==(const PeerEndpoint&) const = default;
};

// Takes "host:port" or "[host]:port" with a numeric host; names are not resolved, as inet_pton
// refuses them. Without brackets the last colon splits, so "::1:80" reads as host ::1 and port 80.
core::Result<PeerEndpoint> ParsePeerEndpoint(std::string_view text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The size test comes before text[close + 1] is read, so "[::1]" without a port fails here.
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
    // Testing number before it grows bounds it at 65535 * 10 + 9 = 655359, so a long run of digits
    // cannot overflow the int.
    if (c < '0' || c > '9' || number > 65535) {
      return core::Fail(core::Errorf("invalid address {}", core::Quote(text)));
    }
    number = number * 10 + (c - '0');
  }
  // Catches what the loop lets through: an empty port, 0, and a last digit that goes past the
  // range, such as 65536.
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

// The end of a socket as the kernel's tables name it.
PeerEndpoint EndpointOf(const sockaddr_storage& address) {
  PeerEndpoint out;
  // Any family but AF_INET is read as IPv6, so the caller must have ruled out the others;
  // LookupServerUID does so before it calls.
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.words[0] = v4.sin_addr.s_addr;
    out.port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    out.port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::memcpy(&out.words[0], v6.sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.words.data(), v6.sin6_addr.s6_addr, 16);
    }
  }
  return out;
}

// The words are in network byte order, so inet_ntop can read them as address bytes directly. IPv6
// gets brackets, which keeps the port apart from the address.
std::string EndpointText(const PeerEndpoint& end) {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(end.family, end.words.data(), host, sizeof(host));
  return end.family == AF_INET ? fmt::format("{}:{}", host, end.port)
                               : fmt::format("[{}]:{}", host, end.port);
}

// One socket of the kernel's tables: its own end, its far end and its owner.
struct SocketRow {
  // The uid belongs to this end. On loopback the other end of the same connection is a socket of
  // its own, with the two ends swapped.
  PeerEndpoint own;
  PeerEndpoint far;
  int64_t uid = 0;
};

// Keeps the family the kernel reports, so a mapped address stays AF_INET6 here, unlike in
// ParsePeerEndpoint and EndpointOf. Only the port changes byte order.
PeerEndpoint DiagEnd(int family, const uint32_t (&address)[4], uint16_t port_be) {
  PeerEndpoint out;
  out.family = family;
  std::memcpy(out.words.data(), address, sizeof(address));
  out.port = ntohs(port_be);
  return out;
}

// Sends one sock_diag request of family with states and id and collects every socket it answers.
core::Result<std::vector<SocketRow>> SockDiagQuery(int family, uint32_t states, bool dump,
                                                   const inet_diag_sockid& id) {
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return core::Fail(core::Errorf("sock_diag: socket: {}", std::strerror(errno)));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  // Header and body lie next to each other in one struct, so it goes out as a single netlink
  // message and its size is the message length.
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.body.sdiag_family = static_cast<uint8_t>(family);
  message.body.sdiag_protocol = IPPROTO_TCP;
  message.body.idiag_states = states;
  message.body.id = id;
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return core::Fail(core::Errorf("sock_diag: send: {}", std::strerror(errno)));
  }
  std::vector<SocketRow> rows;
  // Aligned for nlmsghdr because the received bytes are read in place through that type.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  while (true) {
    ssize_t n = ::recv(fd.Get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Errorf("sock_diag: receive: {}", std::strerror(errno)));
    if (n == 0) return rows;
    int len = static_cast<int>(n);
    // NLMSG_NEXT lowers len as it steps, and NLMSG_OK ends the walk when no whole message is left.
    // One datagram may hold many messages.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      // A dump may span several datagrams, so this marker, not the end of a buffer, completes the
      // list.
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends the error as a negative errno, hence the sign change for strerror. An
        // exact lookup that finds no socket ends here too.
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return core::Fail(core::Errorf("sock_diag: {}", std::strerror(-err->error)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      rows.push_back({DiagEnd(diag->idiag_family, diag->id.idiag_src, diag->id.idiag_sport),
                      DiagEnd(diag->idiag_family, diag->id.idiag_dst, diag->id.idiag_dport),
                      static_cast<int64_t>(diag->idiag_uid)});
    }
    // An exact lookup answers with one message and no end marker.
    if (!dump) return rows;
  }
}

// One exact lookup of the socket whose own end is peer and whose far end is local.
core::Result<int64_t> SockDiagUID(const PeerEndpoint& local, const PeerEndpoint& peer) {
  inet_diag_sockid id{};
  // The source is the peer, because the socket sought is the peer's own and the caller's end is
  // its destination. The ports go back to network order for the kernel.
  id.idiag_sport = htons(peer.port);
  id.idiag_dport = htons(local.port);
  std::memcpy(id.idiag_src, peer.words.data(), sizeof(id.idiag_src));
  std::memcpy(id.idiag_dst, local.words.data(), sizeof(id.idiag_dst));
  // Both halves set to this value tell the kernel to match by addresses and ports without checking
  // a socket cookie.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto rows = SockDiagQuery(peer.family, ~0u, false, id);
  if (!rows) return core::Fail(rows.error());
  for (const SocketRow& row : *rows) {
    // The kernel's lookup can fall back to a socket that listens on the source port. Its far port
    // is 0, so this test keeps a listener's uid from passing for that of the connection.
    if (row.own.port == peer.port && row.far.port == local.port) return row.uid;
  }
  return core::Fail(core::Error::New("sock_diag: no matching socket"));
}

// "0100007F:1F90" as /proc/net/tcp prints an IPv4 end (the address word as the kernel holds it
// in memory, the port in host order); 32 hex digits for an IPv6 one.
std::optional<PeerEndpoint> ProcEndpoint(std::string_view field, int family) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = field.substr(0, colon);
  size_t words = family == AF_INET ? 1 : 4;
  // Eight hex digits make one word, so an IPv4 address has 8 and an IPv6 one 32.
  if (address.size() != words * 8) return std::nullopt;
  PeerEndpoint out;
  out.family = family;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    std::string_view digits = address.substr(i * 8, 8);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
    // The end check refuses a word with a stray character after valid digits, which from_chars
    // alone would accept.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    out.words[i] = word;
  }
  unsigned port = 0;
  std::string_view digits = field.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port, 16);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<uint16_t>(port);
  return out;
}

constexpr unsigned kProcListen = 0x0A;  // TCP_LISTEN as /proc/net/tcp prints the state

// The sockets of /proc/net/tcp (or tcp6) in the states of the mask (bit per TCP state).
core::Result<std::vector<SocketRow>> ProcNetRows(int family, uint32_t states) {
  const char* table = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return core::Fail(core::Errorf("read {}: {}", table, std::strerror(errno)));
  std::vector<SocketRow> rows;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, own, far, state, queues, timer, retransmits, uid;
    // The queue pair and the timer pair are each printed without spaces, so the uid is the eighth
    // field. Shorter lines are skipped.
    if (!(fields >> slot >> own >> far >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    unsigned state_number = 0;
    int64_t owner = 0;
    auto state_read = std::from_chars(state.data(), state.data() + state.size(), state_number, 16);
    auto uid_read = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    // The bound on state_number stands before the shift, since shifting a 32-bit value by 32 or
    // more is undefined.
    if (state_read.ec != std::errc() || uid_read.ec != std::errc() || state_number >= 32 ||
        (states & (1u << state_number)) == 0) {
      continue;
    }
    auto own_end = ProcEndpoint(own, family);
    auto far_end = ProcEndpoint(far, family);
    if (own_end && far_end) rows.push_back({*own_end, *far_end, owner});
  }
  return rows;
}

// Compares addresses as well as ports at both ends, since the table lists every socket of the
// family and ports alone could fit an unrelated one.
core::Result<int64_t> ProcNetUID(const PeerEndpoint& local, const PeerEndpoint& peer) {
  auto rows = ProcNetRows(peer.family, ~0u);
  if (!rows) return core::Fail(rows.error());
  for (const SocketRow& row : *rows) {
    if (row.own == peer && row.far == local) return row.uid;
  }
  return core::Fail(core::Errorf("no socket in {}", peer.family == AF_INET ? "/proc/net/tcp"
                                                                           : "/proc/net/tcp6"));
}

// Any failure of sock_diag, a missing match included, leads to the table. If both fail, the error
// carries both causes.
core::Result<int64_t> PeerUID(const PeerEndpoint& local, const PeerEndpoint& peer) {
  auto diag = SockDiagUID(local, peer);
  if (diag) return diag;
  auto proc = ProcNetUID(local, peer);
  if (proc) return proc;
  return core::Fail(core::Errorf("find the connection from {}: {}; {}", EndpointText(peer),
                                 diag.error().Message(), proc.error().Message()));
}

// Whether a socket listening at listener receives connections made to server: the same address,
// or every address of its family (an IPv6 one taking IPv4 connections too).
bool ListensFor(const PeerEndpoint& listener, const PeerEndpoint& server) {
  if (listener.port != server.port) return false;
  constexpr std::array<uint32_t, 4> kAny{};
  if (listener.family == AF_INET) {
    return server.family == AF_INET &&
           (listener.words[0] == server.words[0] || listener.words[0] == 0);
  }
  // Reached only for an IPv6 listener: [::] fits a server address of either family.
  if (listener.words == kAny) return true;
  if (server.family == AF_INET6) return listener.words == server.words;
  // ::ffff:a.b.c.d
  return listener.words[0] == 0 && listener.words[1] == 0 &&
         listener.words[2] == htonl(0xffff) && listener.words[3] == server.words[0];
}

// The listening sockets of family, from sock_diag or else /proc/net.
core::Result<std::vector<SocketRow>> Listeners(int family) {
  inet_diag_sockid any{};
  any.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  any.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The mask holds one bit per state: TCP_LISTEN is 10, so this is 1024 and connected sockets stay
  // out of the answer.
  auto diag = SockDiagQuery(family, 1u << TCP_LISTEN, true, any);
  if (diag) return diag;
  auto proc = ProcNetRows(family, 1u << kProcListen);
  if (proc) return proc;
  return core::Fail(core::Errorf("list the listening sockets: {}; {}", diag.error().Message(),
                                 proc.error().Message()));
}

}  // namespace

core::Result<int64_t> LookupPeerUID(std::string_view local, std::string_view peer) {
  auto own = ParsePeerEndpoint(local);
  if (!own) return core::Fail(core::Wrap(own.error(), "local address"));
  auto far = ParsePeerEndpoint(peer);
  if (!far) return core::Fail(core::Wrap(far.error(), "peer address"));
  // Mapped addresses are already AF_INET here, so a mapped end and a plain IPv4 one pass as the
  // same family.
  if (own->family != far->family) {
    return core::Fail(core::Error::New("the connection's addresses are of different families"));
  }
  return PeerUID(*own, *far);
}

core::Result<int64_t> LookupServerUID(int fd) {
  sockaddr_storage local_address{};
  sockaddr_storage server_address{};
  socklen_t local_size = sizeof(local_address);
  socklen_t server_size = sizeof(server_address);
  // An unconnected socket fails in getpeername, so the lookup ends before any table is read.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_address), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&server_address), &server_size) != 0) {
    return core::Fail(core::Errorf("the socket's addresses: {}", std::strerror(errno)));
  }
  if ((server_address.ss_family != AF_INET && server_address.ss_family != AF_INET6) ||
      local_address.ss_family != server_address.ss_family) {
    return core::Fail(core::Error::New("not a TCP connection over IP"));
  }
  const PeerEndpoint local = EndpointOf(local_address);
  const PeerEndpoint server = EndpointOf(server_address);
  const std::string where = EndpointText(server);
  // Optional because uid 0 is a real owner and could not stand for "none found".
  std::optional<int64_t> owner;
  for (int family : {AF_INET, AF_INET6}) {
    // An IPv4 server address needs both tables, because an IPv6 socket may be taking the
    // connection; an IPv6 one can only be in the second.
    if (server.family == AF_INET6 && family == AF_INET) continue;
    auto rows = Listeners(family);
    // One unreadable table fails the whole lookup, as a listener of another user could be in it.
    if (!rows) return core::Fail(rows.error());
    for (const SocketRow& row : *rows) {
      if (!ListensFor(row.own, server)) continue;
      if (owner && *owner != row.uid) {
        return core::Fail(core::Errorf("sockets of several users listen on {}", where));
      }
      owner = row.uid;
    }
  }
  if (!owner) return core::Fail(core::Errorf("no socket listens on {}", where));
  // Accepted by a process of another user than the listener's, which older kernels show only once
  // it is accepted (root before).
  if (auto accepted = PeerUID(local, server); accepted && *accepted != *owner && *accepted != 0) {
    return core::Fail(core::Errorf("{} was accepted by uid {}, not by the listener's uid {}", where,
                                   *accepted, *owner));
  }
  // The listener's uid also stands when PeerUID finds no accepted socket or reports 0.
  return *owner;
}

}  // namespace dovrik::platform
