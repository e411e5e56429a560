/*
 * Turns the current settings into HTTP transports, raw connections and per-host slots. A request
 * for a client or a dial first goes through Current, which reuses or builds a generation, then
 * through RouteFor, which picks the proxy route, and ends in a cached transport or one of the
 * dialer's methods. Host slots skip generations and read their cap and rate straight from the
 * settings on each call. Callers hold generations and transports by shared pointer, so retiring
 * one here doesn't pull it from under work in progress. Credential lookup comes before mu_ is
 * taken, which keeps the two mutexes from nesting.
 */
#include "netx/factory.h"

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "netx/curl_transport.h"
#include "netx/customdns.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxTransports = 32;
// An entry looked up at 0 s still answers at 59 s; at exactly 60 s the strict comparison fails and
// the store is asked again. Failed lookups are kept just as long.
constexpr auto kCredTTL = 60s;
// Deadline handed to the store for one lookup. cred_mu_ is held meanwhile, so other callers that
// need a proxy credential wait as well.
constexpr auto kCredLookupLimit = 5s;

std::shared_ptr<core::TaskError> ProxyErr(std::string message, core::Error cause = {}) {
  auto te =
      core::NewError(core::ErrorKind::kProxy, "connect", std::move(message), std::move(cause));
  // Set after construction, so it holds whatever NewError chose for this kind.
  te->retryable = false;
  return te;
}

std::vector<core::Attr> ToAttrs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<core::Attr> out;
  for (const auto& [k, v] : pairs) out.emplace_back(k, v);
  return out;
}

}  // namespace

Factory::Factory(FactoryOptions options)
    : settings_(std::move(options.settings)),
      creds_(std::move(options.credentials)),
      log_(std::move(options.logger)),
      clock_(options.clock ? options.clock : &core::SystemClock()),
      sys_(std::move(options.load_system_proxy),
           [log = log_](int level, std::string_view msg,
                        const std::vector<std::pair<std::string, std::string>>& attrs) {
             // The level arrives as a plain int and is cast unchecked, so the numbers used by the
             // system proxy code must match core::Level. The logger is captured by copy, so this
             // callback doesn't depend on the factory's own member.
             log.Log(static_cast<core::Level>(level), msg, ToAttrs(attrs));
           }),
      hosts_([this] { return GlobalCap(); }) {
  // A blank version leaves the bare product name: "  " gives "Dovrik", while " 1.4 " gives
  // "Dovrik/1.4".
  std::string_view v = core::TrimSpace(options.version);
  ua_ = v.empty() ? "Dovrik" : "Dovrik/" + std::string(v);
  if (!settings_) {
    auto fixed = std::make_shared<const core::Settings>(core::DefaultSettings(""));
    settings_ = [fixed] { return fixed; };
  }
}

Factory::~Factory() { Close(); }

std::shared_ptr<Factory> NewFactory(FactoryOptions options) {
  return std::make_shared<Factory>(std::move(options));
}

// Never returns null, which is why callers dereference the result directly. A source that yields
// null gets one shared set of defaults, created on first need.
std::shared_ptr<const core::Settings> Factory::Settings() {
  auto s = settings_();
  if (!s) {
    static const auto defaults = std::make_shared<const core::Settings>(core::DefaultSettings(""));
    return defaults;
  }
  return s;
}

// A negative setting counts as 0, meaning no cap: -4 gives 0, 6 gives 6.
int64_t Factory::GlobalCap() {
  return std::max<int64_t>(Settings()->downloads.max_connections_per_host, 0);
}

