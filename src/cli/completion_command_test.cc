/*
 * Checks the candidates offered for a partly typed command line, and that a script exists for each
 * supported shell. A small command tree is built for the purpose, so the expected words depend
 * only on that tree and the flags every tree starts with. Each table row holds the words typed so
 * far, the last one being the word under completion, and the exact candidates in order.
 */
#include "cli/completion_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dovrik::cli {
namespace {

using ::testing::ElementsAreArray;

// A tree with a group, an alias, a hidden command, flags with and without values and a command
// that offers values for its first argument.
std::unique_ptr<RootCommand> CompletionTree() {
  // The flags --json, --no-start, --version, --home and --help that a row below expects are not
  // added in this function; they come with the command classes themselves.
  auto root = NewRootCommand();
  Command& queue = root->AddCommand(CommandInfo{.name = "queue", .short_help = "q"});
  Command& create = queue.AddCommand(CommandInfo{
      .name = "create", .short_help = "c", .action = [](Invocation&) -> core::Result<void> {
        return {};
      }});
  create.AddIntFlag("max-active", 0, "n");
  create.AddBoolFlag("sequential", 0, "s");
  queue.AddCommand(CommandInfo{.name = "list",
                               .aliases = {"ls"},
                               .short_help = "l",
                               .action = [](Invocation&) -> core::Result<void> { return {}; }});
  root->AddCommand(CommandInfo{.name = "handle",
                               .short_help = "h",
                               .action = [](Invocation&) -> core::Result<void> { return {}; },
                               .hidden = true});
  Command& get = root->AddCommand(CommandInfo{
      .name = "settings-get",
      .short_help = "g",
      .action = [](Invocation&) -> core::Result<void> { return {}; },
      .complete_args =
          [](const std::vector<std::string>& args) {
            // args holds the arguments before the word being completed, so it is empty for
            // "downloads." and already has one entry for "network" followed by an empty word. The
            // lambda returns all three values whatever was typed; CompletionCandidates does the
            // prefix filtering.
            return args.empty() ? std::vector<std::string>{"downloads", "downloads.dir", "network"}
                                : std::vector<std::string>{};
          }});
  get.AddStringFlag("format", 'f', "f");
  return root;
}

TEST(CompletionCandidates, FollowsTheTreeFlagsAndArguments) {
  auto root = CompletionTree();
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // An empty last word matches every name, while an empty list means there is no word to complete
  // and yields nothing.
  const std::vector<Row> rows = {
      {"commands, hidden left out", {""}, {"queue", "settings-get"}},
      {"a prefix", {"q"}, {"queue"}},
      {"subcommands", {"queue", ""}, {"create", "list"}},
      {"through an alias",
       {"queue", "ls", "--"},
       {"--json", "--no-start", "--version", "--home", "--help"}},
      {"flags of the command and the root", {"queue", "create", "--s"}, {"--sequential"}},
      {"a global flag before the command", {"--json", "queue", "c"}, {"create"}},
      {"a flag's value is the shell's to offer", {"settings-get", "--format", ""}, {}},
      {"after a flag and its value",
       {"settings-get", "-f", "x", "down"},
       {"downloads", "downloads.dir"}},
      {"an inline value takes no word",
       {"settings-get", "--format=x", "downloads."},
       {"downloads.dir"}},
      {"a dotted prefix", {"settings-get", "downloads."}, {"downloads.dir"}},
      {"only the first argument has values", {"settings-get", "network", ""}, {}},
      {"a command name as an argument stays an argument", {"settings-get", "queue", ""}, {}},
      {"after -- nothing is a flag", {"settings-get", "--", "--"}, {}},
      {"a leaf without values", {"queue", "create", "night"}, {}},
      {"no word", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ElementsAreArray compares order and count too, so an extra, missing or reordered candidate
    // fails the row.
    EXPECT_THAT(CompletionCandidates(*root, row.words), ElementsAreArray(row.want));
  }
}

TEST(CompletionScript, OneForEachShell) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    auto script = CompletionScript(shell);
    // The assertion has to stop the test here, because the next check dereferences the script.
    ASSERT_TRUE(script.has_value());
    EXPECT_NE(script->find("__complete --"), std::string::npos);
  }
  EXPECT_FALSE(CompletionScript("tcsh").has_value());
}

}  // namespace
}  // namespace dovrik::cli
