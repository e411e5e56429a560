// Who owns either end of a loopback TCP connection, read from the kernel's socket diagnostics
// (netlink sock_diag), or from /proc/net/tcp and tcp6 when that is not available. The daemon asks
// who owns the client end of a request; the API client asks who listens where it connected before
// it sends the API token there.
//
// Thread-safety: no shared state.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace dovrik::platform {

// "the owner of a connection cannot be determined on this platform".
extern const core::Error ErrNoPeerOwner;

// The uid owning the socket at peer ("host:port") connected to local ("host:port"). Fails when
// either address does not parse or no such socket is found.
[[nodiscard]] core::Result<int64_t> LookupPeerUID(std::string_view local, std::string_view peer);

// The uid owning the server end of the connected TCP socket fd: that of the sockets listening on
// the address and port fd is connected to, on that address or on every address. A socket waiting
// to be accepted may not be told apart from root's on older kernels, while a listener always
// carries its owner. Errors: fd is not a connected TCP socket, "no socket listens on <address>",
// "sockets of several users listen on <address>", and "<address> was accepted by uid N, not by the
// listener's uid M" when the server end was handed to another user.
[[nodiscard]] core::Result<int64_t> LookupServerUID(int fd);

}  // namespace dovrik::platform
