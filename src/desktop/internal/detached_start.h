// Starting a long-lived program that is not waited for (a file opener, the desktop application):
// found on the search path, started detached (a session of its own, streams on /dev/null) and
// watched for 3 seconds, so that a program failing at once is reported and one that keeps running
// is left to run. Safe from any thread; blocks for at most the watch.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace dovrik::desktop {

// Starts name (looked up on PATH) with args. Errors: the search's error unchanged; "start <name>:
// <cause>" when it cannot start; "<name> failed (exit status N)" when it ends within the watch
// with a non-zero status (N is -1 for a signal), unless ignore_exit.
[[nodiscard]] core::Result<void> StartDetached(const std::string& name,
                                               const std::vector<std::string>& args,
                                               bool ignore_exit);

}  // namespace dovrik::desktop
