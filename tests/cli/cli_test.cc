/*
 * Runs the built dovrik program as a separate process and checks what a user or a script gets from
 * it: exit code, standard output and standard error. Plain calls go through Dovrik and RunProgram,
 * which return an Outcome; the completion and terminal tests start their own shells, because they
 * need a set environment or a real screen. No test relies on the result of another. Many texts are
 * compared word for word, so a changed message or help line in the program has to be changed here
 * as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/json.h"
#include "core/version.h"
#include "platform/process.h"
#include "support/tmux.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// What one run left behind, with the two streams kept apart so that tests can tell which one a
// message went to. The code is -1 if the program could not be run.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The executable's path becomes the first argument, and each stream is kept in its own buffer of 1
// MiB. A program that cannot be run marks the test as failed but does not stop it; the caller then
// gets -1, a code that no test here expects.
Outcome RunProgram(const std::string& exe, std::vector<std::string> args) {
  platform::LimitedBuffer out(1 << 20), err(1 << 20);
  platform::ProcessOptions options;
  options.argv = {exe};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.out = &out;
  options.err = &err;
  auto exit = platform::RunProcess(core::Context::Background(), options);
  EXPECT_TRUE(exit.has_value()) << exit.error().Message();
  return {exit ? exit->exit_code : -1, out.String(), err.String()};
}

Outcome Dovrik(std::vector<std::string> args) {
  return RunProgram(testsupport::DovrikExe(), std::move(args));
}

// The launcher runs its light commands alone and needs the complete program for the others, and
// the get program for get: a missing one is named, and a launcher found in its place is refused
// instead of starting itself again and again.
TEST(DovrikCommandLine, ALauncherWithoutItsCompleteProgramSaysSo) {
  namespace fs = std::filesystem;
  const fs::path launcher = testsupport::DovrikExe();
  struct Case {
    std::string program;  // in the build tree
    std::string what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"src/cmd/libexec/dovrik/dovrik", "complete Dovrik program", {"update", "check"}},
      {"src/cmd/libexec/dovrik/dovrik-get", "Dovrik get program", {"get", "http://127.0.0.1:9/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // The program's place as seen from the launcher's folder. With a launcher in /b/src/cmd/bin
    // this would be ../libexec/dovrik/dovrik, and the same path is applied to the copy's folder
    // below.
    const fs::path rel =
        fs::path(testsupport::BuildPath(c.program)).lexically_relative(launcher.parent_path());
    // A writable array, because mkdtemp replaces the X characters in place; afterwards it holds
    // the real folder name.
    char pattern[] = "/tmp/dovrik-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // One level down, so that a relative path starting with a single ".." still ends inside the
    // temporary folder and is removed with it.
    const fs::path dir = fs::path(pattern) / "bin";
    // Cleans up in its destructor, since a failed ASSERT returns from the test at once. The
    // error_code overload keeps remove_all from throwing there.
    struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } remove{pattern};
    fs::create_directories(dir);
    const std::string copy = dir / "dovrik";
    fs::copy_file(launcher, copy);

    // The light command works although the copy has no other program beside it.
    Outcome version = RunProgram(copy, {"version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_THAT(version.out, HasSubstr(std::string(core::Version())));

    // Normalized because the messages below show the path without "..".
    const std::string program = (dir / rel).lexically_normal();
    // Has to come before the launcher is copied to this path, as that copy ends the missing state.
    Outcome missing = RunProgram(copy, c.args);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "dovrik: cannot run " + program +
                               ": No such file or directory (reinstall Dovrik)\n");

    fs::create_directories(fs::path(program).parent_path());
    // Puts a second launcher where the full program belongs. Running it would lead back to a
    // launcher, so the expected answer is a refusal with code 1.
    fs::copy_file(launcher, program);
    Outcome looped = RunProgram(copy, c.args);
    EXPECT_EQ(looped.code, 1);
    EXPECT_EQ(looped.err, "dovrik: " + program + " is not the " + c.what + " that " + copy +
                              " expects there: reinstall Dovrik\n");
  }
}

TEST(DovrikCommandLine, UnknownCommandIsAUsageError) {
  // This word gets no suggestion, unlike the near miss "versoin" in the next test, so the whole
  // error is just these two lines.
  Outcome r = Dovrik({"bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "dovrik: unknown command \"bogus\" for \"dovrik\"\n"
            "Run 'dovrik --help' for usage.\n");
}

TEST(DovrikCommandLine, UsageErrorsOfFlagsAndArguments) {
  // The usage hint names the deepest command that was recognized, even if the bad flag stands
  // before it: "--verbose version" points to the help of version.
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {.args = {"version", "now"},
       .err = "dovrik: dovrik version expects 0 argument(s), got 1\n"
              "Run 'dovrik version --help' for usage.\n"},
      {.args = {"--verbose", "version"},
       .err = "dovrik: unknown flag: --verbose\nRun 'dovrik version --help' for usage.\n"},
      {.args = {"version", "--home"},
       .err = "dovrik: flag needs an argument: --home\nRun 'dovrik version --help' for usage.\n"},
      {.args = {"versoin"},
       .err = "dovrik: unknown command \"versoin\" for \"dovrik\"\n\nDid you mean this?\n"
              "\tversion\nRun 'dovrik --help' for usage.\n"},
      // "help" names commands only: what is no command is refused as "dovrik <word>" is.
      {.args = {"help", "nosuch"},
       .err = "dovrik: unknown command \"nosuch\" for \"dovrik\"\nRun 'dovrik --help' for usage.\n"},
      {.args = {"help", "queue", "nosuch"},
       .err = "dovrik: unknown command \"nosuch\" for \"dovrik queue\"\n"
              "Run 'dovrik queue --help' for usage.\n"},
      {.args = {"help", "version", "now"},
       .err = "dovrik: unknown command \"now\" for \"dovrik version\"\n"
              "Run 'dovrik version --help' for usage.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    Outcome r = Dovrik(row.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
}

TEST(DovrikCommandLine, VersionAsTextAndJson) {
  // This release's number; the commit and date come from the checkout when it was configured.
  Outcome text = Dovrik({"version"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.err, "");
  // In a checkout the commit and build time are required. Without one the part in parentheses may
  // hold anything or be absent.
  const bool checkout = std::filesystem::exists(testsupport::SourcePath(".git"));
  // MatchesRegex has to match the whole output, so nothing may stand before the name or after the
  // last newline. The time part [0-9:]{8} fits 12:34:56.
  EXPECT_THAT(text.out, MatchesRegex(std::string("dovrik 1\\.3\\.0 ") +
                                     (checkout ? "\\(commit [0-9a-f]{12}, built "
                                                 "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\\) "
                                               : "(\\(.*\\) )?") +
                                     "gcc [0-9.]+ linux/[a-z0-9]+\n"));

  // The flag must work on either side of the command.
  for (auto args : {std::vector<std::string>{"--json", "version"},
                    std::vector<std::string>{"version", "--json"}}) {
    Outcome json = Dovrik(args);
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.err, "");
    auto doc = core::ParseJson(json.out);
    ASSERT_TRUE(doc.has_value()) << json.out;
    // The literal pins the release number, while the next line ties the output to the library's
    // own value. A new release needs this literal and the pattern above changed together.
    EXPECT_EQ((*doc)["version"], "1.3.0");
    EXPECT_EQ((*doc)["version"], std::string(core::Version()));
    if (checkout) {
      EXPECT_EQ((*doc)["commit"], std::string(core::Commit()));
      EXPECT_EQ((*doc)["date"], std::string(core::BuildDate()));
      EXPECT_THAT(text.out, HasSubstr(std::string(core::Commit())));
    }
    EXPECT_EQ((*doc)["os"], "linux");
    EXPECT_TRUE((*doc)["compiler"].is_string());
    // Checked on the raw text, because a parsed document no longer tells how it was laid out.
    EXPECT_TRUE(json.out.starts_with("{\n  \"version\": ")) << "indented, version first";
  }
}

// The scripts as a user installs them: sourced into bash, zsh and fish, which then ask the
// dovrik on the PATH (the launcher, which holds only part of the tree) for the words typed so far.
// bash and zsh run their completion function on the line split into words, the last one (maybe
// empty) being completed; zsh's compadd and _files print what they are given; fish completes the
// line itself.
TEST(DovrikCommandLine, ShellsCompleteTheWholeCommandTree) {
  const std::string exe = testsupport::DovrikExe();
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  // The command line to complete is appended to argv for each case. In bash and zsh the word after
  // the script becomes $0, so the line arrives as $1; fish has no such name and finds it in
  // $argv[1].
  struct Shell {
    std::string name;
    std::vector<std::string> argv;
  };
  // A trailing space means that a new, empty word is being completed: "dovrik " becomes two words,
  // the second one empty. Bash counts from 0, so COMP_CWORD is 1 there, while zsh counts from 1
  // and CURRENT is 2. The zsh stubs must be defined before the script is sourced, since they stand
  // in for zsh's own completion functions.
  const Shell shells[] = {
      {"bash", {"/bin/bash", "--norc", "--noprofile", "-c", R"(set -e
source <(dovrik completion bash)
read -ra COMP_WORDS <<<"$1"
if [[ "$1" == *' ' ]]; then COMP_WORDS+=(''); fi
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
registered=$(complete -p dovrik)
[[ "$registered" =~ -F\ ([^ ]+) ]]
"${BASH_REMATCH[1]}"
if (( ${#COMPREPLY[@]} )); then printf '%s\n' "${COMPREPLY[@]}"; fi)", "bash"}},
      {"zsh", {"/usr/bin/zsh", "-f", "-c", R"(set -e
compdef() { [[ $1 == _dovrik && $2 == dovrik ]] || return 1 }
compadd() { [[ $1 == -- ]] && shift; print -rl -- "$@" }
_files() { print -r -- '(files)' }
source <(dovrik completion zsh)
words=(${(z)1})
if [[ "$1" == *' ' ]]; then words+=(''); fi
CURRENT=${#words}
_dovrik)", "zsh"}},
      {"fish", {"/usr/bin/fish", "--no-config", "-c",
                "dovrik completion fish | source; complete -C $argv[1]"}},
  };
  // Only the words named are checked: "has" need not list everything offered, and "lacks" holds
  // words that must not appear.
  struct Case {
    std::string line;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const Case cases[] = {
      {"dovrik ",
       {"add", "browser", "completion", "daemon", "get", "list", "settings", "update"},
       {"handle", "__complete"}},
      {"dovrik se", {"settings"}, {"get"}},
      {"dovrik get --",
       {"--dir", "--output", "--connections", "--checksum", "--quiet", "--json", "--help"},
       {"--paused"}},
      {"dovrik --json update ", {"apply", "check", "rollback"}, {}},
      {"dovrik browser ", {"install", "status", "uninstall"}, {}},
      {"dovrik daemon --", {"--background"}, {}},
      {"dovrik settings get downloads.maxA", {"downloads.maxActive"}, {"downloads.minFreeDiskMb"}},
      {"dovrik completion ", {"bash", "fish", "zsh"}, {}},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.name);
    // A missing shell fails the test instead of skipping it, and the remaining shells are still
    // tried.
    if (!std::filesystem::exists(shell.argv.front())) {
      ADD_FAILURE() << shell.argv.front() << " is not installed (scripts/setup installs it)";
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      platform::LimitedBuffer out(1 << 20), err(1 << 20);
      platform::ProcessOptions options;
      options.argv = shell.argv;
      options.argv.push_back(c.line);
      // The folder of the built program comes first, so the scripts ask this dovrik even where
      // another one is installed.
      options.env = {{"PATH", dir + ":/usr/bin:/bin"}, {"HOME", ::testing::TempDir()}};
      options.out = &out;
      options.err = &err;
      auto exit = platform::RunProcess(core::Context::Background(), options);
      ASSERT_TRUE(exit.has_value() && exit->exit_code == 0) << err.String();
      // One offer per line, compared whole. A description after the word, which fish would print
      // behind a tab, would therefore make the checks fail.
      std::vector<std::string> offered;
      std::istringstream lines(out.String());
      for (std::string line; std::getline(lines, line);) offered.push_back(line);
      for (const std::string& word : c.has) {
        EXPECT_THAT(offered, ::testing::Contains(word)) << out.String();
      }
      for (const std::string& word : c.lacks) {
        EXPECT_THAT(offered, Not(::testing::Contains(word))) << out.String();
      }
      // The part of the last word typed so far: "se" for "dovrik se". After a trailing space it is
      // empty, and then every offer passes.
      const std::string typed = c.line.substr(c.line.rfind(' ') + 1);
      for (const std::string& word : offered) EXPECT_TRUE(word.starts_with(typed)) << word;
    }
  }

  // Listed, so that a user finds it; the handle command is for the desktop only.
  Outcome help = Dovrik({"--help"});
  // The newline and two spaces tie the match to the start of an entry in the command list, so a
  // mention inside a sentence does not count.
  EXPECT_THAT(help.out, HasSubstr("\n  completion "));
  EXPECT_THAT(help.out, Not(HasSubstr("\n  handle ")));
  Outcome wrong = Dovrik({"completion", "tcsh"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_THAT(wrong.err, HasSubstr("unsupported shell \"tcsh\" (bash, zsh or fish)"));
}

// Scripts that ask for JSON read failures as JSON on standard output too.
TEST(DovrikCommandLine, UnderJsonFailuresAreJsonOnStandardOutput) {
  const std::string home = ::testing::TempDir() + "/dovrik-json-failures";
  // The first row adds --no-start, so info finds no daemon and ends with code 3. The other two are
  // refused for their arguments with code 2.
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string error;
  } rows[] = {
      {{"--home", home, "--no-start", "--json", "info", "abcd"}, 3, "Dovrik daemon is not running"},
      {{"--home", home, "--json", "settings", "set", "bad path!", "1"}, 2, "invalid settings path"},
      {{"--json", "add", "--checksum", "sha256:abc", "http://x.example/y"},
       2,
       "invalid sha256 checksum \"abc\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    Outcome r = Dovrik(row.args);
    // The code must agree in two places, the exit status and the exitCode field. The error text
    // likewise appears both in the JSON and on standard error.
    EXPECT_EQ(r.code, row.code);
    auto doc = core::ParseJson(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out;
    EXPECT_THAT((*doc)["error"].get<std::string>(), HasSubstr(row.error));
    EXPECT_EQ((*doc)["exitCode"], row.code);
    EXPECT_THAT(r.err, HasSubstr(row.error));
  }
}

// Usage lines name what a command takes; the usual spellings of help and version work.
TEST(DovrikCommandLine, UsageLinesNameTheArgumentsAndTheUsualAliasesWork) {
  struct Row {
    std::vector<std::string> args;
    std::string usage;
  } rows[] = {
      {{"info", "--help"}, "Usage: dovrik info [OPTIONS] ID\n"},
      {{"get", "--help"}, "Usage: dovrik get [OPTIONS] URL\n"},
      {{"add", "--help"}, "Usage: dovrik add [OPTIONS] URL|FILE...\n"},
      {{"pause", "--help"}, "Usage: dovrik pause [OPTIONS] ID...\n"},
      {{"settings", "set", "--help"}, "Usage: dovrik settings set [OPTIONS] KEY VALUE\n"},
      {{"queue", "stop", "--help"}, "Usage: dovrik queue stop [OPTIONS] QUEUE\n"},
      {{"queue", "--help"}, "Usage: dovrik queue [OPTIONS] [COMMAND]\n"},
      {{"list", "--help"}, "Usage: dovrik list [OPTIONS]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.usage);
    Outcome r = Dovrik(row.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(row.usage));
    // Checked against the whole help, so these generic placeholders may not appear in the option
    // list either.
    EXPECT_THAT(r.out, Not(HasSubstr("[ARGS...]")));
    EXPECT_THAT(r.out, Not(HasSubstr("TEXT=0")));
  }
  Outcome add = Dovrik({"add", "--help"});
  // Wrapped under its column to fit 80.
  EXPECT_THAT(add.out, MatchesRegex("(.|\n)*--connections INT +connections for this download "
                                    "\\(default: the\n {30}settings\\)\n(.|\n)*"));

  // Compares two runs with each other instead of with fixed text, so these lines stay valid when
  // the wording of the help changes.
  EXPECT_EQ(Dovrik({"--version"}).out, Dovrik({"version"}).out);
  EXPECT_EQ(Dovrik({"--json", "--version"}).out, Dovrik({"--json", "version"}).out);
  EXPECT_EQ(Dovrik({"help", "queue", "create"}).out, Dovrik({"queue", "create", "--help"}).out);
  EXPECT_EQ(Dovrik({"help"}).out, Dovrik({"--help"}).out);
  Outcome update = Dovrik({"update", "--help"});
  EXPECT_EQ(update.code, 0);
  EXPECT_THAT(update.out, Not(HasSubstr("UPDATES.md")));
}

// Every command's help, as the manual pages and an 80-column terminal show it: each line fits, and
// each help has one usage line. The walk follows the command lists, and the hidden commands too.
TEST(DovrikCommandLine, EveryHelpFitsEightyColumns) {
  // Takes the command names out of a help text. An entry has exactly two spaces before its name;
  // deeper lines are wrapped descriptions and are passed over. The name ends at a comma or space,
  // so "  list, ls" gives "list". A line without the indent, such as an empty one, ends the list.
  auto commands_of = [](const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    bool listed = false;
    for (std::string line; std::getline(lines, line);) {
      if (line == "Subcommands:" || line == "Commands:") {
        listed = true;
      } else if (listed && line.starts_with("  ") && line[2] != ' ') {
        names.push_back(line.substr(2, line.find_first_of(", ", 2) - 2));
      } else if (listed && !line.starts_with("  ")) {
        listed = false;
      }
    }
    return names;
  };
  // Paths still to visit, the empty one being dovrik itself. The handle command is not in the
  // top-level list, so the walk can reach it only from here.
  std::vector<std::vector<std::string>> todo = {{}, {"handle"}, {"completion"}};
  size_t walked = 0;
  while (!todo.empty()) {
    std::vector<std::string> path = todo.back();
    todo.pop_back();
    std::string shown = "dovrik";
    for (const auto& word : path) shown += " " + word;
    SCOPED_TRACE(shown);
    // Added for this run only and taken off again below, because the paths of the subcommands are
    // built from the bare one.
    path.push_back("--help");
    Outcome r = Dovrik(path);
    path.pop_back();
    ASSERT_EQ(r.code, 0) << r.err;
    ++walked;
    std::istringstream lines(r.out);
    int usages = 0;
    for (std::string line; std::getline(lines, line);) {
      usages += line.starts_with("Usage: ");
      // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
      // out. An "é" is the bytes C3 A9, of which only C3 counts.
      const auto points =
          std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
      EXPECT_LE(points, 80) << line;
    }
    EXPECT_EQ(usages, 1) << r.out;
    for (const std::string& name : commands_of(r.out)) {
      if (name == "help") continue;
      std::vector<std::string> next = path;
      next.push_back(name);
      todo.push_back(std::move(next));
    }
  }
  // If the headings changed, commands_of would find nothing, and the walk would end after its
  // three starting paths with every other check passing.
  EXPECT_GT(walked, 40u) << "the walk missed the command lists";
}

// An error longer than the terminal is broken at spaces, as a person reads it in 80 columns: no
// row is filled to the edge (where the terminal would cut a word) and the words come back whole.
TEST(DovrikCommandLine, ALongErrorBreaksAtSpacesInATerminal) {
  if (!testsupport::Tmux::Installed()) GTEST_SKIP() << "tmux is not installed";
  const std::vector<std::string> args = {"add", "--checksum", "nosuch:00", "http://x.example/y"};
  // Here standard error goes to a buffer and not a terminal, so the message arrives on one line
  // and serves as the reference for the wrapped one.
  const std::string piped = Dovrik(args).err;
  const std::string message = piped.substr(0, piped.find('\n'));
  // A message that fits in one row of 80 columns would not test the wrapping.
  ASSERT_GT(message.size(), 100u) << message;
  // The process id in the name keeps test runs at the same time out of each other's session.
  testsupport::Tmux tmux("dovrik-wrap-" + std::to_string(::getpid()));
  ASSERT_EQ(tmux.Run({"new-session", "-d", "-x", "80", "-y", "30", "bash --norc --noprofile"}), 0);
  std::string line = testsupport::DovrikExe();
  // The words are joined without quoting, which works only as long as none of them holds a space
  // or a character special to the shell.
  for (const std::string& a : args) line += " " + a;
  ASSERT_EQ(tmux.Run({"send-keys", line + "; echo __done__", "Enter"}), 0);
  std::string screen;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        tmux.Run({"capture-pane", "-p"}, &screen);
        // The newline tells the marker's output from the typed command, where a space stands
        // before it.
        return screen.find("\n__done__") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << screen;
  std::istringstream rows(screen);
  std::string joined;
  bool in_message = false;
  for (std::string row; std::getline(rows, row);) {
    // The message starts at the row with the program's name and ends before the usage hint; the
    // prompt and the typed command are passed over.
    if (row.starts_with("dovrik: ")) in_message = true;
    if (!in_message) continue;
    if (row.starts_with("Run '")) break;
    // Strictly less, because a row of exactly 80 would reach the edge of the screen.
    EXPECT_LT(row.size(), 80u) << row;
    // Rows are joined with one space, so a break at a space restores the text. A word cut in two,
    // such as "check" and "sum", would come back as "check sum" and differ from the reference.
    joined += (joined.empty() ? "" : " ") + row;
  }
  EXPECT_EQ(joined, message) << screen;
}

TEST(DovrikCommandLine, HelpListsTheCommands) {
  // Running dovrik without arguments counts as asking for help: same text, code 0 and nothing on
  // standard error.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    Outcome r = Dovrik(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("Dovrik is a cross-platform download manager."));
    EXPECT_THAT(r.out, HasSubstr("version"));
    EXPECT_THAT(r.out, HasSubstr("--no-start"));
    // Each name is looked for as the start of a list entry. An alias belongs to that entry, hence
    // "list, ls" as one name.
    for (const char* name :
         {"add", "list, ls", "pause-all", "queue", "settings", "shutdown", "status", "token"}) {
      EXPECT_THAT(r.out, HasSubstr("\n  " + std::string(name) + " ")) << name;
    }
  }
}

}  // namespace
}  // namespace dovrik
