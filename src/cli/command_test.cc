/*
 * Runs whole argument lists through RunCLI against a small tree and checks the exit status and
 * both output streams. The actions that Tree registers all end in Record, which notes what the
 * action saw and then returns the failure planted in fail_with, or succeeds. RunTree captures the
 * streams afresh for each run while the tree persists, so a test can run it repeatedly and read
 * the flag handles afterwards. The fixture saves, clears and restores DOVRIK_HOME, because --home
 * changes the environment of the whole process.
 */
#include "cli/command.h"

#include <stdlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/stream_testing.h"
#include "config/instance.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/env.h"

namespace dovrik::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree shaped like the real one: a leaf with flags, a group with leaves, a hidden command
// and a command whose action returns whatever the test asks for.
struct Tree {
  std::unique_ptr<RootCommand> root = NewRootCommand();
  // These handles point at flags owned by the tree under root. After a run they still show that
  // run's values, until the next run resets them.
  const Flag<bool>* quiet = nullptr;
  const Flag<int64_t>* connections = nullptr;
  const Flag<std::vector<std::string>>* headers = nullptr;
  const Flag<std::string>* dir = nullptr;
  // Holds what the latest action received. A run that fails before its action leaves the previous
  // values here.
  std::vector<std::string> seen_args;
  std::string seen_home;
  // A default constructed error means no failure; Record tests it as a boolean.
  core::Error fail_with;
  // Counts actions reached, so 0 after a failed run shows that the failure came before the action.
  int runs = 0;

  // The actions capture this, so a Tree has to stay at its address once built. The fixture keeps
  // it as a member and helpers take it by reference.
  Tree() {
    auto& get = root->AddCommand(CommandInfo{
        .name = "get",
        .short_help = "Download one file",
        .long_help = "Download one file without a daemon.",
        .args = ExactArgs(1),
        .action = [this](Invocation& inv) { return Record(inv); },
    });
    quiet = &get.AddBoolFlag("quiet", 'q', "print nothing but the result");
    // The default is not zero, so a test can tell a return to the default from mere clearing. The
    // same goes for "here" on --dir.
    connections = &get.AddIntFlag("connections", 'c', "connections to open", 4);
    headers = &get.AddListFlag("header", 'H', "extra request header");
    dir = &get.AddStringFlag("dir", 'd', "target folder", "here");

    // With neither an action nor a validator this is a group: alone it prints its help, and a word
    // that names no child is an unknown command.
    auto& queue = root->AddCommand(CommandInfo{.name = "queue", .short_help = "Manage queues"});
    queue.AddCommand(CommandInfo{
        .name = "list",
        .aliases = {"ls"},
        .short_help = "List queues",
        .args = ExactArgs(0),
        .action = [this](Invocation& inv) { return Record(inv); },
    });
    queue.AddCommand(CommandInfo{
        .name = "create",
        .short_help = "Create a queue",
        .args = ExactArgs(1),
        .action = [this](Invocation& inv) { return Record(inv); },
    });
    root->AddCommand(CommandInfo{
        .name = "remove",
        .aliases = {"rm"},
        .short_help = "Remove tasks",
        .args = MinArgs(1),
        .action = [this](Invocation& inv) { return Record(inv); },
    });
    root->AddCommand(CommandInfo{
        .name = "settings",
        .short_help = "Show settings",
        .args = MaxArgs(1),
        .action = [this](Invocation& inv) { return Record(inv); },
    });
    // The second argument may look like a flag, as in "set downloads.retry -1", so flags are read
    // only before the first argument.
    root->AddCommand(CommandInfo{
        .name = "set",
        .short_help = "Change one setting",
        .args = ExactArgs(2),
        .action = [this](Invocation& inv) { return Record(inv); },
        .flags_before_args = true,
    });
    root->AddCommand(CommandInfo{
        .name = "handle",
        .short_help = "Hand a link to the daemon",
        .args = ExactArgs(1),
        .action = [this](Invocation& inv) { return Record(inv); },
        .hidden = true,
    });
  }

