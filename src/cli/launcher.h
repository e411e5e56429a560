// The two programs behind the dovrik command. The installed `dovrik` is a small launcher that runs
// the commands which only talk to a daemon (and version) itself; every other command (the daemon,
// get, update, the help of the whole tree, ...) runs in the complete program, which the launcher
// becomes by exec, keeping its process id, arguments and standard streams. Loading the complete
// program's libraries (TLS, torrents, archives, SQLite, the desktop bus) costs a light command many
// times its own run. The complete program lies at a fixed place relative to the launcher (under
// libexec when installed, in the build tree alike) and also runs every command on its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace dovrik::cli {

// Whether the launcher's tree (root) runs args itself: args name one of its commands (by name or
// alias, after the root's flags), or name no command but ask for --version. The help and
// completion commands describe the whole tree and run in the complete program. False in a launcher
// that a launcher started as the complete program.
bool RunsInLauncher(const RootCommand& root, const std::vector<std::string>& args);

// Replaces the process with the complete program, given argv (argv[0] kept). Returns only when it
// cannot, with the exit status after printing why on err; also when this launcher was itself
// started as the complete program (an installation holding a launcher in that place).
int ExecCompleteProgram(char** argv, std::FILE* err);

// For the complete program, first thing in main: when a launcher started it, the launcher's path
// is this program's own from now on (what a copy of it starts, what an update replaces, what the
// desktop registers). Error: the launcher belongs to another build.
core::Error AdoptLauncher();

}  // namespace dovrik::cli
