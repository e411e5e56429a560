// The daemon's logger: JSON records in <logs>/dovrik.log (rotated, see platform/rotating_writer.h)
// and, in the foreground on a terminal, the same records as key=value text there, every record
// passing the redacting handler first. The level is one shared variable that the log-level follower
// changes while the daemon runs; handlers read it on each record.
//
// Thread-safety: the logger and the level may be used from any thread; the level is atomic.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "platform/rotating_writer.h"

namespace dovrik::daemon {

// The level shared by the daemon's handlers; info unless set.
using LevelVar = std::atomic<core::Level>;

// "debug", "info" (also the empty text), "warn" or "warning", "error", in any case and with white
// space around. Error: "invalid log level \"<text>\" (debug, info, warn or error)", quoting the
// text as received.
[[nodiscard]] core::Result<core::Level> ParseLogLevel(std::string_view text);

// A handler that passes to inner only records at or above *level.
std::shared_ptr<core::Handler> NewLevelHandler(std::shared_ptr<const LevelVar> level,
                                               std::shared_ptr<core::Handler> inner);

struct DaemonLogger {
  core::Logger logger;
  // The log file; close it when the daemon ends.
  std::shared_ptr<platform::RotatingFileWriter> file;
};

// Builds the logger over log_dir (created 0700), narrowing an existing dovrik.log to 0600 when
// group or others had any right. terminal may be null. Errors: "no log directory", "create the log
// directory: ...", the file's own open error.
[[nodiscard]] core::Result<DaemonLogger> NewDaemonLogger(const std::string& log_dir,
                                                         std::shared_ptr<const LevelVar> level,
                                                         std::FILE* terminal,
                                                         platform::RotationOptions rotation = {});

}  // namespace dovrik::daemon
