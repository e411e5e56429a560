// The running program's own file, for starting a copy of it (the daemon, the native host) or
// writing its path into a manifest. Safe from any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace dovrik::platform {

// The absolute path of the running executable with links resolved (the link's own target when
// resolving fails), or the path given to SetExecutablePath. "locate the running executable:
// <reason>" when the system does not say.
[[nodiscard]] core::Result<std::string> ExecutablePath();

// Makes path the answer of ExecutablePath: for a program that another one started in its own
// stead, and stands for it. Called before any other thread starts.
void SetExecutablePath(std::string path);

// Runs the program at path in place of this one (same pid, streams and environment), with argv as
// its arguments. Returns only when that fails: "cannot run <path>: <reason>".
core::Result<void> ReplaceProcess(const std::string& path, char** argv);

}  // namespace dovrik::platform
