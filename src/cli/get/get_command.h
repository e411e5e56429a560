// `dovrik get <url>`: one http(s) download in this process with a private engine, no daemon.
#pragma once

#include "cli/command.h"

namespace dovrik::get {

void RegisterGetCommand(cli::Command& root);

}  // namespace dovrik::get
