// The stall timer of one fetch: aborts the connection when an Open or Read makes no progress for a
// whole period. Without a ProgressConn every call is simply timed; with one (SFTP) the connection
// is aborted only after a period in which it received no byte at all, so a slow but living
// connection survives long calls. The fetching worker kicks it before each call and pauses it
// after; Abort comes on the clock's timer thread, never after the timer is gone.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/stall_timer.h"
#include "protocol/xfer/conn.h"

namespace dovrik::xfer {

// Running at once, so it covers the Open that follows; clock and conn outlive the timer.
std::unique_ptr<core::StallTimer> WatchConn(const core::Clock& clock, core::Duration period,
                                            Conn& conn);

}  // namespace dovrik::xfer
