#include "cli/launcher.h"

#include <gtest/gtest.h>

#include "cli/client_commands.h"

namespace dovrik::cli {
namespace {

// The launcher's own tree: what it runs itself, and what goes to the complete program.
TEST(RunsInLauncher, RunsTheClientCommandsAndHandsOnEverythingElse) {
  auto root = NewRootCommand();
  RegisterClientCommands(*root);
  struct Case {
    std::vector<std::string> args;
    bool here;
  };
  const Case cases[] = {
      {{"version"}, true},
      {{"--version"}, true},
      {{"--json", "list"}, true},
      {{"ls"}, true},  // an alias
      {{"--home", "/tmp/h", "queue", "create", "q"}, true},
      {{"--home=/tmp/h", "status"}, true},
      {{"list", "--help"}, true},
      // The value of --home is no command, whatever it reads.
      {{"--home", "list", "get", "http://x/"}, false},
      {{"get", "http://x/"}, false},
      {{"daemon", "--background"}, false},
      {{"--json", "update", "check"}, false},
      {{"handle", "--", "magnet:?x"}, false},
      // The help and completion of the whole tree, and no command at all.
      {{}, false},
      {{"--help"}, false},
      {{"help", "list"}, false},
      {{"completion", "bash"}, false},
      {{"__complete", "--", "g"}, false},
      {{"--home", "/tmp/h", "__complete", "--", "list", "--"}, false},
      {{"--version=false"}, false},
      {{"--home"}, false},
      {{"lsit"}, false},  // the complete program suggests among every command
      {{"--", "list"}, false},
      {{"--version", "--", "list"}, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(RunsInLauncher(*root, c.args), c.here);
  }
}

// Of what the launcher hands on, get goes to the get program, whatever flags of the root come
// first.
TEST(HandOffFor, GivesGetToTheGetProgram) {
  auto root = NewRootCommand();
  RegisterClientCommands(*root);
  struct Case {
    std::vector<std::string> args;
    HandOff to;
  };
  const Case cases[] = {
      {{"get", "http://x/"}, HandOff::kGet},
      {{"--json", "get", "http://x/"}, HandOff::kGet},
      {{"--home", "list", "get", "http://x/"}, HandOff::kGet},
      {{"--home=/tmp/h", "get", "--help"}, HandOff::kGet},
      {{"help", "get"}, HandOff::kComplete},
      {{"--home", "get", "daemon"}, HandOff::kComplete},
      {{"update", "get"}, HandOff::kComplete},
      {{"--", "get", "http://x/"}, HandOff::kComplete},
      {{}, HandOff::kComplete},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(HandOffFor(*root, c.args), c.to);
  }
}

}  // namespace
}  // namespace dovrik::cli
