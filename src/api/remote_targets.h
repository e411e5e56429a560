// The links a caller on the remote listener may not have the daemon fetch for it: those whose host
// is, or resolves to, this machine (a loopback or unspecified address) or its link-local network
// (metadata services of cloud hosts, configuration pages of routers). Another device could
// otherwise reach through the daemon what listens only for this machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "netx/ipaddr.h"

namespace dovrik::api {

// The addresses of a host name; an empty list when it has none.
using HostResolver = std::function<std::vector<netx::IP>(const std::string& host)>;
// The system's resolver.
std::vector<netx::IP> ResolveHost(const std::string& host);

// The refusal of a link to such a place (netx::OwnMachineRefusalError: "forbidden: only the local
// machine can have a link to this machine or its link-local network fetched"), else none. A name
// that does not resolve passes: fetching it fails on its own. The check holds for the name's
// addresses of this moment, so that the caller learns at once; the fetch resolves the name again,
// and its connections are checked as they open (netx/own_machine.h).
core::Result<void> CheckRemoteTarget(std::string_view url,
                                     const HostResolver& resolve = ResolveHost);

}  // namespace dovrik::api
