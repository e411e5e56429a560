/*
 * Builds the logger in layers: a rotating file, a JSON handler writing to it, a redacting handler
 * around that, and fixed attributes on top. A directory that cannot be made or a file that cannot
 * be opened ends the call with an error.
 */
#include "nativehost/file_logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "security/redacting_handler.h"

namespace dovrik::nativehost {

core::Result<FileLogger> NewFileLogger(const config::Paths& paths, core::Level level,
                                       platform::RotationOptions rotation) {
  if (paths.logs.empty()) return core::Fail(core::Error::New("nativehost: no log directory"));
  if (auto made = platform::MakeDirs(paths.logs, 0700); !made) {
    return core::Fail(core::Wrap(made.error(), "nativehost: create log directory"));
  }
  const std::string path = paths.logs + "/native-host.log";
  struct stat st {};
  // Mode 0644 & 077 is 044, so that file is narrowed; 0600 gives 0 and is left alone.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  auto file = platform::RotatingFileWriter::Open(path, rotation);
  if (!file) return core::Fail(file.error());
  // Must come before the return, which moves the pointer out of *file.
  auto handler = security::NewRedactingHandler(core::NewJSONHandler(*file, {.level = level}));
  core::Logger logger = core::Logger(std::move(handler))
                            .With({core::Attr("component", "native-host"),
                                   core::Attr("pid", static_cast<int64_t>(::getpid()))});
  return FileLogger{.logger = std::move(logger), .file = std::move(*file)};
}

}  // namespace dovrik::nativehost