// Returns a copy of the cached or freshly fetched entry. Failure is reported inside the entry's
// err rather than by the return type, so callers must check err before using user and pass.
CredEntry Factory::ProxyCredential(const std::string& id) {
  std::lock_guard lock(cred_mu_);
  // Read after the lock is taken, so a caller that waited for another thread's lookup judges the
  // entry's age by the present time and normally finds it fresh.
  core::Time now = clock_->Now();
  if (auto it = cred_cache_.find(id); it != cred_cache_.end() && now - it->second.at < kCredTTL) {
    return it->second;
  }
  CredEntry e;
  e.at = now;
  if (!creds_) {
    e.err = ProxyErr("proxy credential store unavailable");
  } else {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kCredLookupLimit);
    auto got = creds_->Get(ctx, id);
    cancel();
    if (!got) {
      e.err = ProxyErr(fmt::format("proxy credential {} not found", id), got.error());
    } else if (got->type == core::CredentialType::kProxy ||
               got->type == core::CredentialType::kBasic) {
      e.user = got->username;
      e.pass = got->secret;
      e.typ = got->type == core::CredentialType::kProxy ? "proxy" : "basic";
      e.pattern = got->host_pattern;
    } else {
      e.err = ProxyErr(fmt::format("credential {} is not a proxy credential", id));
    }
  }
  // Errors are stored too, so a missing credential doesn't cost a store call on every request.
  cred_cache_[id] = e;
  return e;
}

// Returns the generation even when it has an error, so callers must check the second value. A
// failed generation stays current while its fingerprint matches, and is therefore logged once per
// build rather than once per call.
std::pair<std::shared_ptr<const Generation>, core::Error> Factory::Current() {
  NetSettings ns = SnapshotSettings(*Settings());
  std::optional<CredEntry> cred;
  if (ns.proxy_mode == "manual" && !ns.proxy_cred_id.empty())
    cred = ProxyCredential(ns.proxy_cred_id);
  // The credential's key is part of the fingerprint, so a new password under the same id also
  // produces a new generation, once the cached entry has expired or been invalidated.
  uint64_t fp = Fingerprint(ns, cred ? cred->Key() : "");

  std::shared_ptr<const Generation> built;
  {
    std::lock_guard lock(mu_);
    if (gen_ && gen_->fp == fp) return {gen_, gen_->err};
    // Must run before gen_ is replaced, because it reads the old generation to close its
    // DNS-over-HTTPS connections.
    RetireLocked();
    // Built under mu_, so threads that notice the same change together get one generation between
    // them. seq_ isn't reset by Invalidate: after generation 2 is dropped, the next is 3, so ids
    // in transport keys don't repeat.
    gen_ = BuildGeneration(++seq_, fp, std::move(ns), cred);
    built = gen_;
  }
  // Logging happens after mu_ is released, using the local pointer because gen_ may already have
  // moved on.
  if (built->err) {
    log_.Warn("network configuration error", {{"err", built->err}});
  } else {
    log_.Debug("network configuration loaded", {{"generation", built->id},
                                                {"proxyMode", built->ns.proxy_mode},
                                                {"ipMode", built->ns.ip_mode},
                                                {"dnsMode", built->ns.dns_mode},
                                                {"http2", built->ns.http2},
                                                {"customCA", !built->ns.ca_file.empty()}});
  }
  return {built, built->err};
}

