// The system's network interfaces as the network monitor and the diagnosis see them: the raw
// listing, the filter that drops virtual and tunnel adapters and non-global addresses, and the
// address signature whose change means "the network changed". Pure functions apart from
// OSInterfaces; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/system_info.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {

// The interfaces of the system, loopback left out, in the system's order. `up` is set only when
// the interface is both up and running; addresses are CIDR texts ("192.168.1.10/24").
[[nodiscard]] core::Result<std::vector<core::NetInterface>> OSInterfaces();

// True for loopback, virtual-machine, container, bridge and tunnel adapter names (case and
// surrounding white space ignored).
bool IsVirtualInterface(std::string_view name);

// The address of a CIDR text or of an IP literal (brackets and zone allowed); none otherwise.
std::optional<IP> ParseAddr(std::string_view text);

// A global unicast address: not unspecified, loopback, multicast, link-local or broadcast.
// Private IPv4 ranges and unique-local IPv6 count as global.
bool IsGlobalAddr(const std::optional<IP>& ip);

// The list without virtual interfaces, each keeping only its global addresses (texts unchanged),
// sorted by name. Down interfaces and interfaces without addresses stay.
std::vector<core::NetInterface> FilterInterfaces(const std::vector<core::NetInterface>& list);

// True when an interface of the (filtered) list is up and has an address.
bool HasUsableLink(const std::vector<core::NetInterface>& filtered);

// "eth0=192.168.1.10,wlan0=2001:db8::/64": the sorted, distinct addresses of the up interfaces,
// IPv6 reduced to its /64 prefix so that a new interface identifier is no change.
std::string AddrSignature(const std::vector<core::NetInterface>& filtered);

}  // namespace dovrik::netx
