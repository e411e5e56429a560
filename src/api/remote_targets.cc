#include "api/remote_targets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::api {

bool OwnMachineAddress(const netx::IP& ip) {
  if (ip.IsLoopback()) return true;
  const auto& b = ip.bytes;
  if (ip.Is4()) return b[12] == 0 || (b[12] == 169 && b[13] == 254);
  bool unspecified = true;
  for (uint8_t byte : b) unspecified = unspecified && byte == 0;
  return unspecified || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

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

core::Error CheckRemoteTarget(std::string_view url, const HostResolver& resolve) {
  auto parsed = core::ParseURL(url);
  if (!parsed || parsed->omit_host) return {};
  std::string host = core::AsciiLower(parsed->Hostname());
  if (host.empty()) return {};
  if (host.ends_with('.')) host.pop_back();
  bool own = host == "localhost" || host.ends_with(".localhost");
  if (!own) {
    if (auto literal = netx::ParseIPLiteral(host)) {
      own = OwnMachineAddress(*literal);
    } else {
      for (const netx::IP& ip : resolve(host)) own = own || OwnMachineAddress(ip);
    }
  }
  if (!own) return {};
  return core::Annotate(core::ErrForbidden,
                        "only the local machine can have a link to this machine or its "
                        "link-local network fetched");
}

}  // namespace dovrik::api