// Problems are recorded in the result instead of stopping the build. err fails the whole
// generation, while manual_err is kept apart so that direct, system and per-call proxy routes
// still work. Current calls this with mu_ held, so nothing here may take that mutex.
std::shared_ptr<const Generation> Factory::BuildGeneration(uint64_t id, uint64_t fp, NetSettings ns,
                                                           const std::optional<CredEntry>& cred) {
  auto g = std::make_shared<Generation>();
  g->id = id;
  g->fp = fp;
  g->ns = std::move(ns);
  const NetSettings& n = g->ns;
  // Keeps the first error: if both the CA file and the DNS setup fail, the CA error is the one
  // reported.
  auto set_err = [&](core::Error err) {
    if (!g->err) g->err = std::move(err);
  };

  g->bypass = std::make_shared<const BypassList>(ParseBypass(n.proxy_bypass));
  if (auto tls = BuildTLSConfig(n.ca_file)) {
    g->tls = std::move(*tls);
  } else {
    set_err(tls.error());
    // Falls back to the system roots so the dialer and resolver set up below still get a TLS
    // configuration; the error recorded above still makes clients and dials fail.
    g->tls = BuildTLSConfig("").value_or(TLSConfig{});
  }

  g->dial.connect = n.connect;
  g->dial.tls_timeout = n.tls_handshake;
  g->dial.ip_mode = n.ip_mode;
  g->dial.tls = g->tls.ctx;
  g->dial.user_agent = ua_;

  if (n.dns_mode == "doh") {
    if (n.doh_url.empty()) {
      set_err(core::NewError(core::ErrorKind::kInvalidInput, "dns",
                             "network.dns.dohUrl is empty while dns mode is doh"));
    } else {
      DoHOptions opts;
      opts.endpoint = n.doh_url;
      // An error at this point can only come from the CA file. Leaving the file out then avoids
      // handing the resolver one that has already failed to load.
      if (!g->err) opts.ca_file = n.ca_file;
      opts.timeout = n.connect;
      opts.user_agent = ua_;
      if (auto doh = DoHResolver::New(std::move(opts))) {
        // The same resolver is held twice: the dialer uses its copy for lookups, and this one lets
        // the factory close idle connections.
        g->doh = *doh;
        g->dial.doh = *doh;
      } else {
        set_err(doh.error());
      }
    }
  } else if (n.dns_mode == "custom") {
    if (auto res = NewCustomResolver(n.dns_servers)) {
      g->dial.resolver = *res;
    } else {
      set_err(res.error());
    }
    if (auto servers = NormalizeDNSServers(n.dns_servers)) {
      std::string joined;
      for (const auto& s : *servers) joined += (joined.empty() ? "" : ",") + s;
      // Servers a and b become "a,b". If normalizing fails, the text stays empty and no further
      // error is recorded.
      g->dial.dns_servers = joined;
    }
  }

  if (n.proxy_mode == "manual") {
    if (n.proxy_url.empty()) {
      g->manual_err = core::NewError(core::ErrorKind::kInvalidInput, "connect",
                                     "network.proxy.url is empty while proxy mode is manual");
    } else if (auto proxy = ParseProxyURL(n.proxy_url); !proxy) {
      g->manual_err = proxy.error();
    } else {
      g->manual = *proxy;
      // Without a configured credential id, the proxy keeps whatever login its URL carried; a
      // usable credential replaces it.
      if (cred) {
        std::string host = proxy->Host();
        if (cred->err) {
          // manual is already set by now, so a reader must test manual_err first, as RouteFor
          // does, or it would use the proxy without the intended login.
          g->manual_err = cred->err;
        } else if (cred->ForProxy(host)) {
          g->manual->user = cred->user;
          g->manual->pass = cred->pass;
          // Either part is enough: a user name with an empty password still turns authentication
          // on, and only two empty parts leave it off.
          g->manual->auth = !cred->user.empty() || !cred->pass.empty();
        } else {
          g->manual_err = ProxyErr(fmt::format(
              "the proxy credential {} is not for the proxy host {} (a proxy credential, or a "
              "host pattern matching the proxy)",
              n.proxy_cred_id, host));
        }
      }
    }
  }
  return g;
}

// The caller must hold mu_. Only idle connections are closed; clients that still hold a dropped
// transport can finish with it.
void Factory::RetireLocked() {
  for (auto& [key, cached] : transports_) cached.transport->CloseIdleConnections();
  transports_.clear();
  if (gen_ && gen_->doh) gen_->doh->CloseIdleConnections();
}

core::Result<Route> Factory::RouteFor(const Generation& gen, std::string_view option) {
  std::string_view trimmed = core::TrimSpace(option);
  std::string opt = core::AsciiLower(trimmed);
  // An empty option means the mode from this generation's snapshot, not a fresh read, so the route
  // agrees with the rest of the generation.
  if (opt.empty()) opt = gen.ns.proxy_mode;
  if (opt == "none" || opt == "direct") return Route::Direct();
  if (opt == "manual") {
    if (gen.manual_err) return core::Fail(gen.manual_err);
    return Route::Fixed(gen.manual, gen.bypass);
  }
  if (opt == "system")
    return NewSystemRoute(EnvProxyConfig::FromEnvironment(), gen.bypass, sys_.Get());
  // Parses the trimmed text rather than the lower-cased copy, since a user name or password in the
  // URL is case-sensitive. " Direct " matched a keyword above; anything that isn't a keyword lands
  // here.
  auto proxy = ParseProxyURL(trimmed);
  if (!proxy) return core::Fail(proxy.error());
  proxy->from_option = true;
  return Route::Fixed(*proxy, gen.bypass);
}

