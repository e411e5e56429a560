// The operating system's proxy settings and their cache. With `network.proxy.mode` "system" and no
// proxy in the environment, proxy routes follow these settings. On Linux the desktop's settings
// (GNOME's org.gnome.system.proxy through gsettings) take the place of the Windows per-user
// Internet Settings; the Windows text forms are still parsed here because users paste them. A proxy
// auto-configuration script is never fetched or run.
//
// SysProxyCache is safe for concurrent use: Get answers from memory once a value was loaded, and a
// value 30 s old or older is still served while one background refresh runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::netx {

// Log sink of the network layer: level (-4 debug, 0 info, 4 warn, 8 error), message, and
// attribute pairs. May be empty.
using LogFunc = std::function<void(int level, std::string_view message,
                                   const std::vector<std::pair<std::string, std::string>>& attrs)>;

struct SystemProxyConfig {
  std::string http;                 // "host:port" for http URLs, or empty
  std::string https;                // "host:port" for https URLs, or empty
  std::string socks;                // "host:port" of a SOCKS proxy, or empty
  std::vector<std::string> bypass;  // exception patterns in their order
  bool bypass_local = false;        // the exceptions held "<local>"
  std::string pacurl;               // auto-configuration script URL, never fetched
  std::string source;               // "registry", "gsettings"; empty when nothing was read

  friend bool operator==(const SystemProxyConfig&, const SystemProxyConfig&) = default;
};

using SystemProxyLoader = std::function<core::Result<SystemProxyConfig>(const core::Context&)>;

class SysProxyCache {
 public:
  // load: the loader (LoadSystemProxy when empty); clock: the system clock when null.
  explicit SysProxyCache(SystemProxyLoader load, LogFunc log = {},
                         const core::Clock* clock = nullptr);
  ~SysProxyCache();
  SysProxyCache(const SysProxyCache&) = delete;
  SysProxyCache& operator=(const SysProxyCache&) = delete;

  // The current settings. Never fails; blocks only while nothing is cached yet (the first call,
  // or the first after Invalidate), for at most the loader's 5 s limit.
  SystemProxyConfig Get();
  // Forgets the cached value; loads already under way finish but are not stored.
  void Invalidate();

 private:
  SystemProxyConfig Fetch();
  void StoreLocked(SystemProxyConfig cfg);

  // Set at construction.
  SystemProxyLoader load_;
  LogFunc log_;
  const core::Clock* clock_;

  std::mutex load_mu_;  // serializes loads of callers that found no valid value; before mu_
  std::mutex mu_;       // guards the members below
  SystemProxyConfig val_;
  core::Time fetched_{};
  bool valid_ = false;
  bool refreshing_ = false;
  uint64_t gen_ = 0;
  std::jthread refresher_;  // the last background refresh; joined before the next and at the end
};

// The default loader: the desktop's settings when a desktop publishes them, else the zero config.
[[nodiscard]] core::Result<SystemProxyConfig> LoadSystemProxy(const core::Context& ctx);
// A loader that reads nothing and finds no proxy, for factories that must not follow the desktop
// (tests among them).
[[nodiscard]] core::Result<SystemProxyConfig> NoSystemProxy(const core::Context& ctx);

// The Windows Internet Settings values as a config: ProxyEnable, ProxyServer, ProxyOverride,
// AutoConfigURL.
SystemProxyConfig ParseWindowsProxy(bool enabled, std::string_view server,
                                    std::string_view override_list, std::string_view auto_config);

// The output of "gsettings list-recursively org.gnome.system.proxy" as a config.
SystemProxyConfig ParseGnomeProxy(std::string_view listing);

// "host:port" from an entry: scheme and one trailing "/" dropped; a missing port becomes
// default_port (IPv6 hosts bracketed). Empty for an empty entry.
std::string NormHostPort(std::string_view text, std::string_view default_port);

}  // namespace dovrik::netx
