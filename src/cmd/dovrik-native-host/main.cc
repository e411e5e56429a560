// Entry of dovrik-native-host, started by a web browser through its native-messaging registration.
// Standard output carries only protocol frames: the real descriptor is kept for the frame writer
// and descriptor 1 points at /dev/null, so no library or stray print can corrupt the channel.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/signals.h"
#include "config/instance.h"
#include "config/paths.h"
#include "core/log.h"
#include "core/version.h"
#include "nativehost/file_logger.h"
#include "nativehost/framing.h"
#include "nativehost/host.h"
#include "platform/env.h"

namespace {

using namespace dovrik;

// The protocol's own descriptor for the real standard output; -1 when it cannot be kept apart.
int TakeStdout() {
  const int proto = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return -1;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    ::close(proto);
    if (null >= 0) ::close(null);
    return -1;
  }
  ::close(null);
  return proto;
}

int Run() {
  const int proto = TakeStdout();
  if (proto < 0) return 1;

  nativehost::Options opts;
  opts.version = std::string(core::Version());
  auto paths = config::ResolvePaths();
  std::shared_ptr<platform::RotatingFileWriter> log_file;
  core::Logger logger;
  if (!paths) {
    opts.connect =
        [cause = paths.error()](const core::Context&) -> core::Result<nativehost::ClientPtr> {
      return core::Fail(
          core::Annotate(config::ErrDaemonNotRunning,
                         "cannot resolve the Dovrik directories: " + cause.Message()));
    };
  } else {
    opts.paths = *paths;
    const core::Level level = platform::Getenv("DOVRIK_NATIVE_HOST_DEBUG").empty()
                                  ? core::Level::kInfo
                                  : core::Level::kDebug;
    // Without a usable log folder the host still serves the browser, silently.
    if (auto file = nativehost::NewFileLogger(*paths, level)) {
      logger = file->logger;
      log_file = file->file;
    }
  }
  core::SetDefaultLogger(logger);
  opts.logger = logger;

  cli::SignalContext signals;
  auto in = nativehost::NewFdReader(STDIN_FILENO);
  auto out = nativehost::NewFdWriter(proto);
  auto result = nativehost::Run(signals.Context(), *in, *out, std::move(opts));
  int code = 0;
  if (!result && !signals.Context().IsDone()) {
    logger.Error("native host failed", {core::Attr("error", result.error().Message())});
    code = 1;
  }
  signals.Stop();
  if (log_file) (void)log_file->Close();
  return code;
}

}  // namespace

int main() { return Run(); }