std::shared_ptr<core::HTTPTransport> Factory::BuildTransport(
    const std::shared_ptr<const Generation>& gen, const Route& route, bool h2) {
  TransportConfig cfg;
  if (route.kind != RouteKind::kDirect) {
    // Captures the route by value because the transport outlives the caller's reference.
    cfg.proxy_for = [route](const core::URL& url) { return route.ForRequest(url); };
  }
  if (gen->dial.doh || gen->dial.resolver) {
    // Holding gen keeps its dialer and resolver alive for as long as the transport, even after the
    // generation is retired. With system DNS the hook stays unset.
    cfg.resolve = [gen](const core::Context& ctx, std::string_view host) {
      return gen->dial.LookupIP(ctx, "ip", host);
    };
  }
  cfg.extra_ca_pem = gen->tls.extra_ca_pem;
  cfg.trust = gen->tls.trust;
  cfg.connect_timeout = gen->ns.connect;
  cfg.tls_handshake_timeout = gen->ns.tls_handshake;
  // The read time-out limits the wait for response headers; it isn't a limit on the whole
  // transfer.
  cfg.response_header_timeout = gen->ns.read;
  cfg.ip_mode = gen->ns.ip_mode;
  cfg.http2 = h2;
  cfg.user_agent = ua_;
  return NewCurlTransport(std::move(cfg));
}

core::Result<std::shared_ptr<core::HTTPTransport>> Factory::Transport(std::string_view option,
                                                                      bool h2) {
  auto [gen, err] = Current();
  if (err) return core::Fail(err);
  auto route = RouteFor(*gen, option);
  if (!route) return core::Fail(route.error());
  // The settings can veto HTTP/2 but not force it on a caller that declined. The combined result
  // goes into the key, so both kinds of refusal share one transport.
  bool allowed = h2 && gen->ns.http2;
  std::shared_ptr<core::HTTPTransport> built;
  {
    std::lock_guard lock(mu_);
    // mu_ was free since Current returned, so another thread may have replaced the generation. The
    // caller then gets a private, uncached transport, and the cache holds entries of the current
    // generation only.
    if (gen_ != gen) return BuildTransport(gen, *route, allowed);
    TransportKey key{gen->id, route->key, allowed};
    if (auto it = transports_.find(key); it != transports_.end()) {
      it->second.used = ++tick_;
      return it->second.transport;
    }
    built = BuildTransport(gen, *route, allowed);
    // Makes room before inserting, so the map never exceeds the limit. With ticks 5, 9 and 7, the
    // entry with 5 goes.
    if (transports_.size() >= kMaxTransports) {
      auto oldest = transports_.begin();
      for (auto it = transports_.begin(); it != transports_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      oldest->second.transport->CloseIdleConnections();
      transports_.erase(oldest);
    }
    transports_[key] = CachedTransport{built, ++tick_};
  }
  log_.Debug("http transport built",
             {{"generation", gen->id}, {"route", route->Describe()}, {"http2", allowed}});
  return built;
}

size_t Factory::CachedTransports() {
  std::lock_guard lock(mu_);
  return transports_.size();
}

core::Result<std::shared_ptr<core::HTTPClient>> Factory::Client(
    const core::ClientOptions& options) {
  // A custom transport skips Current altogether, so a broken network configuration doesn't fail
  // such a client. Time-out and redirect policy belong to the client, which lets clients that
  // differ in them share one transport.
  std::shared_ptr<core::HTTPTransport> transport = options.custom_transport;
  if (!transport) {
    auto t = Transport(options.proxy, !options.disable_http2);
    if (!t) return core::Fail(t.error());
    transport = std::move(*t);
  }
  return std::make_shared<core::HTTPClient>(
      std::move(transport), options.timeout,
      MakeRedirectPolicy(options.no_redirect, options.max_redirects));
}

core::Result<core::ReleaseFunc> Factory::Acquire(const core::Context& ctx, std::string_view host) {
  // Settings are read on each call, so a changed cap or rate applies from the next acquire without
  // a new generation. Negative values count as 0.
  auto s = Settings();
  return hosts_.Acquire(ctx, host, std::max<int64_t>(s->downloads.max_connections_per_host, 0),
                        std::max(s->network.per_host_requests_per_sec, 0.0));
}

core::Result<std::optional<core::ReleaseFunc>> Factory::AcquireSpare(const core::Context& ctx,
                                                                     std::string_view host,
                                                                     std::function<void()> yield) {
  auto s = Settings();
  return hosts_.AcquireSpare(ctx, host,
                             std::max<int64_t>(s->downloads.max_connections_per_host, 0),
                             std::max(s->network.per_host_requests_per_sec, 0.0), std::move(yield));
}

core::Result<std::unique_ptr<core::Conn>> Factory::DialContext(const core::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address) {
  return DialContextProxy(ctx, "", network, address);
}

core::Result<std::unique_ptr<core::Conn>> Factory::DialContextProxy(const core::Context& ctx,
                                                                    std::string_view proxy,
                                                                    std::string_view network,
                                                                    std::string_view address) {
  // The generation's error is checked before the network type, so a broken configuration stops udp
  // dials too.
  auto [gen, err] = Current();
  if (err) return core::Fail(err);
  // Decided before the route is worked out, so an invalid proxy option has no effect on udp.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return gen->dial.DialDirect(ctx, network, address);
  }
  auto route = RouteFor(*gen, proxy);
  if (!route) return core::Fail(route.error());
  auto hp = SplitHostPort(address);
  if (!hp) return core::Fail(NetErr("dial " + std::string(network), "", hp.error()));
  auto via = route->ForDial(hp->first);
  // No proxy for this host, as with a direct route, so the connection is made directly.
  if (!via) return gen->dial.DialDirect(ctx, network, address);
  if (via->IsSOCKS()) return gen->dial.DialSOCKS(ctx, *via, network, address);
  return gen->dial.DialConnect(ctx, *via, address);
}

