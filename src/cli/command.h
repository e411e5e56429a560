// The command tree of the dovrik executable and the run that executes one command line.
//
// A Command is a node of the tree: a name, aliases, help texts, its flags, an argument validator
// and an action. The program builds the tree once (NewRootCommand, then each command file's
// Register... function adds its commands) and RunCLI executes one argument list against it: it
// resets every flag to its default, parses, validates, runs the root's pre-run step and the chosen
// action, prints any failure once on standard error and returns the exit status.
//
// Flags are declared on a command and read by its action through the handles the Add...Flag calls
// return; a flag of a command is also accepted after the name of any command below it, which is
// what makes the root's flags global. Actions return core::Result<void>; see exit_error.h for how a
// failure becomes an exit status. A tree is used by one thread at a time; RunCLI may run many times
// in one process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::cli {

class Command;

// A flag's value in the current run. value() is the default until the command line sets it;
// changed() tells whether it did.
template <class T>
class Flag {
 public:
  const T& value() const { return value_; }
  bool changed() const { return changed_; }

 private:
  friend class Command;
  friend struct TreeParser;
  Flag(std::string name, char shorthand, std::string help, T def)
      : name_(std::move(name)),
        shorthand_(shorthand),
        help_(std::move(help)),
        default_(def),
        value_(std::move(def)) {}
  void Reset() {
    value_ = default_;
    changed_ = false;
  }

  std::string name_;  // long name without dashes
  char shorthand_;    // 0: none
  std::string help_;
  T default_;
  T value_;
  bool changed_ = false;
};

// Flags every command may read: declared on the root.
struct GlobalFlags {
  const Flag<bool>* json = nullptr;         // --json
  const Flag<std::string>* home = nullptr;  // --home
  const Flag<bool>* no_start = nullptr;     // --no-start
  const Flag<bool>* version = nullptr;      // --version: runs the command "version" instead
};

// What an action is given: the run's context, the arguments after the flags, the streams.
struct Invocation {
  core::Context ctx;
  const Command& command;
  std::vector<std::string> args;
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
  const GlobalFlags& global;

  bool json() const { return global.json->value(); }
};

using Action = std::function<core::Result<void>(Invocation&)>;

// Checks a command's arguments before its action runs; fails with the usage error to report.
using ArgsValidator =
    std::function<core::Result<void>(const Command&, const std::vector<std::string>&)>;

// "<path> expects <n> argument(s), got <k>".
ArgsValidator ExactArgs(int n);
// "<path> expects at least <n> argument(s)".
ArgsValidator MinArgs(int n);
// "<path> expects at most <n> argument(s), got <k>".
ArgsValidator MaxArgs(int n);
// A command group takes no arguments of its own: "unknown command "<arg>" for "<path>"".
ArgsValidator SubcommandArgs();

struct CommandInfo {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;  // one line, shown in the parent's command list
  std::string long_help;   // shown in the command's own help; empty: short_help
  // The arguments as the usage line names them ("ID...", "URL", "[KEY]"); empty: none.
  std::string usage;
  // Empty: any number of arguments; groups (commands without an action) default to SubcommandArgs.
  ArgsValidator args;
  // Empty: a group, which prints its help and succeeds when run without a subcommand.
  Action action;
  bool hidden = false;  // left out of the parent's command list
  bool offered_when_hidden = false;  // hidden, yet offered by shell completion
  // Flags are read only before the first argument: everything from it on is an argument, so a
  // value such as "-1" needs no "--".
  bool flags_before_args = false;
  // What the shell may offer as the next argument, given the arguments before it; empty: nothing
  // (the shell then offers file names).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> complete_args;
};

// A declared flag, as help and shell completion list it.
struct FlagInfo {
  std::string name;  // without dashes
  char shorthand = 0;
  bool takes_value = false;  // false for a switch
};

class Command {
 public:
  explicit Command(CommandInfo info, Command* parent = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a command below this one; the reference stays valid for the tree's life.
  Command& AddCommand(CommandInfo info);

  // Declares a flag "--<name>" (and "-<shorthand>" unless 0). The handle stays valid for the tree's
  // life. Values of an integer flag must be whole decimal numbers; a list flag takes one value per
  // occurrence and keeps them in order.
  const Flag<bool>& AddBoolFlag(std::string name, char shorthand, std::string help,
                                bool def = false);
  const Flag<std::string>& AddStringFlag(std::string name, char shorthand, std::string help,
                                         std::string def = {});
  const Flag<int64_t>& AddIntFlag(std::string name, char shorthand, std::string help,
                                  int64_t def = 0);
  const Flag<std::vector<std::string>>& AddListFlag(std::string name, char shorthand,
                                                    std::string help);

  const std::string& Name() const { return info_.name; }
  const CommandInfo& Info() const { return info_; }
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // The child that word names, by its name or an alias; null when none does.
  const Command* Child(std::string_view word) const;
  // The names from the root down, separated by spaces: "dovrik queue create".
  std::string Path() const;
  // The flags declared on this command (not those of the commands above it).
  std::vector<FlagInfo> Flags() const;

  // Sets every flag of this command and of its subtree back to its default and clears the changed
  // marks.
  void ResetFlags();

 private:
  friend struct TreeParser;

  CommandInfo info_;
  Command* parent_;
  std::vector<std::unique_ptr<Command>> children_;
  std::deque<Flag<bool>> bool_flags_;
  std::deque<Flag<std::string>> string_flags_;
  std::deque<Flag<int64_t>> int_flags_;
  std::deque<Flag<std::vector<std::string>>> list_flags_;
};

// The root command "dovrik" with its global flags and no command below it yet.
class RootCommand : public Command {
 public:
  RootCommand();
  const GlobalFlags& Globals() const { return globals_; }

 private:
  GlobalFlags globals_;
};

std::unique_ptr<RootCommand> NewRootCommand();

// Executes args (without the program name) against the tree: returns the exit status. Failures are
// printed on err as "dovrik: <text>", usage errors followed by "Run '<path> --help' for usage.".
int RunCLI(RootCommand& root, const core::Context& ctx, const std::vector<std::string>& args,
           std::FILE* in, std::FILE* out, std::FILE* err);

// The root's step before every command: exports --home, made absolute, as DOVRIK_HOME. Error: a
// usage error "--home: <cause>" when the folder cannot be made absolute, or the failure to set the
// variable.
[[nodiscard]] core::Result<void> RootPreRun(const RootCommand& root);

// Prints a command's result: value as indented JSON with --json, else what text writes.
[[nodiscard]] core::Result<void> PrintResult(
    const Invocation& inv, const core::Json& value,
    const std::function<core::Result<void>(std::FILE*)>& text);

}  // namespace dovrik::cli
