#include "protocol/xfer/watchdog.h"

namespace dovrik::xfer {

std::unique_ptr<core::StallTimer> WatchConn(const core::Clock& clock, core::Duration period,
                                            Conn& conn) {
  core::StallTimer::ProgressFunc progress;
  if (const auto* pc = dynamic_cast<const ProgressConn*>(&conn)) {
    progress = [pc] { return pc->BytesReceived(); };
  }
  return std::make_unique<core::StallTimer>(
      clock, period, [&conn] { conn.Abort(); }, std::move(progress));
}

}  // namespace dovrik::xfer
