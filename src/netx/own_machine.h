// The addresses a caller on another device may not have the daemon connect to: this machine's own
// (loopback, unspecified, the addresses of its interfaces) and its link-local network (metadata
// services of cloud hosts, configuration pages of routers). Work done for such a caller carries the
// mark of core::Context::ForRemoteCaller; the dialer and the HTTP transport refuse these addresses
// for it when they connect, so a name that resolves elsewhere first and here later is refused too.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {

// Loopback (127.0.0.0/8, ::1), unspecified (0.0.0.0/8, ::), link-local (169.254.0.0/16,
// fe80::/10) or an address of one of this machine's interfaces as the system lists them now (its
// LAN address, a VPN's, a container bridge's), IPv4-mapped forms included.
bool OwnMachineAddress(const IP& ip);

// "localhost", a name under ".localhost", or a literal OwnMachineAddress.
bool OwnMachineName(std::string_view host);

// The refusal: a forbidden task error, not retryable, operation "connect", whose text is
// "forbidden: only the local machine can have a link to this machine or its link-local network
// fetched". Is(err, core::ErrForbidden) holds.
core::Error OwnMachineRefusalError(std::string_view host);

// For work under a remote-caller ctx, refuses (OwnMachineRefusalError) a link whose host names
// this machine or resolves (by the system's resolver) to such an address. For programs that connect
// by themselves (yt-dlp), whose connections cannot be checked as they open: the name's addresses of
// this moment are all there is to check.
[[nodiscard]] core::Result<void> CheckLinkFor(const core::Context& ctx, std::string_view url);

// Whether a connection to ip for work under ctx is refused.
inline bool RefusedFor(const core::Context& ctx, const IP& ip) {
  return ctx.ForRemoteCaller() && OwnMachineAddress(ip);
}

namespace testing {
// Test seam: ip counts as another machine's (tests have only loopback to stand for one); none to
// remove. Never set outside tests.
void SetOtherMachine(const IP* ip);
}  // namespace testing

}  // namespace dovrik::netx
