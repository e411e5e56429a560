// Proxy routes: whether one HTTP request or one raw TCP connection goes directly or through a
// proxy, and which. Holds the proxy description (ProxySpec) parsed from proxy URLs and from the
// system's proxy entries, the Route (direct, a fixed proxy, or the system proxy from the
// environment or the desktop), and the environment conventions of HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY. Pure values: routes are built per request and never changed, so they are safe to share
// between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "netx/bypass.h"
#include "netx/sysproxy.h"

namespace dovrik::netx {

struct ProxySpec {
  std::string scheme;  // http, https, socks5, socks5h
  std::string addr;    // host:port, IPv6 host in brackets
  std::string user;
  std::string pass;
  bool auth = false;
  // Named by a request's own proxy option rather than by the settings: for a remote caller the
  // connection to it is checked like one to a target (own_machine.h).
  bool from_option = false;

  // scheme://addr, and "#" plus 16 hex digits of a credential digest when authenticated.
  std::string Key() const;
  // The host part of addr (the whole addr when it does not split).
  std::string Host() const;
  // scheme://[user:pass@]addr, for a proxy option of an HTTP client.
  std::string URL() const;
  bool IsSOCKS() const { return scheme == "socks5" || scheme == "socks5h"; }
};

// "direct" for none, else proxy_spec->Key().
std::string ProxyKey(const std::optional<ProxySpec>& proxy_spec);

// A proxy from text; errors are invalid_input task errors with operation "connect".
[[nodiscard]] core::Result<ProxySpec> ParseProxyURL(std::string_view text);
[[nodiscard]] core::Result<ProxySpec> SpecFromURL(const core::URL& url);
// One entry of the system's settings ("host:port" or a URL), or none when it cannot be read.
std::optional<ProxySpec> HostPortSpec(std::string_view default_scheme, std::string_view entry);

// Whether host is "localhost", a name under ".localhost" or a loopback address.
bool IsLoopbackHost(std::string_view host);

// The proxy environment, read with the lower-case spelling first.
struct EnvProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static EnvProxyConfig FromEnvironment();
  bool Active() const { return !http_proxy.empty() || !https_proxy.empty(); }
  // The proxy URL for a request URL under the environment conventions, none for direct, or an
  // error when the variable's value is not a URL.
  [[nodiscard]] core::Result<std::optional<core::URL>> ProxyFor(const core::URL& request) const;
};

enum class RouteKind { kDirect, kFixed, kSystem };

struct Route {
  RouteKind kind = RouteKind::kDirect;
  std::optional<ProxySpec> fixed;
  std::shared_ptr<const BypassList> bypass;  // the settings' list; may be null
  std::optional<EnvProxyConfig> env;         // set when the environment decides
  std::optional<ProxySpec> env_socks;
  std::vector<ProxySpec> env_specs;  // HTTPS_PROXY first, then HTTP_PROXY
  std::optional<ProxySpec> sys_http, sys_https, sys_socks;
  BypassList sys_by;
  bool sys_local = false;
  std::string key;

  static Route Direct();
  static Route Fixed(std::optional<ProxySpec> proxy, std::shared_ptr<const BypassList> bypass);

  // The proxy for an HTTP request to url, none for direct; an environment value that is no proxy
  // URL fails the request.
  [[nodiscard]] core::Result<std::optional<ProxySpec>> ForRequest(const core::URL& url) const;
  // The proxy for a raw TCP connection to host, none for direct.
  std::optional<ProxySpec> ForDial(std::string_view host) const;
  // One line for logs and diagnosis; never holds user names or secrets.
  std::string Describe() const;
  // Every proxy the route may use (for reporting dial failures as proxy failures).
  std::vector<ProxySpec> Proxies() const;

 private:
  bool SettingsBypass(std::string_view host) const;
  bool SysExcluded(std::string_view host) const;
};

Route NewSystemRoute(const EnvProxyConfig& env, std::shared_ptr<const BypassList> bypass,
                     const SystemProxyConfig& sys);

// The first 16 hex digits of SHA-256 over parts joined by zero bytes.
std::string ShortDigest(const std::vector<std::string_view>& parts);

}  // namespace dovrik::netx
