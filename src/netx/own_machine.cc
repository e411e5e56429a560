#include "netx/own_machine.h"

#include <ifaddrs.h>

#include <atomic>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "netx/resolver.h"

namespace dovrik::netx {
namespace {

std::atomic<bool> other_set{false};
IP other_ip;  // written only while other_set is false

// An address of one of this machine's interfaces, asked of the system at each check: addresses
// come and go with the network, and a stale list would let a new one through. A listing that
// fails finds none.
bool InterfaceAddress(const IP& ip) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  bool found = false;
  for (ifaddrs* it = head; it != nullptr && !found; it = it->ifa_next) {
    auto own = FromSockaddr(it->ifa_addr);
    found = own && *own == ip;
  }
  freeifaddrs(head);
  return found;
}

}  // namespace

namespace testing {

void SetOtherMachine(const IP* ip) {
  other_set.store(false);
  if (ip == nullptr) return;
  other_ip = *ip;
  other_set.store(true);
}

}  // namespace testing

bool OwnMachineAddress(const IP& ip) {
  if (other_set.load() && ip == other_ip) return false;
  if (ip.IsLoopback()) return true;
  const auto& b = ip.bytes;
  if (ip.Is4()) {
    if (b[12] == 0 || (b[12] == 169 && b[13] == 254)) return true;
    return InterfaceAddress(ip);
  }
  bool unspecified = true;
  for (uint8_t byte : b) unspecified = unspecified && byte == 0;
  return unspecified || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || InterfaceAddress(ip);
}

bool OwnMachineName(std::string_view host_in) {
  std::string host = core::AsciiLower(host_in);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto literal = ParseIPLiteral(host);
  return literal && OwnMachineAddress(*literal);
}

core::Result<void> CheckLinkFor(const core::Context& ctx, std::string_view url) {
  if (!ctx.ForRemoteCaller()) return {};
  auto parsed = core::ParseURL(url);
  if (!parsed || parsed->omit_host) return {};
  std::string host = parsed->Hostname();
  if (host.empty()) return {};
  if (OwnMachineName(host)) return core::Fail(OwnMachineRefusalError(host));
  if (ParseIPLiteral(host)) return {};
  auto ips = SystemResolver()->LookupIP(ctx, "ip", host);
  if (!ips) return {};  // the program's own lookup fails as well
  for (const IP& ip : *ips) {
    if (OwnMachineAddress(ip)) return core::Fail(OwnMachineRefusalError(host));
  }
  return {};
}

core::Error OwnMachineRefusalError(std::string_view host) {
  auto te = core::NewError(core::ErrorKind::kForbidden, "connect",
                           "only the local machine can have a link to this machine or its "
                           "link-local network fetched",
                           core::ErrForbidden);
  te->host = std::string(host);
  te->retryable = false;
  return core::Error(te);
}

}  // namespace dovrik::netx
