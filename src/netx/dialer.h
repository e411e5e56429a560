// The direct dialer: opens every connection of the network layer that does not pass through a
// proxy, and the connection to a proxy when one is used. It applies the IP-family preference,
// resolves names through the configured resolver (the system's, custom servers, or DNS over
// HTTPS), races IPv4 and IPv6 for names it resolved itself, and bounds every attempt by the
// connect time-out. The proxy tunnels (SOCKS5, HTTP CONNECT) are methods of the same record.
//
// A Dialer belongs to one settings generation and is read-only once built: safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netx/conn.h"
#include "netx/proxy.h"
#include "netx/resolver.h"
#include "netx/tls_conn.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace dovrik::netx {

struct Dialer {
  core::Duration connect = std::chrono::seconds(15);      // always above zero
  core::Duration tls_timeout = std::chrono::seconds(15);  // added to connect by the tunnels
  std::string ip_mode = "auto";                           // auto, ipv4, ipv6
  std::shared_ptr<Resolver> resolver;  // custom servers; null for the operating system's
  std::string dns_servers;             // the custom servers joined by ",", for DNS errors
  std::shared_ptr<Resolver> doh;       // DNS over HTTPS, or null
  LazyTLSContext tls;                  // client TLS settings for an https proxy; null for defaults
  std::string user_agent;              // sent with CONNECT

  // Connects to "host:port" over tcp, tcp4, tcp6, udp, udp4 or udp6.
  [[nodiscard]] core::Result<ConnPtr> DialDirect(const core::Context& ctx, std::string_view network,
                                                 std::string_view address) const;
  // The addresses of host for network "ip", "ip4" or "ip6".
  [[nodiscard]] core::Result<std::vector<IP>> LookupIP(const core::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view host) const;

  // A TCP stream to target through a SOCKS5 proxy (scheme socks5: names resolved here; socks5h:
  // by the proxy).
  [[nodiscard]] core::Result<ConnPtr> DialSOCKS(const core::Context& ctx, const ProxySpec& proxy,
                                                std::string_view network,
                                                std::string_view target) const;
  // A TCP stream to target through an HTTP or HTTPS proxy's CONNECT.
  [[nodiscard]] core::Result<ConnPtr> DialConnect(const core::Context& ctx, const ProxySpec& proxy,
                                                  std::string_view target) const;

  // Steps of DialDirect, open for tests: the family race over resolved addresses (IPv4 first,
  // IPv6 after 300 ms or at once after an IPv4 failure), and the serial attempts of one family.
  [[nodiscard]] core::Result<ConnPtr> DialIPs(const core::Context& ctx, std::string_view network,
                                              const std::vector<IP>& ips, uint16_t port) const;
  [[nodiscard]] core::Result<ConnPtr> DialSerial(const core::Context& ctx, std::string_view network,
                                                 const std::vector<IP>& ips, uint16_t port) const;
  // Names the custom servers in a DNS error.
  [[nodiscard]] core::Error FixDNSError(core::Error err) const;

 private:
  std::string Network(std::string_view network) const;
  // The connection to proxy itself: one the settings name is the local user's choice and is not
  // refused for a remote caller.
  [[nodiscard]] core::Result<ConnPtr> DialProxyHop(const core::Context& ctx,
                                                   const ProxySpec& proxy) const;
  [[nodiscard]] core::Result<ConnPtr> PlatformDial(const core::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address,
                                                   core::Duration timeout) const;
};

// The IPv4 (mapped included) and IPv6 addresses in input order; one list stays empty when the
// network ends in "6" or "4".
std::pair<std::vector<IP>, std::vector<IP>> SplitFamilies(std::string_view network,
                                                          const std::vector<IP>& ips);

// The time-out of one attempt among n left with remaining time (none: no deadline).
core::Duration AttemptTimeout(core::Duration connect, std::optional<core::Duration> remaining,
                              size_t n);

// How a failure while using proxy is reported: ctx's own error when ctx ended; task errors and
// DNS errors about other names unchanged; else a proxy task error "proxy <scheme>://<addr>: ...",
// retryable unless the text mentions authentication or "no acceptable".
[[nodiscard]] core::Error ProxyError(const core::Context& ctx, const ProxySpec& proxy,
                                     core::Error err);

// The task error of a CONNECT answered with status (kind proxy, code status, retryable for 408,
// 429 and 500 and above).
[[nodiscard]] core::Error ConnectStatusError(const ProxySpec& proxy, int status);

// The texts of SOCKS5 failures, shared by our own SOCKS client and the HTTP transport (the retry
// rule reads them).
inline constexpr std::string_view kSocksNoAcceptable = "no acceptable authentication methods";
inline constexpr std::string_view kSocksAuthFailed = "username/password authentication failed";
inline constexpr std::string_view kSocksBadCredentials = "invalid username/password";
inline constexpr std::string_view kSocksFQDNTooLong = "FQDN too long";
// "unknown error " and the meaning of a failed CONNECT reply code (RFC 1928), or "unknown code: N".
std::string SocksReplyText(unsigned code);

// Races one connection attempt per family; exposed for the platform dial of a name.
[[nodiscard]] core::Result<ConnPtr> RaceFamilies(const core::Context& ctx, std::string_view network,
                                                 std::vector<IP> primary, std::vector<IP> fallback,
                                                 uint16_t port, const Dialer& d);

}  // namespace dovrik::netx
