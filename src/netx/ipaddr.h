// IP addresses, ranges and "host:port" texts as the network layer needs them: literal parsing
// (brackets and IPv6 zones allowed), canonical text forms, loopback tests and CIDR ranges. Plain
// values and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace dovrik::netx {

// One IPv4 or IPv6 address. IPv4 is kept as an IPv4-mapped IPv6 address (::ffff:a.b.c.d) with v4
// set, so that both families compare in one form.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // True for IPv4 and for IPv4-mapped IPv6 addresses.
  bool Is4() const;
  bool IsLoopback() const;
  // "192.0.2.1", "2001:db8::1" (RFC 5952 form, IPv4-mapped written as IPv4).
  std::string String() const;
  friend bool operator==(const IP& a, const IP& b) { return a.bytes == b.bytes; }
};

// The address written in text, or none: one leading "[" and one trailing "]" are removed and
// everything from the first "%" (an IPv6 zone) is cut off; the rest must be an IPv4 or IPv6
// address.
std::optional<IP> ParseIPLiteral(std::string_view text);
// A plain address without brackets or zone.
std::optional<IP> ParseIP(std::string_view text);

// An address range such as 10.0.0.0/8.
struct IPNet {
  IP base;       // masked
  int bits = 0;  // prefix length within the family (0..32 or 0..128)
  bool Contains(const IP& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view text);

// An address problem: "address <addr>: <text>", or the text alone without an address.
struct AddrError final : core::ErrorDetail {
  AddrError(std::string what, std::string address)
      : text(std::move(what)), addr(std::move(address)) {}
  std::string text;
  std::string addr;
  std::string Message() const override {
    return addr.empty() ? text : "address " + addr + ": " + text;
  }
};

// Splits "host:port", "[v6]:port". Fails (with a Go-like message) on a missing port, too many
// colons or stray brackets.
[[nodiscard]] core::Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view hostport);
// "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The socket address of ip and port; returns its length.
unsigned ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out);
// The address of a socket address (family AF_INET or AF_INET6).
std::optional<IP> FromSockaddr(const sockaddr_storage& sa);
// The same for a socket address of any size, such as an interface's (null or another family:
// none).
std::optional<IP> FromSockaddr(const sockaddr* sa);

}  // namespace dovrik::netx
