// The host's log: JSON records in <logs>/native-host.log, every record passing the redacting
// handler, each carrying component "native-host" and the process id. Rotated at 5 MiB with 3
// backups kept for at most 30 days. Safe from any thread (the writer serializes records).
#pragma once

#include <memory>

#include "config/paths.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/rotating_writer.h"

namespace dovrik::nativehost {

inline constexpr platform::RotationOptions kHostLogRotation{
    .max_size = int64_t{5} << 20, .max_backups = 3, .max_age = std::chrono::hours(24 * 30)};

struct FileLogger {
  core::Logger logger;
  std::shared_ptr<platform::RotatingFileWriter> file;  // close it at exit
};

// Creates the logs folder (0700) and narrows an existing native-host.log to 0600 when group or
// others had any right. Errors: "nativehost: no log directory", "nativehost: create log directory:
// <cause>", the file's own open error.
[[nodiscard]] core::Result<FileLogger> NewFileLogger(
    const config::Paths& paths, core::Level level,
    platform::RotationOptions rotation = kHostLogRotation);

}  // namespace dovrik::nativehost
