// Who owns the other end of a loopback TCP connection: the user id of the socket whose source and
// destination are the connection's peer and local addresses, read from the kernel's socket
// diagnostics (netlink sock_diag), or from /proc/net/tcp and tcp6 when that is not available.
//
// Thread-safety: no shared state.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace dovrik::api {

// "the owner of a connection cannot be determined on this platform".
extern const core::Error ErrNoPeerOwner;

// The uid owning the socket at peer ("host:port") connected to local ("host:port"). Fails when
// either address does not parse or no such socket is found.
[[nodiscard]] core::Result<int64_t> LookupPeerUID(std::string_view local, std::string_view peer);

}  // namespace dovrik::api
