/*
 * Refuses URLs that lead back to this machine, judging the host first by its text and then, unless
 * it is an IP literal, by the addresses the resolver gives. ResolveHost is the default resolver,
 * and a caller can pass another.
 */
#include "api/remote_targets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "netx/own_machine.h"

namespace dovrik::api {

std::vector<netx::IP> ResolveHost(const std::string& host) {
  std::vector<netx::IP> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    netx::IP ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      uint8_t v4[4];
      std::memcpy(v4, &in->sin_addr, 4);
      ip = netx::IP::V4(v4[0], v4[1], v4[2], v4[3]);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(found);
  return out;
}

core::Result<void> CheckRemoteTarget(std::string_view url, const HostResolver& resolve) {
  auto parsed = core::ParseURL(url);
  // A URL that does not parse or names no host passes, since there is no host to judge.
  if (!parsed || parsed->omit_host) return {};
  std::string host = core::AsciiLower(parsed->Hostname());
  if (host.empty()) return {};
  // "localhost." with the root dot is the same name as "localhost", so the dot goes before the
  // comparison.
  if (host.ends_with('.')) host.pop_back();
  bool own = netx::OwnMachineName(host);
  if (!own && !netx::ParseIPLiteral(host)) {
    // One such address among several is enough to refuse the name.
    for (const netx::IP& ip : resolve(host)) own = own || netx::OwnMachineAddress(ip);
  }
  if (!own) return {};
  return core::Fail(netx::OwnMachineRefusalError(host));
}

}  // namespace dovrik::api
