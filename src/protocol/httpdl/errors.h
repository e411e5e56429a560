// The sentinels of the HTTP transfer: errors with an identity the run loop and the transfers
// decide on, compared with core::Is through any wrapping. Immutable values, safe from any thread.
#pragma once

#include "core/error.h"

namespace dovrik::httpdl {

extern const core::Error ErrHeaderTimeout;  // "timed out waiting for response headers"
extern const core::Error ErrRemoteChanged;  // "remote file changed"
extern const core::Error ErrNoRanges;       // "server does not honour byte ranges"
extern const core::Error ErrRetryNow;       // "retry now": retry at once, not counted
extern const core::Error ErrPreempted;      // "preempted by a faster source"
extern const core::Error ErrYielded;        // "connection given to another caller of the host"
// "the server answered with a web page instead of the file"
extern const core::Error ErrWebPage;

}  // namespace dovrik::httpdl
