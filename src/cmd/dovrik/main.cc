// Entry of the dovrik launcher (see cli/launcher.h): the commands that talk to a daemon, and
// version, run here under a context that the first interrupt or termination signal cancels; get
// goes to the get program, every other command line to the complete program.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/client_commands.h"
#include "cli/command.h"
#include "cli/launcher.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  auto root = cli::NewRootCommand();
  cli::RegisterClientCommands(*root);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!cli::RunsInLauncher(*root, args)) {
    return cli::ExecProgram(cli::HandOffFor(*root, args), argv, stderr);
  }
  cli::SignalContext signals;
  int code = cli::RunCLI(*root, signals.Context(), args, stdin, stdout, stderr);
  signals.Stop();
  return code;
}
