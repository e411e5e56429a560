// The HTTP transport of the network layer, over libcurl. One exchange runs on its caller's thread:
// a session (one curl multi handle holding one easy handle) is driven by RoundTrip until the final
// response's headers are complete, then by the body's Read until the body ends. Redirects are left
// to core::HTTPClient; proxies, resolved addresses, time-outs and trusted roots are curl options
// taken from the config. A session whose body was read to its end goes back to an idle pool keyed
// by scheme, host, port, proxy and protocol, so the next request to the same place reuses its
// connection.
//
// Thread-safety: a transport may be used by many threads at once; a response belongs to one thread
// at a time (its body is read on the thread that reads it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/url.h"
#include "netx/ipaddr.h"
#include "netx/proxy.h"

namespace dovrik::netx {

namespace curlx {
class TrustStore;
}  // namespace curlx

// The roots of the system and the extra PEM certificates, loaded once at the first handshake of
// any transport it is given to.
std::shared_ptr<curlx::TrustStore> NewTrustStore(std::string_view extra_ca_pem);

struct TransportConfig {
  // The proxy of one request (a Route's ForRequest); none: direct. An error fails the request with
  // that error. Empty function: always direct.
  std::function<core::Result<std::optional<ProxySpec>>(const core::URL&)> proxy_for;
  // The addresses of a host when custom DNS or DNS over HTTPS is on (for names that are not IP
  // literals); empty function: curl resolves with the operating system's resolver.
  std::function<core::Result<std::vector<IP>>(const core::Context&, std::string_view host)> resolve;
  std::string extra_ca_pem;  // PEM certificates trusted besides the system roots; never replaces them
  // The roots (system and extra_ca_pem) shared with other transports; null: a store of its own.
  std::shared_ptr<curlx::TrustStore> trust;
  core::Duration connect_timeout = std::chrono::seconds(15);
  core::Duration tls_handshake_timeout = std::chrono::seconds(15);  // added to connect_timeout
  core::Duration response_header_timeout{0};                        // 0: none
  std::string ip_mode = "auto";                                     // auto, ipv4, ipv6
  bool http2 = false;       // h2 offered by ALPN on https; else HTTP/1.1 only
  std::string user_agent;   // sent with a proxy CONNECT
  size_t max_idle = 256;
  size_t max_idle_per_host = 32;
  core::Duration idle_timeout = std::chrono::seconds(90);
  // curl's receive buffer per session, held by every transfer for its whole life: larger ones
  // gain nothing on one stream and, over many connections of one transfer, push the copies out of
  // the processor caches. A delivery goes straight into the reader's buffer instead of a queue,
  // and a slow connection holds no more than that; with many slow downloads at once, a larger one
  // was most of each download's memory.
  size_t receive_buffer = 16 * 1024;
};

// A transport with cfg. Errors of RoundTrip and of body reads are the records core/classify.h reads
// (SysError with errno, DNSError, TLSError, NetError) or proxy task errors (ProxyError,
// ConnectStatusError of dialer.h); a request whose context ended fails with the context's error.
std::shared_ptr<core::HTTPTransport> NewCurlTransport(TransportConfig cfg);

}  // namespace dovrik::netx
