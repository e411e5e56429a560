/*
 * Turns user settings into the values a torrent client is built from. KeyFor first reduces the
 * settings to a ClientKey, and BuildConfig expands that key into listen addresses, switches, peer
 * limits and a proxy; an address or proxy it cannot use is reported in the result rather than
 * returned as an error. RatesOf and TrimmedDownCap work out bandwidth caps separately, and
 * CanListenIPv6 supplies a fact about the machine that BuildConfig takes as an argument.
 */
#include "protocol/torrent/internal/client_config.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/host.h"
#include "core/text.h"
#include "core/url.h"
#include "netx/ipaddr.h"

namespace dovrik::torrent {

namespace {

bool IsIPv4Literal(std::string_view host) {
  return host.find(':') == std::string_view::npos && core::IsIPLiteral(host);
}

// An IPv6 host needs brackets to keep its colons apart from the port: "::" with 6881 gives
// "[::]:6881".
std::string HostPortText(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Sets bad on failure and never clears it, so the caller must start with it false. The result may
// then be partly filled.
ProxyConfig ParseProxy(std::string_view url, bool& bad) {
  ProxyConfig out;
  auto parsed = core::ParseURL(url);
  if (!parsed || parsed->host.empty()) {
    bad = true;
    return out;
  }
  std::string scheme = core::AsciiLower(parsed->scheme);
  if (scheme == "socks5" || scheme == "socks5h") {
    out.type = "socks5";
  } else if (scheme == "socks4" || scheme == "socks4a") {
    out.type = "socks4";
  } else if (scheme == "http" || scheme == "https") {
    out.type = "http";
  } else {
    bad = true;
    return out;
  }
  out.host = parsed->Hostname();
  std::string port = parsed->Port();
  int n = 0;
  if (port.empty()) {
    // Without a port in the URL, the usual one for the proxy type is used.
    n = out.type == "http" ? 8080 : 1080;
  } else if (std::from_chars(port.data(), port.data() + port.size(), n).ec != std::errc() ||
             n <= 0 || n > 65535) {
    bad = true;
    return out;
  }
  out.port = n;
  if (parsed->user) {
    out.user = parsed->user->username;
    out.password = parsed->user->password;
  }
  return out;
}

}  // namespace

core::Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  auto split = netx::SplitHostPort(addr);
  if (!split) return core::Fail(split.error());
  const std::string& port = split->second;
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be a number, so "80x" is refused. Port 0 is allowed and leaves the choice
  // to the system.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return core::Fail(
        core::Error(std::make_shared<netx::AddrError>("invalid port", std::string(addr))));
  }
  return ListenAddr{.host = std::move(split->first), .port = n};
}

ClientKey KeyFor(const core::Settings& s, const KeyInputs& in) {
  ClientKey k;
  k.listen = in.listen_addr;
  k.port = s.torrent.listen_port;
  k.dht = s.torrent.dht && !in.disable_dht;
  k.pex = s.torrent.pex;
  k.upnp = s.torrent.upnp;
  k.encryption = s.torrent.encryption;
  k.ip_mode = s.network.ip_mode;
  std::string url(core::TrimSpace(s.network.proxy.url));
  // All three conditions are needed; the URL is copied into the key only then, so an unused proxy
  // URL does not make two keys differ.
  k.proxied = s.network.proxy.mode == "manual" && !url.empty() && in.has_http;
  if (k.proxied) k.proxy_url = url;
  return k;
}

// Half of the peers, kept between 1 and 25: 1 gives 1, 10 gives 5, 100 gives 25.
int HalfOpenLimit(int64_t max_peers) {
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(25, max_peers / 2)));
}

