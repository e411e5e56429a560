// The HTTP client factory: the one place where the network settings become HTTP clients, host
// slots and raw connections. Every operation reads the settings afresh, reduces the network part
// to a normalized snapshot (NetSettings) and compares its fingerprint with the current
// Generation's; only a change (or Invalidate) builds the next generation (TLS roots, dialer,
// resolver, bypass list, manual proxy) and retires the transports of the old one. HTTP transports
// are cached per generation, route and HTTP/2 choice (32 at most, least recently used evicted), so
// every task shares their connection pools. The daemon makes one and hands it out as Env::http;
// the network monitor and the diagnosis read its generations through Current and RouteFor.
//
// Thread-safety: every method may be called from many threads at once. mu_ guards the generation,
// its counter and the transport cache; cred_mu_ guards the proxy credential cache and covers one
// credential-store call (at most 5 s). The two are never held together. Generations are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/log.h"
#include "core/services.h"
#include "core/settings.h"
#include "netx/bypass.h"
#include "netx/curl_transport.h"
#include "netx/dialer.h"
#include "netx/doh.h"
#include "netx/host_slots.h"
#include "netx/proxy.h"
#include "netx/sysproxy.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace dovrik::netx {

using SettingsFunc = std::function<std::shared_ptr<const core::Settings>()>;

// The network settings as one generation uses them, normalized (see SnapshotSettings).
struct NetSettings {
  std::string proxy_mode;  // none, manual, system
  std::string proxy_url;
  std::string proxy_cred_id;
  std::vector<std::string> proxy_bypass;
  core::Duration connect{};
  core::Duration read{};  // 0: no limit on the wait for response headers
  core::Duration tls_handshake{};
  std::string ip_mode;   // auto, ipv4, ipv6
  std::string dns_mode;  // system, custom, doh
  std::vector<std::string> dns_servers;
  std::string doh_url;
  std::string ca_file;
  bool http2 = true;
  int64_t host_cap = 0;  // 0: no cap; not part of the fingerprint
  double host_rps = 0;   // 0: no rate; not part of the fingerprint
};

// The snapshot of settings: modes trimmed and lower-cased (unknown ones become system/auto),
// texts trimmed, time-outs below 1 s replaced (connect and TLS by 15 s, read by none), negative cap
// and rate as 0.
NetSettings SnapshotSettings(const core::Settings& settings);

// FNV-1a-64 over the snapshot's texts (each followed by a zero byte), with cred_key, and the CA
// file's size and modification time (or "missing") when a CA file is named.
uint64_t Fingerprint(const NetSettings& ns, std::string_view cred_key);

// The client TLS settings of a generation: TLS 1.2 at least, verification always on, the system
// roots plus the custom CA's certificates, a client session cache of 512.
struct TLSConfig {
  LazyTLSContext ctx;        // for the dialer's https proxies and the caller's own TLS
  std::string extra_ca_pem;  // the custom CA's certificates as PEM, for the HTTP transport
  // The system roots and the custom CA for every HTTP transport of the generation, parsed once.
  std::shared_ptr<curlx::TrustStore> trust;
};

// The TLS settings for ca_file ("" for the system roots only, whose context is made on its first
// use). Errors are tls task errors with
// operation "connect": "cannot read network.customCaFile: <cause>", "network.customCaFile is too
// large" (past 4 MiB), "network.customCaFile contains no PEM certificate".
[[nodiscard]] core::Result<TLSConfig> BuildTLSConfig(const std::string& ca_file);

// One immutable build of the network settings.
struct Generation {
  uint64_t id = 0;  // 1, 2, 3, ... in the order built
  uint64_t fp = 0;
  NetSettings ns;
  TLSConfig tls;
  Dialer dial;
  std::shared_ptr<DoHResolver> doh;  // the dialer's DNS-over-HTTPS resolver, or null
  core::Error err;                   // returned by every client and dial made from it
  std::shared_ptr<const BypassList> bypass;
  std::optional<ProxySpec> manual;  // mode manual with a usable proxy
  core::Error manual_err;           // fails only the routes that use the manual proxy
};

// One cached answer of the credential store for a proxy credential.
struct CredEntry {
  std::string user, pass;
  std::string typ;  // proxy or basic
  std::string pattern;
  core::Error err;
  core::Time at{};

  // "" for no entry; "err" for a failed lookup; else 16 hex digits of SHA-256 over the fields.
  std::string Key() const;
  // Whether the credential may authenticate to proxy_host.
  bool ForProxy(std::string_view proxy_host) const;
};

// The redirect policy of a client: with no_redirect the redirect itself is the answer; past limit
// redirects (0 or less: 10) the chain fails with an http task error "stopped after N redirects";
// a hop to another host, or from https to http, loses its secret headers.
core::RedirectPolicy MakeRedirectPolicy(bool no_redirect, int max_redirects);
// Removes the cookie and authorization headers, every header whose name is a secret, and a Referer
// that the first request did not carry itself.
void StripSensitive(core::HTTPRequest& next, const core::HTTPRequest& first);

