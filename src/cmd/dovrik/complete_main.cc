// Entry of the complete dovrik program (see cli/launcher.h), which the launcher becomes for the
// commands it does not run itself and which also runs every command on its own: builds the whole
// command tree once and runs the command line under a context that the first interrupt or
// termination signal cancels.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/browser/browser_command.h"
#include "cli/client_commands.h"
#include "cli/command.h"
#include "cli/get/get_command.h"
#include "cli/handle/handle_command.h"
#include "cli/launcher.h"
#include "cli/signals.h"
#include "cli/update/update_command.h"
#include "daemon/builtin_features.h"
#include "daemon/run.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  if (core::Error e = cli::AdoptLauncher()) {
    std::fprintf(stderr, "dovrik: %s\n", e.Message().c_str());
    return 1;
  }
  auto root = cli::NewRootCommand();
  cli::RegisterClientCommands(*root);
  get::RegisterGetCommand(*root);
  update::RegisterUpdateCommand(*root);
  browser::RegisterBrowserCommand(*root);
  handle::RegisterHandleCommand(*root);
  daemon::RegisterDaemonCommand(*root);
  daemon::RegisterBuiltinFeatures(feature::Features());

  std::vector<std::string> args(argv + 1, argv + argc);
  cli::SignalContext signals;
  int code = cli::RunCLI(*root, signals.Context(), args, stdin, stdout, stderr);
  // An abandoned shutdown still has threads inside the daemon: no destructor may run.
  if (daemon::MustExitAtOnce()) daemon::ExitProcess(code);
  signals.Stop();
  return code;
}
