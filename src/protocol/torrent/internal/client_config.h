// How the one BitTorrent client is configured from the settings, kept apart from the library so it
// can be read and tested as plain values: the key whose change makes a running client stale, the
// configuration built from it, and the shared rate caps (which follow the settings without a
// rebuild). Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::torrent {

struct ClientKey {
  std::string listen;  // the fixed listen address (host:port), or empty
  int64_t port = 0;
  bool dht = true;
  bool pex = true;
  bool upnp = false;
  std::string encryption;
  std::string ip_mode;
  bool proxied = false;
  std::string proxy_url;  // trimmed; only while proxied

  bool operator==(const ClientKey&) const = default;
};

struct KeyInputs {
  std::string listen_addr;
  bool disable_dht = false;
  bool has_http = false;  // the environment has a network client factory
};

ClientKey KeyFor(const core::Settings& settings, const KeyInputs& in);

// A fixed listen address: "host:port" or "[v6]:port", the port a decimal number up to 65535 (0:
// chosen by the system). The service refuses any other text when it is made, so the client never
// listens somewhere it was not told to.
struct ListenAddr {
  std::string host;
  int port = 0;
};
[[nodiscard]] core::Result<ListenAddr> ParseListenAddr(std::string_view addr);

enum class Encryption { kPrefer, kRequire, kDisable };

struct ProxyConfig {
  std::string type;  // "socks5", "socks4", "http"
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// What the client is built with. With a proxy every way around it is closed: no DHT, no uTP, no
// local discovery, no port mapping, no incoming connections, no UDP trackers.
struct ClientConfig {
  std::string listen_interfaces;  // the library's "host:port,..." list
  std::string handshake_name;     // "Dovrik " and the version
  int keep_alive_secs = 2;        // a keep-alive after this long without one (keep_alive.h)
  bool dht = true;
  bool pex = true;
  bool upnp = false;  // port mapping: UPnP and NAT-PMP together
  bool utp = true;
  bool lsd = false;
  bool incoming = true;
  bool udp_trackers = true;
  Encryption encryption = Encryption::kPrefer;
  int max_peers = 0;  // 0: the library's defaults
  int half_open = 0;
  ProxyConfig proxy;  // type empty: none
  bool proxy_bad = false;  // the proxy URL could not be used: nothing may leave
  // The fixed listen address did not parse (ParseListenAddr): no client is built from this.
  std::optional<core::Error> listen_bad;
};

// ipv6_ok tells whether IPv6 can be listened on now (it matters only for the "auto" mode).
ClientConfig BuildConfig(bool random_port, const core::Settings& settings, const ClientKey& key,
                         std::string_view version, bool disable_utp, bool ipv6_ok);

// Half-open connections per torrent for maxPeers > 0: min(25, maxPeers / 2), at least 1.
int HalfOpenLimit(int64_t max_peers);

struct Rates {
  int64_t down = 0;  // bytes per second, 0 unlimited
  int64_t up = 0;
};
Rates RatesOf(const core::Settings& settings);

// The library's download cap for a limit of `limit` bytes per second. The library grants its
// quota per whole millisecond of each tick, so a cap lets through less than it is set to: 3 % on a
// quiet machine, over 10 % on a busy one where ticks come late. While the cap held the transfer
// back over the last measured second (`held`: peers waited for the library's quota), the cap in
// force over that second (`cap_then`) and the rate it gave set the cap that meets the limit,
// within a quarter under and a half over it; otherwise (peers that give less) the cap set now
// (`cap_now`) stays, brought into that band. limit 0: no cap.
int64_t TrimmedDownCap(int64_t limit, int64_t cap_now, int64_t cap_then, double rate, bool held);

// Whether a TCP listener can be opened on [::]:0 now.
bool CanListenIPv6();

}  // namespace dovrik::torrent