void Factory::Invalidate() {
  // Cached inputs are cleared before the generation. In the opposite order, another thread could
  // rebuild in between from the old credential. The mutexes are taken one after the other, never
  // nested.
  sys_.Invalidate();
  {
    std::lock_guard lock(cred_mu_);
    cred_cache_ = {};
  }
  {
    std::lock_guard lock(mu_);
    RetireLocked();
    gen_.reset();
  }
  // Runs after mu_ is released and passes the cap as it stands now.
  hosts_.PumpAll(GlobalCap());
}

void Factory::Close() { Invalidate(); }

// Unlike RetireLocked, keeps the transports cached, so later clients reuse them and open new
// connections as needed.
void Factory::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  for (auto& [key, cached] : transports_) cached.transport->CloseIdleConnections();
  if (gen_ && gen_->doh) gen_->doh->CloseIdleConnections();
}

// The lower of the two positive caps wins, and 0 on either side means that side sets no limit.
// Global 8 with dynamic 3 gives 3, 8 with 12 gives 8, 0 with 5 gives 5, and 0 with 0 gives 0.
int64_t Factory::HostCap(std::string_view host) {
  int64_t g = GlobalCap();
  int64_t d = hosts_.DynCap(host);
  if (g > 0) return d > 0 && d < g ? d : g;
  return std::max<int64_t>(d, 0);
}

void Factory::SetHostCap(std::string_view host, int64_t cap) {
  hosts_.SetCap(host, cap, GlobalCap());
}

netx::HostUsage Factory::HostUsage(std::string_view host) {
  // One snapshot supplies both the cap and the rate, so the two come from the same settings.
  auto s = Settings();
  return hosts_.Usage(host, std::max<int64_t>(s->downloads.max_connections_per_host, 0),
                      std::max(s->network.per_host_requests_per_sec, 0.0));
}

}  // namespace dovrik::netx
