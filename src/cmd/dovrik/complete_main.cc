// Entry of the complete dovrik program (see cli/launcher.h), which the launcher becomes for the
// commands it does not run itself and which also runs every command on its own: builds the whole
// command tree once and runs the command line under a context that the first interrupt or
// termination signal cancels.
#include "cli/browser/browser_command.h"
#include "cli/client_commands.h"
#include "cli/command.h"
#include "cli/daemon/run.h"
#include "cli/get/get_command.h"
#include "cli/handle/handle_command.h"
#include "cli/launcher.h"
#include "cli/update/update_command.h"
#include "daemon/builtin_features.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  return cli::RunHandedOnProgram(
      argc, argv,
      [](cli::RootCommand& root) {
        cli::RegisterClientCommands(root);
        get::RegisterGetCommand(root);
        update::RegisterUpdateCommand(root);
        browser::RegisterBrowserCommand(root);
        handle::RegisterHandleCommand(root);
        daemon_command::RegisterDaemonCommand(root);
        daemon::RegisterBuiltinFeatures(feature::Features());
      });
}
