/*
 * Decides which proxy, if any, carries a request or a raw connection. Proxy text from a URL, the
 * environment or a desktop setting ends up in SpecFromURL, which fills in scheme, port and
 * credentials. A Route is built once with its parsed proxies and a key, and ForRequest and ForDial
 * then read it without changing it. Both try the settings' bypass list first, then the fixed
 * proxy, then the environment, and last the desktop's entries. ForRequest passes on an unusable
 * environment value as an error, while ForDial has no error result and falls back to direct.
 */
#include "netx/proxy.h"

#include <openssl/sha.h>

#include <cstdlib>

#include "core/chars.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"

namespace dovrik::netx {
namespace {

core::Error ConnectInvalidError(std::string message) {
  return core::Error(core::NewError(core::ErrorKind::kInvalidInput, "connect", std::move(message)));
}

// A variable that is set but empty counts as unset, so an empty lower-case name still lets the
// upper-case one take effect.
std::string Getenv2(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v && *v) return v;
  v = std::getenv(upper);
  return v && *v ? v : "";
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// One NO_PROXY entry matched against a request host and port (Go's conventions).
bool NoProxyMatch(std::string_view no_proxy, const std::string& host, const std::string& port) {
  // Empty when host is a name. Entries that are addresses or networks then cannot match, and for
  // an address host the name entries are skipped.
  auto ip = ParseIPLiteral(host);
  size_t start = 0;
  // Runs one step past the end so that the last entry, which no comma follows, is handled too.
  for (size_t i = 0; i <= no_proxy.size(); ++i) {
    if (i != no_proxy.size() && no_proxy[i] != ',') continue;
    std::string entry = core::AsciiLower(core::TrimSpace(no_proxy.substr(start, i - start)));
    start = i + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(entry); net && ip && net->Contains(*ip)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (auto hp = SplitHostPort(entry)) {
      ehost = hp->first;
      eport = hp->second;
    }
    // Compared as parsed addresses, not as text. "[::2]:443" splits into ::2 and 443, so it
    // matches that address on port 443 but not on port 80.
    if (auto eip = ParseIPLiteral(ehost)) {
      if (ip && *eip == *ip && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ip) continue;
    // "*.a.example" becomes ".a.example", which covers subdomains only, because match_host stays
    // false.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool match_host = false;
    // Needed before front(), which is undefined on an empty string.
    if (ehost.empty()) continue;
    // A bare name covers itself and its subdomains. "skip.example" turns into ".skip.example", so
    // "x.skip.example" matches by suffix and "skip.example" by the comparison without the dot,
    // while "noskip.example" matches neither.
    if (ehost.front() != '.') {
      match_host = true;
      ehost = "." + ehost;
    }
    if ((host.ends_with(ehost) || (match_host && host == ehost.substr(1))) &&
        (eport.empty() || eport == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ShortDigest(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps the boundaries between parts in the digest: without it {"ab", "c"} and
    // {"a", "bc"} would hash alike.
    if (i > 0) joined.push_back('\0');
    joined.append(parts[i]);
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), md);
  // Only the first 8 of the 32 digest bytes are kept, which gives 16 hex digits.
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(md), 8));
}

std::string ProxySpec::Key() const {
  std::string k = scheme + "://" + addr;
  // Two logins at the same proxy get different keys, and the password itself does not appear in
  // the key.
  if (auth) k += "#" + ShortDigest({user, pass});
  return k;
}

std::string ProxySpec::Host() const {
  if (auto hp = SplitHostPort(addr)) return hp->first;
  return addr;
}

std::string ProxySpec::URL() const {
  std::string out = scheme + "://";
  if (auth) out += core::Userinfo::UserPassword(user, pass).String() + "@";
  return out + addr;
}

std::string ProxyKey(const std::optional<ProxySpec>& proxy_spec) {
  return proxy_spec ? proxy_spec->Key() : "direct";
}

core::Result<ProxySpec> SpecFromURL(const core::URL& url) {
  std::string scheme = core::AsciiLower(url.scheme);
  std::string port;
  if (scheme == "http") {
    port = "80";
  } else if (scheme == "https") {
    port = "443";
  } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    // Plain "socks" is taken as socks5h, where the proxy resolves names. An explicit socks5 stays
    // as it is.
    if (scheme == "socks") scheme = "socks5h";
    port = "1080";
  } else {
    return core::Fail(ConnectInvalidError("unsupported proxy scheme " + scheme +
                                          " (use http, https, socks5 or socks5h)"));
  }
  std::string host = url.Hostname();
  if (host.empty()) return core::Fail(ConnectInvalidError("proxy URL has no host"));
  // An explicit port replaces the default chosen from the scheme above.
  if (!url.Port().empty()) port = url.Port();
  ProxySpec proxy_spec;
  proxy_spec.scheme = scheme;
  proxy_spec.addr = JoinHostPort(host, port);
  if (url.user) {
    proxy_spec.user = url.user->username;
    proxy_spec.pass = url.user->password;
  }
  // A user name or a password alone is enough. A URL whose user part is empty on both sides counts
  // as unauthenticated.
  proxy_spec.auth = !proxy_spec.user.empty() || !proxy_spec.pass.empty();
  return proxy_spec;
}

core::Result<ProxySpec> ParseProxyURL(std::string_view text) {
  std::string s(core::TrimSpace(text));
  if (s.empty()) return core::Fail(ConnectInvalidError("empty proxy URL"));
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto url = core::ParseURL(s);
  if (!url) return core::Fail(ConnectInvalidError("invalid proxy URL"));
  return SpecFromURL(*url);
}

// Rebuilds the entry as scheme plus host and port and hands it to ParseProxyURL, so a URL's
// credentials and path are dropped. Each SOCKS spelling, socks4 and socks5 included, becomes
// socks5h. An https scheme is honoured only if the default is http; otherwise the default stands.
std::optional<ProxySpec> HostPortSpec(std::string_view default_scheme, std::string_view entry) {
  entry = core::TrimSpace(entry);
  if (entry.empty()) return std::nullopt;
  std::string scheme(default_scheme);
  std::string host(entry);
  if (entry.find("://") != std::string_view::npos) {
    auto url = core::ParseURL(entry);
    if (!url) return std::nullopt;
    std::string s = core::AsciiLower(url->scheme);
    if (s == "socks" || s == "socks4" || s == "socks5" || s == "socks5h") {
      scheme = "socks5h";
    } else if (s == "https" && default_scheme == "http") {
      scheme = "https";
    }
    host = url->host;
  }
  auto proxy_spec = ParseProxyURL(scheme + "://" + host);
  if (!proxy_spec) return std::nullopt;
  return *proxy_spec;
}

bool IsLoopbackHost(std::string_view raw) {
  std::string host = core::NormalizeHost(raw);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ParseIPLiteral(host);
  return ip && ip->IsLoopback();
}

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  return {Getenv2("http_proxy", "HTTP_PROXY"), Getenv2("https_proxy", "HTTPS_PROXY"),
          Getenv2("no_proxy", "NO_PROXY")};
}

core::Result<std::optional<core::URL>> EnvProxyConfig::ProxyFor(const core::URL& req) const {
  std::string scheme = core::AsciiLower(req.scheme);
  // WebSocket URLs follow the variable of the HTTP scheme they run over. Mapping them here also
  // gives wss the default port 443 and ws 80.
  if (scheme == "wss") scheme = "https";
  if (scheme == "ws") scheme = "http";
  const std::string* value = nullptr;
  if (scheme == "https") value = &https_proxy;
  if (scheme == "http") value = &http_proxy;
  if (!value || value->empty()) return std::nullopt;
  std::string host = core::NormalizeHost(req.Hostname());
  // Loopback hosts and NO_PROXY matches return before the variable's value is parsed, so a
  // malformed value fails only the requests that would have used it.
  if (IsLoopbackHost(host)) return std::nullopt;
  std::string port = req.Port().empty() ? DefaultPort(scheme) : req.Port();
  if (NoProxyMatch(no_proxy, host, port)) return std::nullopt;
  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = core::ParseURL(text);
  if (!url || url->host.empty()) {
    return core::Fail(core::Errorf("invalid proxy address {}", core::Quote(*value)));
  }
  return std::optional<core::URL>(*url);
}

Route Route::Direct() {
  Route r;
  r.key = "direct";
  return r;
}

Route Route::Fixed(std::optional<ProxySpec> proxy, std::shared_ptr<const BypassList> bypass) {
  Route r;
  r.kind = RouteKind::kFixed;
  // Built before the move below, which would leave proxy without its value.
  r.key = "fixed:" + ProxyKey(proxy);
  r.fixed = std::move(proxy);
  r.bypass = std::move(bypass);
  return r;
}

Route NewSystemRoute(const EnvProxyConfig& env, std::shared_ptr<const BypassList> bypass,
                     const SystemProxyConfig& sys) {
  Route r;
  r.kind = RouteKind::kSystem;
  r.bypass = std::move(bypass);
  // The environment wins as a whole or not at all: with either proxy variable set, the desktop's
  // settings are not read, and NO_PROXY alone does not count.
  if (env.Active()) {
    r.env = env;
    for (const std::string* v : {&env.https_proxy, &env.http_proxy}) {
      if (v->empty()) continue;
      auto proxy_spec = ParseProxyURL(*v);
      // A value that cannot be read is only left out of the lists here; ForRequest still reports
      // it when a request needs it.
      if (!proxy_spec) continue;
      if (proxy_spec->IsSOCKS() && !r.env_socks) r.env_socks = *proxy_spec;
      r.env_specs.push_back(*proxy_spec);
    }
    r.key = "system-env:" + ShortDigest({env.http_proxy, env.https_proxy, env.no_proxy});
    return r;
  }
  r.sys_http = HostPortSpec("http", sys.http);
  // The default is http here as well, since the slot names the traffic it serves, not the protocol
  // spoken to the proxy.
  r.sys_https = HostPortSpec("http", sys.https);
  r.sys_socks = HostPortSpec("socks5h", sys.socks);
  r.sys_by = ParseBypass(sys.bypass);
  r.sys_local = sys.bypass_local;
  std::string joined;
  for (size_t i = 0; i < sys.bypass.size(); ++i) {
    if (i > 0) joined += ";";
    joined += sys.bypass[i];
  }
  r.key = "system-os:" + ProxyKey(r.sys_http) + "|" + ProxyKey(r.sys_https) + "|" +
          ProxyKey(r.sys_socks) + "|" + joined + "|" + (sys.bypass_local ? "1" : "0");
  return r;
}

bool Route::SettingsBypass(std::string_view host) const { return bypass && bypass->Match(host); }

bool Route::SysExcluded(std::string_view raw) const {
  if (IsLoopbackHost(raw) || sys_by.Match(raw)) return true;
  std::string host = core::NormalizeHost(raw);
  // An IPv6 address such as ::2 has no dot either, so addresses are ruled out explicitly;
  // otherwise they would pass for local single-label names.
  return sys_local && host.find('.') == std::string_view::npos && !ParseIPLiteral(host);
}

core::Result<std::optional<ProxySpec>> Route::ForRequest(const core::URL& url) const {
  std::string host = url.Hostname();
  if (kind == RouteKind::kDirect || SettingsBypass(host)) return std::nullopt;
  if (kind == RouteKind::kFixed) return fixed;
  if (env) {
    auto proxy = env->ProxyFor(url);
    if (!proxy) return core::Fail(proxy.error());
    if (!*proxy) return std::nullopt;
    auto proxy_spec = SpecFromURL(**proxy);
    if (!proxy_spec) return core::Fail(proxy_spec.error());
    return std::optional<ProxySpec>(*proxy_spec);
  }
  if (SysExcluded(host)) return std::nullopt;
  std::string scheme = core::AsciiLower(url.scheme);
  if (scheme == "https" || scheme == "wss") return sys_https ? sys_https : sys_socks;
  return sys_http ? sys_http : sys_socks;
}

std::optional<ProxySpec> Route::ForDial(std::string_view host) const {
  if (kind == RouteKind::kDirect || SettingsBypass(host)) return std::nullopt;
  if (kind == RouteKind::kFixed) return fixed;
  if (env) {
    std::string h(host);
    // An IPv6 address needs brackets in a URL, or its colons would be read as a port separator.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    std::optional<core::URL> found;
    // A raw connection has no URL scheme, so the host is tried as an https and then an http
    // request, and the first that gets a proxy counts. NO_PROXY entries with a port are therefore
    // compared with 443 and 80, not with the port being dialled.
    for (const char* scheme : {"https://", "http://"}) {
      auto url = core::ParseURL(scheme + h);
      if (!url) continue;
      auto proxy = env->ProxyFor(*url);
      if (proxy && *proxy) {
        found = **proxy;
        break;
      }
    }
    if (!found) return std::nullopt;
    // The probe only settles that the host is proxied. A SOCKS proxy from either variable is then
    // preferred, even if the probe found the other one.
    if (env_socks) return env_socks;
    auto proxy_spec = SpecFromURL(*found);
    if (!proxy_spec) return std::nullopt;
    return *proxy_spec;
  }
  if (SysExcluded(host)) return std::nullopt;
  if (sys_socks) return sys_socks;
  if (sys_https) return sys_https;
  return sys_http;
}

std::string Route::Describe() const {
  switch (kind) {
    case RouteKind::kDirect:
      return "direct (no proxy)";
    case RouteKind::kFixed:
      if (!fixed) return "proxy direct";
      return "proxy " + fixed->scheme + "://" + fixed->addr + (fixed->auth ? " (authenticated)" : "");
    case RouteKind::kSystem:
      break;
  }
  // Names only the source, because the values may hold credentials.
  if (env) return "system proxy from environment variables";
  std::string parts;
  auto add = [&](const char* label, const std::optional<ProxySpec>& p) {
    if (!p) return;
    if (!parts.empty()) parts += " ";
    parts += label + p->addr;
  };
  add("http=", sys_http);
  add("https=", sys_https);
  add("socks=", sys_socks);
  if (parts.empty()) return "system settings: direct (no proxy)";
  return "system proxy " + parts;
}

// May list a proxy twice, for example when the http and https slots name the same one.
std::vector<ProxySpec> Route::Proxies() const {
  std::vector<ProxySpec> out;
  for (const auto* p : {&fixed, &sys_http, &sys_https, &sys_socks}) {
    if (*p) out.push_back(**p);
  }
  out.insert(out.end(), env_specs.begin(), env_specs.end());
  return out;
}

}  // namespace dovrik::netx