  // The bookkeeping comes before the planted failure, so a failing action still counts as a run
  // and leaves its arguments. The JSON object is printed only on success.
  core::Result<void> Record(Invocation& inv) {
    ++runs;
    seen_args = inv.args;
    seen_home = platform::Getenv("DOVRIK_HOME");
    if (fail_with) return core::Fail(fail_with);
    if (inv.json()) return PrintJSON(inv.out, core::Json{{"ok", true}});
    return {};
  }
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome RunTree(Tree& tree, std::vector<std::string> args,
                const core::Context& ctx = core::Context::Background()) {
  // New streams for every call, so an Outcome holds the text of one run only.
  CapturedStream out, err;
  int code = RunCLI(*tree.root, ctx, args, stdin, out.get(), err.get());
  return {code, out.Text(), err.Text()};
}

// Keeps DOVRIK_HOME as the test found it.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::Getenv("DOVRIK_HOME");
    // The saved string is empty both for an unset variable and for an empty one. had_ tells them
    // apart, so TearDown can unset the variable instead of leaving it set to nothing.
    had_ = ::getenv("DOVRIK_HOME") != nullptr;
    ::unsetenv("DOVRIK_HOME");
  }
  void TearDown() override {
    if (had_) {
      ::setenv("DOVRIK_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("DOVRIK_HOME");
    }
  }
  // GoogleTest builds a new fixture for each test, so flags, counters and added commands never
  // carry over from one test to another.
  Tree tree;

 private:
  std::string saved_;
  bool had_ = false;
};

// The rows fail in parsing or validation, before an action is reached. The hint names the deepest
// command found even when the bad flag comes first: "--bogus=1 queue list" points to "dovrik queue
// list", so the words after the flag still have to be resolved.
TEST_F(CommandTest, UsageErrorsPrintTheMessageAndTheHintOfTheChosenCommand) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    std::string hint_path;
  } rows[] = {
      {.name = "exact count",
       .args = {"get"},
       .message = "dovrik get expects 1 argument(s), got 0",
       .hint_path = "dovrik get"},
      {.name = "exact count, too many",
       .args = {"get", "a", "b"},
       .message = "dovrik get expects 1 argument(s), got 2",
       .hint_path = "dovrik get"},
      {.name = "minimum",
       .args = {"remove"},
       .message = "dovrik remove expects at least 1 argument(s)",
       .hint_path = "dovrik remove"},
      {.name = "maximum",
       .args = {"settings", "a", "b"},
       .message = "dovrik settings expects at most 1 argument(s), got 2",
       .hint_path = "dovrik settings"},
      {.name = "nested exact count",
       .args = {"queue", "create"},
       .message = "dovrik queue create expects 1 argument(s), got 0",
       .hint_path = "dovrik queue create"},
      {.name = "argument to a group",
       .args = {"queue", "foo"},
       .message = "unknown command \"foo\" for \"dovrik queue\"",
       .hint_path = "dovrik queue"},
      {.name = "unknown command of the root",
       .args = {"bogus"},
       .message = "unknown command \"bogus\" for \"dovrik\"",
       .hint_path = "dovrik"},
      {.name = "unknown flag after the command",
       .args = {"get", "--bogus", "u"},
       .message = "unknown flag: --bogus",
       .hint_path = "dovrik get"},
      {.name = "unknown flag before the command",
       .args = {"--bogus=1", "queue", "list"},
       .message = "unknown flag: --bogus",
       .hint_path = "dovrik queue list"},
      {.name = "unknown shorthand",
       .args = {"get", "-x", "u"},
       .message = "unknown shorthand flag: 'x' in -x",
       .hint_path = "dovrik get"},
      {.name = "flag of another command",
       .args = {"queue", "list", "--quiet"},
       .message = "unknown flag: --quiet",
       .hint_path = "dovrik queue list"},
      {.name = "missing flag value",
       .args = {"get", "u", "--dir"},
       .message = "flag needs an argument: --dir",
       .hint_path = "dovrik get"},
      {.name = "integer flag that is no number",
       .args = {"get", "-c", "many", "u"},
       .message = "invalid argument \"many\" for \"--connections\" flag: not a whole number",
       .hint_path = "dovrik get"},
      {.name = "integer flag out of range",
       .args = {"get", "--connections=99999999999999999999", "u"},
       .message =
           "invalid argument \"99999999999999999999\" for \"--connections\" flag: value out of "
           "range",
       .hint_path = "dovrik get"},
  };
  // The rows share one tree, so the final check that runs is 0 covers the whole table.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = RunTree(tree, row.args);
    // Standard output must stay empty, so that a script reading results never receives an error
    // text as data.
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "dovrik: " + row.message + "\nRun '" + row.hint_path + " --help' for usage.\n");
  }
  EXPECT_EQ(tree.runs, 0);
}