ClientConfig BuildConfig(bool random_port, const core::Settings& s, const ClientKey& key,
                         std::string_view version, bool disable_utp, bool ipv6_ok) {
  ClientConfig c;
  c.handshake_name = fmt::format("Dovrik {}", version);
  int64_t port = key.port;
  if (port < 0 || port > 65535 || random_port) port = 0;
  bool v4 = true;
  bool v6 = true;
  if (key.ip_mode == "ipv4") {
    v6 = false;
  } else if (key.ip_mode == "ipv6") {
    v4 = false;
  } else {
    // The machine's IPv6 support counts only when no family was chosen; an explicit "ipv6" is
    // taken at its word.
    v6 = ipv6_ok;
  }
  std::string host4 = "0.0.0.0";
  std::string host6 = "::";
  if (!key.listen.empty()) {
    auto fixed = ParseListenAddr(key.listen);
    if (!fixed) {
      // Returns early, so the fields set further down keep their defaults; a caller must look at
      // listen_bad first.
      c.listen_bad = fixed.error();
      return c;
    }
    // The fixed address's port replaces even a random one.
    port = fixed->port;
    const std::string& host = fixed->host;
    if (IsIPv4Literal(host)) {
      v6 = false;
      host4 = host;
    } else if (host.find(':') != std::string::npos) {
      v4 = false;
      host6 = host;
    } else if (!host.empty()) {
      // A host that is not an IP literal serves both families; an empty one keeps the wildcard
      // addresses.
      host4 = host;
      host6 = host;
    }
  }
  std::vector<std::string> ifaces;
  if (v4) ifaces.push_back(HostPortText(host4, port));
  if (v6) ifaces.push_back(HostPortText(host6, port));
  for (const std::string& iface : ifaces) {
    if (!c.listen_interfaces.empty()) c.listen_interfaces += ',';
    c.listen_interfaces += iface;
  }
  c.dht = key.dht;
  c.pex = key.pex;
  c.upnp = key.upnp;
  c.utp = !disable_utp;
  if (key.encryption == "disable") {
    c.encryption = Encryption::kDisable;
  } else if (key.encryption == "require") {
    c.encryption = Encryption::kRequire;
  }
  if (s.torrent.max_peers > 0) {
    // The bound keeps a huge 64-bit setting within the range of int.
    c.max_peers = static_cast<int>(std::min<int64_t>(s.torrent.max_peers, 1 << 30));
    c.half_open = HalfOpenLimit(s.torrent.max_peers);
  }
  // Must come after the switches are copied from the key, because it overrides them.
  if (key.proxied) {
    c.proxy = ParseProxy(key.proxy_url, c.proxy_bad);
    // Everything that would go around the proxy and show the user's address stays off.
    c.dht = false;
    c.utp = false;
    c.lsd = false;
    c.upnp = false;
    c.incoming = false;
    c.udp_trackers = false;
    c.listen_interfaces = "127.0.0.1:0";
  }
  return c;
}

// Zero or less means no limit. For uploads the smaller positive limit wins: 800 and 500 give 500,
// while 0 and 500 also give 500.
Rates RatesOf(const core::Settings& s) {
  Rates r;
  r.down = s.bandwidth.global_limit > 0 ? s.bandwidth.global_limit : 0;
  int64_t global_up = s.bandwidth.global_upload_limit;
  int64_t torrent_up = s.torrent.upload_limit;
  int64_t cap = 0;
  if (global_up <= 0) {
    cap = torrent_up;
  } else if (torrent_up > 0 && torrent_up < global_up) {
    cap = torrent_up;
  } else {
    cap = global_up;
  }
  r.up = cap > 0 ? cap : 0;
  return r;
}

// Scales the earlier cap by limit / rate, so that the measured rate moves towards the limit. With
// limit 1000 the band is 750 to 1500: a held cap of 1000 that gave rate 800 becomes 1250, and one
// that gave 2000 would be 500 but is raised to 750. When the cap was not held, or no rate was
// measured, the current cap is only brought into the band.
int64_t TrimmedDownCap(int64_t limit, int64_t cap_now, int64_t cap_then, double rate, bool held) {
  if (limit <= 0) return 0;
  // The band in whole bytes: a bound in floating point would be truncated to one byte outside it.
  const int64_t lo = limit - limit / 4;
  const int64_t hi = limit + limit / 2;
  if (!held || rate <= 0) return std::clamp(cap_now, lo, hi);
  const double c = static_cast<double>(std::clamp(cap_then, lo, hi));
  const double next = c * static_cast<double>(limit) / rate;
  // The upper bound is applied before the cast, since a tiny rate can make next too large for
  // int64_t.
  return std::clamp(static_cast<int64_t>(std::min(next, static_cast<double>(hi))), lo, hi);
}

// Creating a socket is not enough, as the address may still be unusable, so a real bind and listen
// are tried. The port stays 0, which avoids a clash with a port in use.
bool CanListenIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace dovrik::torrent
