/*
 * Builds the command tree and supplies what a run needs around an action: argument validators, the
 * export of --home, and the choice between JSON and text output. A node owns its children and its
 * flags, so the handle returned when a flag is declared reads the same object that ResetFlags
 * restores. The root keeps four such handles in globals_, which is how RootPreRun and PrintResult
 * reach --home and --json without a lookup by name.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/exit_error.h"
#include "cli/output.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/env.h"

namespace dovrik::cli {

ArgsValidator ExactArgs(int n) {
  // n is captured by value because the validator is stored in a CommandInfo and runs long after
  // this call has returned.
  return [n](const Command& cmd, const std::vector<std::string>& args) -> core::Result<void> {
    // std::ssize yields a signed count, so the comparison with the int n mixes no signed and
    // unsigned operands.
    if (std::ssize(args) == n) return {};
    return core::Fail(UsageError("{} expects {} argument(s), got {}", cmd.Path(), n, args.size()));
  };
}

ArgsValidator MinArgs(int n) {
  return [n](const Command& cmd, const std::vector<std::string>& args) -> core::Result<void> {
    if (std::ssize(args) >= n) return {};
    return core::Fail(UsageError("{} expects at least {} argument(s)", cmd.Path(), n));
  };
}

ArgsValidator MaxArgs(int n) {
  return [n](const Command& cmd, const std::vector<std::string>& args) -> core::Result<void> {
    if (std::ssize(args) <= n) return {};
    return core::Fail(
        UsageError("{} expects at most {} argument(s), got {}", cmd.Path(), n, args.size()));
  };
}

ArgsValidator SubcommandArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> core::Result<void> {
    // No arguments must pass, since a group run on its own prints its help. Otherwise only the
    // first word is reported: {"foo", "bar"} names "foo".
    if (args.empty()) return {};
    return core::Fail(UsageError("unknown command {} for {}", core::Quote(args.front()),
                                 core::Quote(cmd.Path())));
  };
}

Command::Command(CommandInfo info, Command* parent) : info_(std::move(info)), parent_(parent) {}

Command& Command::AddCommand(CommandInfo info) {
  // Each child has its own heap allocation, so growth of children_ moves pointers only. The
  // returned reference and the parent_ pointers of grandchildren stay valid.
  children_.push_back(std::make_unique<Command>(std::move(info), this));
  return *children_.back();
}

const Flag<bool>& Command::AddBoolFlag(std::string name, char shorthand, std::string help,
                                       bool def) {
  // A deque keeps references to its elements valid across push_back, which the returned handle
  // relies on; a vector would not. The Flag is constructed here and moved in because its
  // constructor is private to Command and the container could not call it.
  bool_flags_.push_back(Flag<bool>(std::move(name), shorthand, std::move(help), def));
  return bool_flags_.back();
}

const Flag<std::string>& Command::AddStringFlag(std::string name, char shorthand, std::string help,
                                                std::string def) {
  string_flags_.push_back(
      Flag<std::string>(std::move(name), shorthand, std::move(help), std::move(def)));
  return string_flags_.back();
}

const Flag<int64_t>& Command::AddIntFlag(std::string name, char shorthand, std::string help,
                                         int64_t def) {
  int_flags_.push_back(Flag<int64_t>(std::move(name), shorthand, std::move(help), def));
  return int_flags_.back();
}

const Flag<std::vector<std::string>>& Command::AddListFlag(std::string name, char shorthand,
                                                           std::string help) {
  list_flags_.push_back(
      Flag<std::vector<std::string>>(std::move(name), shorthand, std::move(help), {}));
  return list_flags_.back();
}

const Command* Command::Child(std::string_view word) const {
  // Children are tried in the order they were added and the first match wins, so an earlier
  // child's alias hides a later child of the same name.
  for (const auto& child : children_) {
    const auto& aliases = child->Info().aliases;
    if (child->Name() == word || std::find(aliases.begin(), aliases.end(), word) != aliases.end()) {
      return child.get();
    }
  }
  return nullptr;
}

std::string Command::Path() const {
  // Recurses up to the root, whose parent_ is null: "dovrik", then "dovrik queue", then "dovrik
  // queue create".
  return parent_ ? parent_->Path() + " " + info_.name : info_.name;
}

std::vector<FlagInfo> Command::Flags() const {
  std::vector<FlagInfo> flags;
  // The result is grouped by value type, not by order of declaration. Only boolean flags are
  // switches; the other three kinds take a value.
  for (const auto& f : bool_flags_) flags.push_back({f.name_, f.shorthand_, false});
  for (const auto& f : string_flags_) flags.push_back({f.name_, f.shorthand_, true});
  for (const auto& f : int_flags_) flags.push_back({f.name_, f.shorthand_, true});
  for (const auto& f : list_flags_) flags.push_back({f.name_, f.shorthand_, true});
  return flags;
}

void Command::ResetFlags() {
  for (auto& f : bool_flags_) f.Reset();
  for (auto& f : string_flags_) f.Reset();
  for (auto& f : int_flags_) f.Reset();
  for (auto& f : list_flags_) f.Reset();
  for (auto& child : children_) child->ResetFlags();
}

RootCommand::RootCommand()
    : Command(CommandInfo{
          .name = "dovrik",
          .short_help = "Dovrik download manager",
          .long_help =
              "Dovrik is a cross-platform download manager. \"dovrik daemon\" runs the engine that "
              "owns every download, and the other commands talk to it through its local API, "
              "starting it when needed unless --no-start is given. \"dovrik get URL\" downloads "
              "one file without a daemon.",
      }) {
  // The handles point into this object's own flag deques, so they live exactly as long as the
  // root.
  globals_.json = &AddBoolFlag("json", 0, "print machine readable JSON");
  globals_.home = &AddStringFlag(
      "home", 0, "keep every Dovrik file in this directory (sets DOVRIK_HOME, portable mode)");
  globals_.no_start = &AddBoolFlag("no-start", 0, "do not start the daemon when it is not running");
  globals_.version = &AddBoolFlag("version", 0, "print the version of dovrik and stop");
}

std::unique_ptr<RootCommand> NewRootCommand() { return std::make_unique<RootCommand>(); }

core::Result<void> RootPreRun(const RootCommand& root) {
  const std::string& home = root.Globals().home->value();
  // An explicit empty value, as in --home=, is treated like a missing flag and leaves DOVRIK_HOME
  // alone.
  if (home.empty()) return {};
  std::error_code ec;
  // "~" is expanded as DOVRIK_HOME itself would be, so --home=~/x means the same as
  // DOVRIK_HOME=~/x.
  std::filesystem::path dir =
      std::filesystem::absolute(config::ExpandTilde(home, platform::UserHomeDir()), ec);
  if (ec) return core::Fail(UsageError(core::Wrap(core::Error::New(ec.message()), "--home")));
  // Normalising is purely lexical and keeps a trailing slash: "/w/portable/../box/" becomes
  // "/w/box/", and the next line makes it "/w/box". The size check keeps "/" itself intact.
  std::string value = dir.lexically_normal().string();
  if (value.size() > 1 && value.back() == '/') value.pop_back();
  // The 1 replaces an inherited value. The variable belongs to the process, so it remains set
  // after the run ends.
  if (::setenv("DOVRIK_HOME", value.c_str(), 1) != 0) {
    return core::Fail(core::Errorf("set DOVRIK_HOME: {}", std::generic_category().message(errno)));
  }
  return {};
}

core::Result<void> PrintResult(const Invocation& inv, const core::Json& value,
                               const std::function<core::Result<void>(std::FILE*)>& text) {
  if (inv.json()) return PrintJSON(inv.out, value);
  return text(inv.out);
}

}  // namespace dovrik::cli
