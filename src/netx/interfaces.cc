/*
 * Reads the machine's network interfaces and reduces them to what matters for connectivity.
 * OSInterfaces produces the raw list with addresses as text, and FilterInterfaces drops virtual
 * interfaces and addresses of no use beyond the link. HasUsableLink and AddrSignature expect that
 * filtered list, since neither repeats the filtering. Nothing is kept between calls, so a change
 * is found by comparing two signatures.
 */
#include "netx/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::netx {
namespace {

// Compared with the start of a lower-cased name, so entries must be lower case. The size must
// match the number of entries: a spare element would be an empty prefix, which every name starts
// with.
constexpr std::array<std::string_view, 32> kVirtualPrefixes = {
    "docker",  "veth", "br-",    "virbr",  "vmnet", "vboxnet", "vnet",   "cni",
    "flannel", "cali", "weave",  "kube-",  "lxc",   "lxd",     "podman", "awdl",
    "llw",     "anpi", "bridge", "gif",    "stf",   "p2p",     "dummy",  "ifb",
    "teql",    "sit",  "ip6tnl", "ip6gre", "gre",   "erspan",  "nlmon",  "zt"};

// Looked for anywhere in the lower-cased name, for long descriptive names where the telling word
// need not come first.
constexpr std::array<std::string_view, 10> kVirtualFragments = {
    "loopback", "vethernet (wsl", "vethernet (default switch)", "virtualbox", "vmware", "host-only",
    "isatap",   "teredo",         "pseudo-interface",           "npcap"};

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

}  // namespace

// getifaddrs gives one node per address, so one interface can appear many times; nodes are merged
// by name, in the order first seen.
core::Result<std::vector<core::NetInterface>> OSInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    return core::Fail(core::Error::New(std::string("getifaddrs: ") + std::strerror(errno)));
  }
  std::vector<core::NetInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::string name = it->ifa_name;
    // out.size() is the position a new interface is about to get. Positions are stored rather than
    // pointers because out may reallocate as it grows.
    auto [pos, added] = index.try_emplace(name, out.size());
    if (added) {
      out.push_back({.name = name,
                     .up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0,
                     .addrs = {}});
    }
    auto ip = FromSockaddr(it->ifa_addr);
    if (!ip) continue;  // link-layer entries carry no IP address
    std::string text = ip->String();
    int bits = PrefixLength(it->ifa_netmask);
    if (bits >= 0) text += "/" + std::to_string(bits);
    out[pos->second].addrs.push_back(std::move(text));
  }
  // Names and addresses were copied into strings above, so nothing in out points into the freed
  // list.
  freeifaddrs(head);
  return out;
}

bool IsVirtualInterface(std::string_view name) {
  std::string n = core::AsciiLower(core::TrimSpace(name));
  // Not a plain "lo" prefix, which would also catch unrelated names such as lowpan0.
  if (n == "lo" || n.starts_with("lo0") || n.starts_with("lo:")) return true;
  for (auto prefix : kVirtualPrefixes) {
    if (n.starts_with(prefix)) return true;
  }
  for (auto fragment : kVirtualFragments) {
    if (n.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::optional<IP> ParseAddr(std::string_view text) {
  if (auto net = ParseCIDR(text)) {
    // ParseCIDR masks its base; the monitor needs the address itself.
    return ParseIP(text.substr(0, text.find('/')));
  }
  return ParseIPLiteral(text);
}

bool IsGlobalAddr(const std::optional<IP>& ip) {
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->Is4()) {
    // An IPv4 address sits in the last four of the 16 bytes.
    uint8_t a = b[12], c = b[13];
    if (a == 0 && c == 0 && b[14] == 0 && b[15] == 0) return false;          // unspecified
    if (a == 127) return false;                                              // loopback
    if (a >= 224 && a <= 239) return false;                                  // multicast
    if (a == 169 && c == 254) return false;                                  // link-local
    if (a == 255 && c == 255 && b[14] == 255 && b[15] == 255) return false;  // broadcast
    return true;
  }
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return false;
  if (ip->IsLoopback()) return false;
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits, so second bytes 0x80 to 0xbf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

std::vector<core::NetInterface> FilterInterfaces(const std::vector<core::NetInterface>& list) {
  std::vector<core::NetInterface> out;
  for (const auto& iface : list) {
    if (IsVirtualInterface(iface.name)) continue;
    core::NetInterface kept{.name = iface.name, .up = iface.up, .addrs = {}};
    for (const auto& addr : iface.addrs) {
      if (IsGlobalAddr(ParseAddr(addr))) kept.addrs.push_back(addr);
    }
    // An interface left without addresses is still listed; HasUsableLink is what requires one.
    out.push_back(std::move(kept));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool HasUsableLink(const std::vector<core::NetInterface>& filtered) {
  return std::any_of(filtered.begin(), filtered.end(),
                     [](const auto& iface) { return iface.up && !iface.addrs.empty(); });
}

// Builds a text that stays equal while the networks stay the same, whatever order the system lists
// them in. Interfaces that are down are left out.
std::string AddrSignature(const std::vector<core::NetInterface>& filtered) {
  std::vector<std::string> entries;
  for (const auto& iface : filtered) {
    if (!iface.up) continue;
    for (const auto& text : iface.addrs) {
      auto ip = ParseAddr(text);
      if (!ip) continue;
      if (ip->Is4()) {
        entries.push_back(iface.name + "=" + ip->String());
        continue;
      }
      IP prefix = *ip;
      // Keeps the first 8 bytes, so 2001:db8:1:2::5 and 2001:db8:1:2::9 give the same entry. A new
      // host part within the same /64 therefore does not change the signature.
      std::fill(prefix.bytes.begin() + 8, prefix.bytes.end(), 0);
      prefix.v4 = false;
      entries.push_back(iface.name + "=" + prefix.String() + "/64");
    }
  }
  std::sort(entries.begin(), entries.end());
  // unique removes only neighbouring duplicates, so it relies on the sort before it.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

}  // namespace dovrik::netx
