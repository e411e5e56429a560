// The programs behind the dovrik command. The installed `dovrik` is a small launcher that runs the
// commands which only talk to a daemon (and version) itself; `get` runs in the get program, which
// links only the engine and what a download needs; every other command (the daemon, update, the
// help of the whole tree, ...) runs in the complete program. The launcher becomes either by exec,
// keeping its process id, arguments and standard streams. Loading the complete program's libraries
// (torrents, archives, SSH, the desktop bus) costs a light command many times its own run, and a
// small download several times its transfer. Both programs lie at fixed places relative to the
// launcher (under libexec when installed, in the build tree alike); the complete program also runs
// every command on its own, get included.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace dovrik::cli {

// Whether the launcher's tree (root) runs args itself: args name one of its commands (by name or
// alias, after the root's flags), or name no command but ask for --version. The help, the
// completion script and the completion query (__complete) describe the whole tree and run in the
// complete program. False in a launcher that a launcher started as the complete program.
bool RunsInLauncher(const RootCommand& root, const std::vector<std::string>& args);

// The program that runs a command line the launcher hands on.
enum class HandOff { kComplete, kGet };

// kGet when args (as RunsInLauncher reads them) name the get command, else kComplete.
HandOff HandOffFor(const RootCommand& root, const std::vector<std::string>& args);

// Replaces the process with the program to, given argv (argv[0] kept). Returns only when it
// cannot, with the exit status after printing why on err; also when this launcher was itself
// started as one of the programs (an installation holding a launcher in that place).
int ExecProgram(HandOff to, char** argv, std::FILE* err);

// For the complete and the get program, first thing in main: when a launcher started it, the
// launcher's path is this program's own from now on (what a copy of it starts, what an update
// replaces, what the desktop registers). Error: the launcher belongs to another build.
[[nodiscard]] core::Result<void> AdoptLauncher();

// The whole main of the complete and the get program: AdoptLauncher (its error printed, status 1),
// then the root command with what add registers runs argv under a SignalContext. After a command
// that called EndAtOnceAfterCommand, the process ends there with the command's status.
int RunHandedOnProgram(int argc, char** argv, const std::function<void(RootCommand&)>& add);

// For a command that leaves threads running on objects it must not destroy: a shutdown abandoned
// at its bound, or a finished download whose engine has nothing left to do that the exit would not
// do sooner. Once the command has returned (its error printed), the program flushes the standard
// streams and ends without running destructors.
void EndAtOnceAfterCommand();

}  // namespace dovrik::cli
