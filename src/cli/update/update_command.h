// `dovrik update check|apply|rollback`: through the running daemon's local API when one is
// advertised, otherwise with a private updater in this process while it holds the daemon lock, so
// that no daemon starts and changes the installation meanwhile. Never starts the daemon.
#pragma once

#include "cli/command.h"

namespace dovrik::update {

void RegisterUpdateCommand(cli::Command& root);

}  // namespace dovrik::update
