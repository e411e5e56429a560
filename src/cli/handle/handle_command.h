// `dovrik handle -- <link or file>`: the hidden command the desktop starts for the registered URL
// schemes and file types. It checks the argument before any daemon is contacted, then hands it to
// the daemon through the API client (adding downloads, or opening the user interface) and prints
// nothing when that succeeds.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "core/error.h"

namespace dovrik::handle {

void RegisterHandleCommand(cli::Command& root);

// err as the command reports it: one holding a ValidationError becomes a usage error (exit status
// 2) "cannot open <quoted arg, secrets redacted>: <err>"; any other stays as it is.
core::Error HandleError(std::string_view arg, core::Error err);

}  // namespace dovrik::handle
