// `dovrik version`: the build's version, toolchain and platform, as text or (--json) JSON. Needs no
// daemon.
#pragma once

#include "cli/command.h"
#include "core/json_fwd.h"

namespace dovrik::cli {

// What `dovrik version --json` prints: version, commit and date (left out when empty), compiler,
// os, arch.
core::Json VersionInfo();

void RegisterVersionCommand(Command& root);

}  // namespace dovrik::cli
