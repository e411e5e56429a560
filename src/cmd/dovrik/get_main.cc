// Entry of the get program (see cli/launcher.h), which the launcher becomes for `dovrik get`: the
// root command with get alone, so that a download loads only the libraries of the engine and the
// transfer.
#include "cli/command.h"
#include "cli/get/get_command.h"
#include "cli/launcher.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  return cli::RunHandedOnProgram(argc, argv,
                                 [](cli::RootCommand& root) { get::RegisterGetCommand(root); });
}