struct FactoryOptions {
  SettingsFunc settings;                               // empty: DefaultSettings captured once
  std::shared_ptr<core::CredentialStore> credentials;  // may be null
  core::Logger logger;                                 // default: drops everything
  std::string version;                                 // the build version, for the user agent
  SystemProxyLoader load_system_proxy;                 // empty: LoadSystemProxy
  const core::Clock* clock = nullptr;  // times the credential cache; null: the system clock
};

class Factory final : public core::HTTPClientFactory, public core::ProxyDialer {
 public:
  // Use NewFactory.
  explicit Factory(FactoryOptions options);
  ~Factory() override;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // Takes a slot of host under the current per-host cap and request rate (see HostTable).
  [[nodiscard]] core::Result<core::ReleaseFunc> Acquire(const core::Context& ctx,
                                                        std::string_view host) override;
  // A spare slot of host under the same cap and rate (see HostTable::AcquireSpare).
  [[nodiscard]] core::Result<std::optional<core::ReleaseFunc>> AcquireSpare(
      const core::Context& ctx, std::string_view host, std::function<void()> yield) override;
  // A new client over the cached transport of the options' route (or their custom transport,
  // without reading the settings). Fails with the generation's or the route's error.
  [[nodiscard]] core::Result<std::shared_ptr<core::HTTPClient>> Client(
      const core::ClientOptions& options) override;
  // DialContextProxy with the settings' route.
  [[nodiscard]] core::Result<std::unique_ptr<core::Conn>> DialContext(
      const core::Context& ctx, std::string_view network, std::string_view address) override;
  // A connection to address ("host:port") through the route of proxy: udp never goes through a
  // proxy; SOCKS proxies tunnel, HTTP(S) proxies give a CONNECT tunnel.
  [[nodiscard]] core::Result<std::unique_ptr<core::Conn>> DialContextProxy(
      const core::Context& ctx, std::string_view proxy, std::string_view network,
      std::string_view address) override;

  // Forgets the system proxy settings, the proxy credentials and the generation (its idle
  // connections closed), and re-grants host-slot waiters. The factory stays usable.
  void Invalidate();
  // Invalidate.
  void Close();
  // Closes the idle connections of every cached transport and of the DNS-over-HTTPS resolver.
  void CloseIdleConnections();
  // "Dovrik" or "Dovrik/<version>".
  const std::string& UserAgent() const { return ua_; }
  // The cap in force for host (0: unlimited).
  int64_t HostCap(std::string_view host);
  void SetHostCap(std::string_view host, int64_t cap);
  netx::HostUsage HostUsage(std::string_view host);

  // The current generation (built when the settings changed) and its error.
  std::pair<std::shared_ptr<const Generation>, core::Error> Current();
  // The route of a per-call proxy option ("", none, direct, manual, system or a proxy URL).
  [[nodiscard]] core::Result<Route> RouteFor(const Generation& gen, std::string_view option);
  // How many transports the cache holds (for tests and diagnosis).
  size_t CachedTransports();

 private:
  struct TransportKey {
    uint64_t gen;
    std::string route;
    bool h2;
    auto operator<=>(const TransportKey&) const = default;
  };
  struct CachedTransport {
    std::shared_ptr<core::HTTPTransport> transport;
    uint64_t used = 0;  // the hand-out tick; the smallest is the least recently used
  };

  std::shared_ptr<const core::Settings> Settings();
  int64_t GlobalCap();
  CredEntry ProxyCredential(const std::string& id);
  std::shared_ptr<const Generation> BuildGeneration(uint64_t id, uint64_t fp, NetSettings ns,
                                                    const std::optional<CredEntry>& cred);
  void RetireLocked();
  [[nodiscard]] core::Result<std::shared_ptr<core::HTTPTransport>> Transport(
      std::string_view option, bool h2);
  std::shared_ptr<core::HTTPTransport> BuildTransport(const std::shared_ptr<const Generation>& gen,
                                                      const Route& route, bool h2);

  // Set at construction.
  SettingsFunc settings_;
  std::shared_ptr<core::CredentialStore> creds_;
  core::Logger log_;
  std::string ua_;
  const core::Clock* clock_;
  SysProxyCache sys_;
  HostTable hosts_;

  std::mutex cred_mu_;  // guards cred_cache_; held across one store lookup; never with mu_
  std::map<std::string, CredEntry> cred_cache_;

  std::mutex mu_;  // guards the members below
  std::shared_ptr<const Generation> gen_;
  uint64_t seq_ = 0;
  uint64_t tick_ = 0;
  std::map<TransportKey, CachedTransport> transports_;
};

// A factory over options. Never fails.
std::shared_ptr<Factory> NewFactory(FactoryOptions options);

}  // namespace dovrik::netx
