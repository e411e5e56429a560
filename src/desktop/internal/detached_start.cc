/*
 * Resolves the name on the PATH of the moment, then hands the full command to the platform's start
 * and watch.
 */
#include "desktop/internal/detached_start.h"

#include "core/context.h"
#include "platform/detached.h"
#include "platform/env.h"
#include "platform/process.h"

namespace dovrik::desktop {

core::Result<void> StartDetached(const std::string& name, const std::vector<std::string>& args,
                                 bool ignore_exit) {
  auto path = platform::LookPath(name, platform::Getenv("PATH"));
  if (!path) return core::Fail(path.error());
  // argv[0] is the path that was found; the bare name travels separately.
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::StartAndWatch(core::Context::Background(), argv, name, ignore_exit);
}

}  // namespace dovrik::desktop
