// Custom DNS servers (`network.dns.mode` "custom"): the server list's normalization and a stub
// resolver of ours whose every exchange goes to the current server of a failover rotation. A
// server that refuses or stays silent (5 s per exchange) moves the rotation on; a server stays
// current while it answers. Names in the hosts file resolve from it first. Safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "netx/conn.h"
#include "netx/resolver.h"

namespace dovrik::netx {

// "host:port" forms of the entries in order (port 53 added, IPv6 bracketed, blanks skipped).
// Errors are invalid_input task errors with operation dns.
[[nodiscard]] core::Result<std::vector<std::string>> NormalizeDNSServers(
    const std::vector<std::string>& entries);

// The rotation over the servers.
class CustomDNS {
 public:
  explicit CustomDNS(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}
  // A connection to the current server over network ("udp" or "tcp"); a failed connect, and later
  // a failed read, moves the rotation on (once per server, however many callers fail at once).
  [[nodiscard]] core::Result<ConnPtr> Dial(const core::Context& ctx, std::string_view network);
  const std::vector<std::string>& Addrs() const { return addrs_; }
  uint32_t Current() const { return cur_.load(); }
  void Advance(uint32_t from) { cur_.compare_exchange_strong(from, from + 1); }

 private:
  std::vector<std::string> addrs_;
  std::atomic<uint32_t> cur_{0};
};

// The stub resolver over the servers; fails with the normalization error.
[[nodiscard]] core::Result<std::shared_ptr<Resolver>> NewCustomResolver(
    const std::vector<std::string>& entries, std::string hosts_file = "/etc/hosts");

}  // namespace dovrik::netx