// "queu" is one letter short of "queue", close enough for a suggestion, which is printed between
// the message and the hint. "handel" is just as near to "handle", but that command is hidden.
TEST_F(CommandTest, UnknownCommandSuggestsSimilarNames) {
  Outcome o = RunTree(tree, {"queu"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err,
            "dovrik: unknown command \"queu\" for \"dovrik\"\n\nDid you mean this?\n\tqueue\n"
            "Run 'dovrik --help' for usage.\n");
  // Hidden commands are never suggested.
  EXPECT_THAT(RunTree(tree, {"handel"}).err, Not(HasSubstr("Did you mean")));
}

TEST_F(CommandTest, HelpAndGroupsSucceedWithTheirHelp) {
  // No words at all select the root, which has no action and so prints its help on standard output
  // with status 0.
  Outcome root = RunTree(tree, {});
  EXPECT_EQ(root.code, 0);
  EXPECT_EQ(root.err, "");
  EXPECT_THAT(root.out, HasSubstr("Dovrik is a cross-platform download manager."));
  EXPECT_THAT(root.out, HasSubstr("Download one file"));
  EXPECT_THAT(root.out, Not(HasSubstr("Download one file without")));  // the leaf's long help
  // "handle" is registered as hidden and must not be listed.
  EXPECT_THAT(root.out, Not(HasSubstr("handle")));
  // Commands are listed by name, whatever the order they were added in.
  EXPECT_LT(root.out.find("get"), root.out.find("queue"));
  EXPECT_LT(root.out.find("queue"), root.out.find("remove"));
  EXPECT_LT(root.out.find("remove"), root.out.find("settings"));

  Outcome group = RunTree(tree, {"queue"});
  EXPECT_EQ(group.code, 0);
  EXPECT_THAT(group.out, HasSubstr("List queues"));
  EXPECT_THAT(group.out, HasSubstr("ls"));

  // "get" requires one argument and receives none here, yet the run succeeds: --help is served
  // before the arguments are validated.
  Outcome leaf = RunTree(tree, {"get", "--help"});
  EXPECT_EQ(leaf.code, 0);
  EXPECT_THAT(leaf.out, HasSubstr("Download one file without a daemon."));
  EXPECT_THAT(leaf.out, HasSubstr("--connections"));
  EXPECT_EQ(tree.runs, 0);
}

// Covers the spellings of a flag in one line. -q is a switch and consumes nothing, -c takes the
// next word, and -H and --header= feed the same list in order. After "--" the word "-dash-url" is
// an argument despite its dash.
TEST_F(CommandTest, ParsesFlagsArgumentsAndAliases) {
  Outcome o = RunTree(
      tree, {"--json", "get", "-q", "-H", "A: 1", "--header=B: 2", "-c", "8", "--", "-dash-url"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(tree.seen_args, std::vector<std::string>{"-dash-url"});
  EXPECT_TRUE(tree.quiet->value());
  EXPECT_EQ(tree.connections->value(), 8);
  EXPECT_TRUE(tree.connections->changed());
  EXPECT_EQ(tree.headers->value(), (std::vector<std::string>{"A: 1", "B: 2"}));
  // --dir was not given, so it reads as its default and is not marked as changed.
  EXPECT_EQ(tree.dir->value(), "here");
  EXPECT_FALSE(tree.dir->changed());

  // A global flag after the command's name; a word naming another command is an argument.
  EXPECT_EQ(RunTree(tree, {"remove", "version", "queue", "--json"}).code, 0);
  // "remove" has no children, so "version" and "queue" are plain arguments, while --json is still
  // taken out as a flag of the root.
  EXPECT_EQ(tree.seen_args, (std::vector<std::string>{"version", "queue"}));
  EXPECT_EQ(RunTree(tree, {"queue", "ls"}).code, 0);
  // One action each for "get", "remove" and "queue ls".
  EXPECT_EQ(tree.runs, 3);
}

TEST_F(CommandTest, FlagsBeforeArgsEndAtTheFirstArgument) {
  // --json stands before the first argument and is read as a flag. "-1" comes after
  // "downloads.retry" and is kept as an argument rather than read as a shorthand.
  Outcome o = RunTree(tree, {"--json", "set", "downloads.retry", "-1"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(tree.seen_args, (std::vector<std::string>{"downloads.retry", "-1"}));
  EXPECT_EQ(o.out, "{\n  \"ok\": true\n}\n");

  // After the first argument even a global flag is an argument.
  o = RunTree(tree, {"set", "a.b", "1", "--json"});
  // "a.b", "1" and "--json" make three arguments where two are expected. As --json was not read as
  // a flag, the failure is reported as text only.
  EXPECT_EQ(o.code, kExitUsage);
  EXPECT_THAT(o.err, HasSubstr("dovrik set expects 2 argument(s), got 3"));
  EXPECT_EQ(o.out, "") << "no JSON was asked for";
}

// The first run sets every flag of "get" and the second sets none, so whatever the handles show
// afterwards comes from the reset. The list flag matters most, since values add up within a run
// and would pile up across runs.
TEST_F(CommandTest, EveryRunStartsFromTheDefaults) {
  ASSERT_EQ(RunTree(tree, {"get", "-q", "-c", "9", "-H", "A: 1", "-d", "there", "u"}).code, 0);
  ASSERT_EQ(RunTree(tree, {"get", "u"}).code, 0);
  EXPECT_FALSE(tree.quiet->value());
  EXPECT_FALSE(tree.quiet->changed());
  EXPECT_EQ(tree.connections->value(), 4);
  EXPECT_FALSE(tree.connections->changed());
  EXPECT_TRUE(tree.headers->value().empty());
  EXPECT_EQ(tree.dir->value(), "here");
  EXPECT_FALSE(tree.root->Globals().json->value());
}

TEST_F(CommandTest, HomeIsExportedAbsoluteBeforeTheCommandRuns) {
  // The path is relative, has a ".." step and ends in a slash. The result is the current folder
  // plus "box", and "portable" need not exist because the path is normalised as text.
  ASSERT_EQ(RunTree(tree, {"--home", "portable/../box/", "get", "u"}).code, 0);
  EXPECT_EQ(tree.seen_home, (std::filesystem::current_path() / "box").string());
  // The flag works after the command's name too, and a path that is already absolute and normal is
  // exported unchanged.
  ASSERT_EQ(RunTree(tree, {"get", "u", "--home=/tmp/dovrik-home"}).code, 0);
  EXPECT_EQ(tree.seen_home, "/tmp/dovrik-home");
  // Without the flag the environment is left as it is.
  ::setenv("DOVRIK_HOME", "/from/env", 1);
  ASSERT_EQ(RunTree(tree, {"get", "u"}).code, 0);
  EXPECT_EQ(tree.seen_home, "/from/env");
  // A usage error stops the run before anything is exported.
  ::unsetenv("DOVRIK_HOME");
  // "get" lacks its argument, so validation fails before RootPreRun can export "/x".
  ASSERT_EQ(RunTree(tree, {"--home", "/x", "get"}).code, 2);
  EXPECT_EQ(platform::Getenv("DOVRIK_HOME"), "");
}

// "remove x" passes validation, so each outcome follows from the planted error alone. Wrapping
// must not hide the cause: a wrapped cancellation still gives 130, and a wrapped
// ErrDaemonNotRunning still gives 3. In the last row the control characters are dropped and the
// printable rest stays, so ESC followed by "[2J" is shown as "[2J".
TEST_F(CommandTest, FailuresOfActions) {
  struct Row {
    const char* name;
    core::Error fail;
    int code;
    std::string err;
  } rows[] = {
      {.name = "plain failure",
       .fail = core::Error::New("disk full"),
       .code = 1,
       .err = "dovrik: disk full\n"},
      {.name = "silent exit prints nothing", .fail = SilentExitError(1), .code = 1, .err = ""},
      {.name = "interrupted",
       .fail = core::Wrap(core::ErrCanceled, "GET /api/v1/tasks"),
       .code = 130,
       .err = "dovrik: interrupted\n"},
      {.name = "daemon not running gets the start hint",
       .fail = core::Wrap(config::ErrDaemonNotRunning, "connect"),
       .code = 3,
       .err = "dovrik: connect: Dovrik daemon is not running\n"
              "Start it with \"dovrik daemon --background\".\n"},
      {.name = "no start hint when the message names the daemon command",
       .fail = core::Wrapf(config::ErrDaemonNotRunning, "dovrik daemon --background failed"),
       .code = 3,
       .err = "dovrik: dovrik daemon --background failed: Dovrik daemon is not running\n"},
      {.name = "operation error",
       .fail = MakeOpError("queue main", core::Error::New("conflict")),
       .code = 1,
       .err = "dovrik: queue main: conflict\n"},
      {.name = "usage error of an action",
       .fail = UsageError("--trash needs --delete-files"),
       .code = 2,
       .err = "dovrik: --trash needs --delete-files\nRun 'dovrik remove --help' for usage.\n"},
      {.name = "texts from servers cannot drive the terminal",
       .fail = core::Error::New("http (500): \x1b[2J\x1b]0;owned\x07gone\u202e\u009b"
                                "1m"),
       .code = 1,
       .err = "dovrik: http (500): [2J]0;ownedgone1m\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the failure of the row before; the tree itself is reused.
    tree.fail_with = row.fail;
    Outcome o = RunTree(tree, {"remove", "x"});
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.out, "");
  }
}

// A program that asked for JSON reads every failure from standard output, people see the line.
TEST_F(CommandTest, UnderJsonEveryFailureIsJsonOnStandardOutput) {
  // A typed error with a kind. MakeOpError wraps it below, and the kind must still be found
  // through that wrapping to fill the "kind" member, which the other rows do not have.
  auto refused = std::make_shared<core::TaskError>();
  refused->kind = core::ErrorKind::kConnectionRefused;
  refused->message = "connect: Connection refused";
  struct Row {
    const char* name;
    core::Error fail;
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {"a failure",
       core::Error::New("disk full"),
       {"--json", "remove", "x"},
       "{\n  \"error\": \"disk full\",\n  \"exitCode\": 1\n}\n"},
      {"a task's failure keeps its kind",
       MakeOpError("x", core::Error(refused)),
       {"remove", "x", "--json"},
       "{\n  \"error\": \"x: connection_refused: connect: Connection refused\",\n"
       "  \"kind\": \"connection_refused\",\n  \"exitCode\": 1\n}\n"},
      {"interrupted",
       core::ErrCanceled,
       {"--json", "remove", "x"},
       "{\n  \"error\": \"interrupted\",\n  \"exitCode\": 130\n}\n"},
      {"a usage error",
       {},
       {"--json", "remove"},
       "{\n  \"error\": \"dovrik remove expects at least 1 argument(s)\",\n  \"exitCode\": 2\n}\n"},
      {"a silent exit printed its own", SilentExitError(1), {"--json", "remove", "x"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The usage error row plants an empty error. Its failure comes from the validator, because
    // "remove" is given no argument.
    tree.fail_with = row.fail;
    Outcome o = RunTree(tree, row.args);
    EXPECT_EQ(o.out, row.out);
    // A silent exit expects no JSON, so the readable line on standard error is required only for
    // rows that print an object.
    if (!row.out.empty()) {
      EXPECT_THAT(o.err, ::testing::StartsWith("dovrik: "));
    }
  }
}

TEST_F(CommandTest, AnInterruptDuringTheActionEndsWith130) {
  // The context is still live when RunCLI starts and is cancelled only inside the action, so the
  // run gets past parsing and validation first.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The action holds cancel by reference, which is sound because cancel lives until the end of
  // this test, beyond the only run.
  tree.root->AddCommand(CommandInfo{
      .name = "wait",
      .short_help = "Wait for the context",
      .args = ExactArgs(0),
      .action = [&cancel](Invocation& inv) -> core::Result<void> {
        cancel();  // the user presses Ctrl-C while a request is pending
        // By now Err() reports the cancellation. The request text wrapped around it must not
        // appear: the user sees just "interrupted".
        return core::Fail(core::Wrap(inv.ctx.Err(), "GET /api/v1/stats"));
      },
  });
  Outcome o = RunTree(tree, {"wait"}, ctx);
  EXPECT_EQ(o.code, 130);
  EXPECT_EQ(o.err, "dovrik: interrupted\n");
}

TEST(PrintResult, JsonOrText) {
  auto root = NewRootCommand();
  root->AddCommand(CommandInfo{
      .name = "show",
      .short_help = "Show",
      .action =
          [](Invocation& inv) {
            // Both forms are supplied on each run and PrintResult uses one of them. The name
            // contains <, & and > to show that the JSON keeps them as they are instead of escaping
            // them.
            return PrintResult(inv, core::Json{{"name", "<a&b>"}},
                               [](std::FILE* out) { return PrintText(out, "name <a&b>\n"); });
          },
  });
  // The two runs write to separate streams, so each form is compared on its own.
  CapturedStream text, json, err;
  EXPECT_EQ(RunCLI(*root, core::Context::Background(), {"show"}, stdin, text.get(), err.get()), 0);
  EXPECT_EQ(
      RunCLI(*root, core::Context::Background(), {"show", "--json"}, stdin, json.get(), err.get()),
      0);
  EXPECT_EQ(text.Text(), "name <a&b>\n");
  EXPECT_EQ(json.Text(), "{\n  \"name\": \"<a&b>\"\n}\n");
}

}  // namespace
}  // namespace dovrik::cli
