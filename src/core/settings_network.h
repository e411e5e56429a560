// The network section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct ProxySettings {
  std::string mode = "system";  // system, none, manual
  std::string url;
  std::string credential_id;
  List<std::string> bypass;  // host patterns reached directly

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("url", url);
    v("credentialId", credential_id, kOmitEmpty);
    v("bypass", bypass, kOmitEmpty);
  }
};

struct DNSSettings {
  std::string mode = "system";  // system, custom, doh
  List<std::string> servers;    // IP or IP and port
  std::string doh_url;

  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("servers", servers, kOmitEmpty);
    v("dohUrl", doh_url, kOmitEmpty);
  }
};

struct MeteredSettings {
  std::string mode = "auto";  // auto, on, off
  int64_t max_connections = 2;
  int64_t speed_limit = 0;
  bool pause_queues = false;

  friend bool operator==(const MeteredSettings&, const MeteredSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("maxConnections", max_connections);
    v("speedLimit", speed_limit);
    v("pauseQueues", pause_queues);
  }
};

struct NetworkSettings {
  ProxySettings proxy;
  int64_t connect_timeout_sec = 15;
  int64_t read_timeout_sec = 60;
  int64_t tls_handshake_timeout_sec = 15;
  std::string ip_mode = "auto";  // auto, ipv4, ipv6
  DNSSettings dns;
  double per_host_requests_per_sec = 0;
  MeteredSettings metered;
  std::string connectivity_check_url;  // empty: local checks only
  std::string custom_ca_file;
  int64_t slow_server_bps = 32768;
  bool enable_http2 = true;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("proxy", proxy);
    v("connectTimeoutSec", connect_timeout_sec);
    v("readTimeoutSec", read_timeout_sec);
    v("tlsHandshakeTimeoutSec", tls_handshake_timeout_sec);
    v("ipMode", ip_mode);
    v("dns", dns);
    v("perHostRequestsPerSec", per_host_requests_per_sec);
    v("metered", metered);
    v("connectivityCheckUrl", connectivity_check_url);
    v("customCaFile", custom_ca_file, kOmitEmpty);
    v("slowServerBps", slow_server_bps);
    v("enableHttp2", enable_http2);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::ProxySettings);
DOVRIK_JSON_CODEC(dovrik::core::DNSSettings);
DOVRIK_JSON_CODEC(dovrik::core::MeteredSettings);
DOVRIK_JSON_CODEC(dovrik::core::NetworkSettings);
