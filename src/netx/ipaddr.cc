/*
 * Converts addresses between text, socket addresses and one 16-byte value, and tests them against
 * masked prefixes. The parsers and FromSockaddr build that value, in which an IPv4 address sits in
 * bytes 12 to 15 behind a fixed 12-byte prefix; code that depends on the family asks Is4. Because
 * Is4 looks at the bytes as well as the flag, an IPv4-mapped IPv6 address is handled as IPv4. Bad
 * input gives an empty optional, or an AddrError from SplitHostPort.
 */
#include "netx/ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace dovrik::netx {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const std::array<uint8_t, 16>& b) {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), b.begin());
}

core::Error AddrErr(std::string text, std::string_view addr) {
  return core::Error(std::make_shared<AddrError>(std::move(text), std::string(addr)));
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  ip.v4 = true;
  return ip;
}

bool IP::Is4() const { return v4 || HasV4Prefix(bytes); }

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminating NUL, so a text of that length or more cannot be an
  // address. The copy below exists because inet_pton needs a NUL-terminated text.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a4);
    return IP::V4(p[0], p[1], p[2], p[3]);
  }
  if (s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

std::optional<IP> ParseIPLiteral(std::string_view text) {
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  return ParseIP(text);
}

bool IPNet::Contains(const IP& ip) const {
  // The families never match each other: ::/0 does not contain 10.0.0.1.
  if (ip.Is4() != base.Is4()) return false;
  int offset = base.Is4() ? 96 : 0;
  int total = offset + bits;
  for (int i = 0; i < 16; ++i) {
    int lo = i * 8;
    if (lo >= total) break;
    int take = std::min(8, total - lo);
    // take is 1 to 8 here. An IPv4 /20 has total 116, so byte 14 (lo 112) takes 4 bits and gets
    // the mask 0xf0.
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Three digits are enough for 128 and keep bits below 1000, so the sum cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  int max = ip->Is4() ? 32 : 128;
  if (bits > max) return std::nullopt;
  IPNet net{*ip, bits};
  int total = (ip->Is4() ? 96 : 0) + bits;
  for (int i = 0; i < 16; ++i) {
    int lo = i * 8;
    int keep = std::clamp(total - lo, 0, 8);
    net.base.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  // The last colon separates the port; an earlier one is accepted only inside brackets.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return core::Fail(AddrErr("missing port in address", hp));
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return core::Fail(AddrErr("missing ']' in address", hp));
    // In "[::1]" the last colon lies inside the brackets, so finding a colon does not yet prove
    // that there is a port.
    if (close + 1 == hp.size()) return core::Fail(AddrErr("missing port in address", hp));
    if (close + 1 != colon) {
      if (hp[close + 1] == ':') return core::Fail(AddrErr("too many colons in address", hp));
      return core::Fail(AddrErr("missing port in address", hp));
    }
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return core::Fail(AddrErr("too many colons in address", hp));
    }
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return core::Fail(AddrErr("unexpected '[' or ']' in address", hp));
  }
  // The port is not checked for digits or range, and an empty one passes: "host:" gives "host" and
  // "".
  port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return core::Fail(AddrErr("unexpected '[' or ']' in address", hp));
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

unsigned ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out) {
  // Also zeroes the IPv6 flow and scope fields, so the result carries no zone.
  std::memset(out, 0, sizeof *out);
  if (ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.bytes.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<IP> FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* p = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr);
    return IP::V4(p[0], p[1], p[2], p[3]);
  }
  if (sa.ss_family == AF_INET6) {
    IP ip;
    // Only the address is taken; port and scope id are dropped.
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IP> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  sockaddr_storage ss{};
  if (sa->sa_family == AF_INET) {
    // Copies just the size of the family's own structure: the caller's object may be smaller than
    // sockaddr_storage, and a full copy would read past its end.
    std::memcpy(&ss, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(&ss, sa, sizeof(sockaddr_in6));
  } else {
    return std::nullopt;
  }
  return FromSockaddr(ss);
}

}  // namespace dovrik::netx
