// Name resolution for the dialer: the Resolver interface that the operating system's resolver,
// the custom-server stub resolver and DNS over HTTPS share. Failures are core::DNSError records
// ("lookup <name>[ on <server>]: <reason>") so that ClassifyNetError reports them as dns or
// timeout. Resolvers are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host for network "ip", "ip4" or "ip6"; an IP literal gives itself.
  [[nodiscard]] virtual core::Result<std::vector<IP>> LookupIP(const core::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view host) = 0;
};

// The operating system's resolver (getaddrinfo, abandoned when ctx ends).
std::shared_ptr<Resolver> SystemResolver();

// A DNS error record as an error.
[[nodiscard]] core::Error DNSErr(std::string reason, std::string name, std::string server,
                                 bool timed_out, bool not_found);

// Keeps the addresses of the family that network names ("ip4", "ip6"; "ip" keeps all).
std::vector<IP> FilterFamily(std::string_view network, std::vector<IP> ips);

// The answers of an A and an AAAA query for host merged, IPv4 first. With no address at all: the
// A query's error, or the AAAA one when A found no such name and AAAA failed too; a "no such host"
// DNS error (naming server, when known) when both answered without addresses.
[[nodiscard]] core::Result<std::vector<IP>> MergeAddressAnswers(
    const core::Result<std::vector<IP>>& a, const core::Result<std::vector<IP>>& aaaa,
    std::string_view host, std::string_view server);

}  // namespace dovrik::netx
