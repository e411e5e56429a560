// RunCLI: the one place that hands the command tree to the parsing framework (CLI11), so its large
// header is compiled here only. The framework's tree is rebuilt from ours on every run; it parses
// flags and finds the command, and everything after that (argument checks, the pre-run step, the
// action, the texts of usage errors) is ours.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/exit_error.h"
#include "cli/internal/split.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {

// Lists subcommands with their one-line help while a command's own help shows its long text; the
// usage line names the whole command path, and below the root the global flags are listed too.
class HelpFormatter final : public CLI::Formatter {
 public:
  struct Info {
    std::string short_help;
    std::string path;
    std::string usage;
    bool group = false;
  };
  std::map<const CLI::App*, Info> info;
  std::string global_flags;  // the root's flags, as its help lists them

  std::string make_subcommand(const CLI::App* sub) const override {
    auto it = info.find(sub);
    std::string text = it == info.end() ? sub->get_description() : it->second.short_help;
    std::string names = sub->get_name();
    for (const auto& alias : sub->get_aliases()) names += ", " + alias;
    return fmt::format("  {:<22} {}\n", names, text);
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto it = info.find(app);
    if (it == info.end()) return CLI::Formatter::make_usage(app, std::move(name));
    const Info& i = it->second;
    std::string args = i.group ? " [COMMAND]" : i.usage.empty() ? "" : " " + i.usage;
    return fmt::format("\nUsage: {} [OPTIONS]{}\n", i.path, args);
  }

  std::string make_footer(const CLI::App* app) const override {
    std::string footer = CLI::Formatter::make_footer(app);
    if (app->get_parent() != nullptr && !global_flags.empty()) {
      footer += "Global options:\n" + global_flags;
    }
    return footer;
  }
};

std::string FlagNames(const std::string& name, char shorthand) {
  return shorthand ? fmt::format("-{},--{}", shorthand, name) : "--" + name;
}

namespace {

// The distance of two names, for suggesting a command the user may have meant.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The help is read in terminals of 80 columns and rendered into manual pages: every line is made
// shorter than that, broken at spaces. The continuation of a flag's or command's row starts under
// its description, that of a paragraph under its first word. A single word longer than the room
// stays whole.
constexpr size_t kHelpWidth = 79;

std::string WrapHelp(std::string_view text, size_t width = kHelpWidth) {
  std::string out;
  const std::vector<std::string_view> lines = internal::Split(text, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) out += '\n';
    if (CharCount(line) <= width) {
      out += line;
      continue;
    }
    const size_t lead = line.find_first_not_of(' ');
    size_t indent = lead;
    // A row "  --name TYPE    description": its description column.
    if (size_t gap = line.find("  ", lead); gap != std::string_view::npos) {
      const size_t desc = line.find_first_not_of(' ', gap);
      if (desc != std::string_view::npos && desc < width / 2) indent = desc;
    }
    std::string_view rest = line;
    bool first = true;
    while (CharCount(rest) > (first ? width : width - indent)) {
      const size_t room = first ? width : width - indent;
      // The byte offset of the code point just past the room.
      size_t end = 0;
      for (size_t n = 0; n < room && end < rest.size(); ++n) {
        char32_t r = 0;
        const size_t len = core::DecodeRune(rest, end, r);
        end += len == 0 ? 1 : len;
      }
      size_t cut = rest.substr(0, end + 1).rfind(' ');
      const size_t floor = first ? indent : 0;
      if (cut == std::string_view::npos || cut <= floor) cut = rest.find(' ', end);
      if (cut == std::string_view::npos) break;
      std::string_view head = rest.substr(0, cut);
      while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      if (!first) out += std::string(indent, ' ');
      out += head;
      out += '\n';
      rest = rest.substr(cut);
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      first = false;
    }
    if (!first) out += std::string(indent, ' ');
    out += rest;
  }
  return out;
}

}  // namespace

namespace {

// The framework reads a word "[a,b]" given to a list (the arguments are one) as the list's
// elements, brackets dropped: a value is taken as typed, so such words reach it behind a mark that
// TreeParser::Collect takes off again. A word that begins with the mark gets one more.
constexpr char kAsTyped = '\x1f';

std::string Shield(std::string word) {
  const bool list_syntax = word.size() >= 2 && word.front() == '[' && word.back() == ']';
  if (list_syntax || (!word.empty() && word.front() == kAsTyped)) word.insert(0, 1, kAsTyped);
  return word;
}

void Unshield(std::string& value) {
  if (!value.empty() && value.front() == kAsTyped) value.erase(0, 1);
}

}  // namespace

// Mirrors a Command tree into the framework and reads the parse back into it.
struct TreeParser {
  struct Node {
    Command* command;
    CLI::App* app;
    std::vector<std::string> args;  // positional arguments (leaf commands only)
    std::vector<std::pair<Flag<int64_t>*, CLI::Option*>> int_options;
    std::vector<std::string> int_texts;
    std::vector<std::pair<bool*, CLI::Option*>> changed;
  };

  CLI::App app;
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  std::deque<Node> nodes;
  std::map<const CLI::App*, Node*> by_app;
  std::set<const Command*> reachable;

  // Only the commands a parse of args can reach get their flags mirrored (the rest of the tree
  // costs a light command more than its own work): see Reachable.
  TreeParser(RootCommand& root, const std::vector<std::string>& args)
      : app(Description(root), root.Name()), reachable(Reachable(root, args)) {
    formatter->label("Subcommands", "Commands");
    app.formatter(formatter);
    // A flag of a command is accepted after the names of the commands below it.
    app.fallthrough();
    // One command per level: a later word that names a command is an argument, not a second
    // command.
    app.require_subcommand(0, 1);
    Mirror(root, &app);
    // The root's own option list, without its help flag, for the help of every other command.
    for (const CLI::Option* opt : app.get_options()) {
      if (opt == app.get_help_ptr() || opt->get_positional()) continue;
      formatter->global_flags += formatter->make_option(opt, false);
    }
  }

  static std::string Description(const Command& cmd) {
    return cmd.Info().long_help.empty() ? cmd.Info().short_help : cmd.Info().long_help;
  }

  static bool IsGroup(const Command& cmd) { return !cmd.Info().action; }

  void Mirror(Command& cmd, CLI::App* target) {
    Node& node = nodes.emplace_back(Node{.command = &cmd, .app = target});
    by_app[target] = &node;
    formatter->info[target] = {.short_help = cmd.Info().short_help,
                               .path = cmd.Path(),
                               .usage = cmd.Info().usage,
                               .group = IsGroup(cmd)};
    for (const auto& alias : cmd.Info().aliases) target->alias(alias);
    if (cmd.Info().hidden) target->group("");
    // Named, for the command lists of help, but never parsed into.
    if (!reachable.contains(&cmd)) return;
    for (auto& f : cmd.bool_flags_) {
      auto* opt = target->add_flag(FlagNames(f.name_, f.shorthand_), f.value_, f.help_);
      node.changed.emplace_back(&f.changed_, opt);
    }
    for (auto& f : cmd.string_flags_) {
      auto* opt = target->add_option(FlagNames(f.name_, f.shorthand_), f.value_, f.help_);
      node.changed.emplace_back(&f.changed_, opt);
    }
    node.int_texts.reserve(cmd.int_flags_.size());
    for (auto& f : cmd.int_flags_) {
      auto& text = node.int_texts.emplace_back();
      auto* opt = target->add_option(FlagNames(f.name_, f.shorthand_), text, f.help_);
      // Read as text (our own parse gives the messages), shown as the number it is; a default of
      // 0 leaves the value to the settings, which the help text says.
      opt->type_name("INT");
      if (f.default_ != 0) opt->default_str(std::to_string(f.default_));
      node.int_options.emplace_back(&f, opt);
      node.changed.emplace_back(&f.changed_, opt);
    }
    for (auto& f : cmd.list_flags_) {
      auto* opt = target->add_option(FlagNames(f.name_, f.shorthand_), f.value_, f.help_)
                      ->allow_extra_args(false);
      node.changed.emplace_back(&f.changed_, opt);
    }
    if (!IsGroup(cmd)) target->add_option("args", node.args)->group("");

    std::vector<Command*> children;
    for (const auto& child : cmd.children_) children.push_back(child.get());
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (Command* child : children) {
      CLI::App* sub = target->add_subcommand(child->Name(), Description(*child));
      Mirror(*child, sub);
    }
  }

  // Whether "--name" or "-x" names a flag that takes a value, on cmd or a command above it.
  static bool TakesValue(const Command* cmd, std::string_view token) {
    bool is_long = token.starts_with("--");
    std::string_view name = token.substr(is_long ? 2 : 1);
    for (; cmd != nullptr; cmd = cmd->parent_) {
      auto matches = [&](const auto& flags) {
        for (const auto& f : flags) {
          if (is_long ? f.name_ == name : (name.size() == 1 && f.shorthand_ == name[0])) {
            return true;
          }
        }
        return false;
      };
      if (matches(cmd->string_flags_) || matches(cmd->int_flags_) || matches(cmd->list_flags_)) {
        return true;
      }
    }
    return false;
  }

  // The commands a parse of args can choose: the root, and below each chosen command the first
  // argument naming one of its children, flags and their values skipped, none after "--" (the
  // framework takes at most one command per level, the first named, and keeps looking past words
  // that name none).
  static std::set<const Command*> Reachable(const Command& root,
                                            const std::vector<std::string>& args) {
    std::set<const Command*> out{&root};
    const Command* at = &root;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& token = args[i];
      if (token == "--") break;
      if (token.size() > 1 && token.front() == '-') {
        bool inline_value =
            token.find('=') != std::string::npos || (!token.starts_with("--") && token.size() > 2);
        if (!inline_value && TakesValue(at, token)) ++i;
        continue;
      }
      if (const Command* next = at->Child(token)) {
        out.insert(next);
        at = next;
      }
    }
    return out;
  }

  // For a command whose flags end at its first argument, args with "--" put before that argument.
  static std::vector<std::string> EndFlagsAtFirstArgument(const Command& root,
                                                          std::vector<std::string> args) {
    const Command* at = &root;
    for (size_t i = 0; i < args.size();) {
      const std::string& token = args[i];
      if (token == "--") break;
      if (token.size() > 1 && token.front() == '-') {
        bool inline_value =
            token.find('=') != std::string::npos || (!token.starts_with("--") && token.size() > 2);
        i += !inline_value && TakesValue(at, token) ? 2 : 1;
        continue;
      }
      const Command* next = at->Child(token);
      if (next == nullptr) {
        if (at->Info().flags_before_args) args.insert(args.begin() + static_cast<long>(i), "--");
        break;
      }
      at = next;
      ++i;
    }
    return args;
  }

  // The command the parse arrived at (so far, when it failed).
  Node& Chosen() {
    CLI::App* at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    return *by_app.at(at);
  }

  // Reads changed marks and integer values back; a value that is no whole number is a usage error.
  core::Result<void> Collect() {
    for (Node& node : nodes) {
      for (auto& f : node.command->string_flags_) Unshield(f.value_);
      for (auto& f : node.command->list_flags_) std::ranges::for_each(f.value_, Unshield);
      std::ranges::for_each(node.args, Unshield);
      std::ranges::for_each(node.int_texts, Unshield);
      for (auto& [changed, opt] : node.changed) *changed = opt->count() > 0;
      for (size_t i = 0; i < node.int_options.size(); ++i) {
        auto& [flag, opt] = node.int_options[i];
        if (opt->count() == 0) continue;
        const std::string& text = node.int_texts[i];
        int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
          return core::Fail(UsageError(
              "invalid argument {} for {} flag: {}", core::Quote(text),
              core::Quote(opt->get_name()),
              ec == std::errc::result_out_of_range ? "value out of range" : "not a whole number"));
        }
        flag->value_ = value;
      }
    }
    return {};
  }

  // The usage error for an argument the framework could not place.
  core::Error ExtraError(Node& at, std::string arg) {
    Unshield(arg);
    if (arg.size() > 1 && arg.starts_with("--")) {
      return UsageError("unknown flag: {}", arg.substr(0, arg.find('=')));
    }
    if (arg.size() > 1 && arg.front() == '-') {
      return UsageError("unknown shorthand flag: '{}' in {}", arg[1], arg);
    }
    // A group refuses every argument, so this one fails.
    if (at.command->Parent() != nullptr) return SubcommandArgs()(*at.command, {arg}).error();
    std::string message =
        fmt::format("unknown command {} for {}", core::Quote(arg), core::Quote(at.command->Path()));
    std::vector<std::string> similar;
    for (const auto& child : at.command->Children()) {
      if (child->Info().hidden) continue;
      if (EditDistance(arg, child->Name()) <= 2 || child->Name().starts_with(arg)) {
        similar.push_back(child->Name());
      }
    }
    std::sort(similar.begin(), similar.end());
    if (!similar.empty()) {
      message += "\n\nDid you mean this?";
      for (const auto& name : similar) message += "\n\t" + name;
    }
    return UsageError(core::Error::New(std::move(message)));
  }

  // The framework's refusal as our usage error.
  core::Error RefusalError(const CLI::ParseError& e) {
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      auto extras = app.remaining(true);
      if (!extras.empty()) return ExtraError(Chosen(), extras.front());
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && what.starts_with("-")) {
      return UsageError("flag needs an argument: {}", what.substr(0, what.find(':')));
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      return UsageError("required flag: {}", what);
    }
    return UsageError("invalid argument: {}", what);
  }
};

namespace {

core::Result<void> Execute(RootCommand& root, TreeParser& parser, const core::Context& ctx,
                           const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
                           std::FILE* err, const Command*& chosen) {
  std::vector<std::string> marked = TreeParser::EndFlagsAtFirstArgument(root, args);
  std::vector<std::string> reversed;
  reversed.reserve(marked.size());
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) reversed.push_back(Shield(*it));
  try {
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    chosen = parser.Chosen().command;
    return PrintText(out, WrapHelp(parser.Chosen().app->help()));
  } catch (const CLI::CallForAllHelp&) {
    chosen = parser.Chosen().command;
    return PrintText(out, WrapHelp(parser.Chosen().app->help("", CLI::AppFormatMode::All)));
  } catch (const CLI::ParseError& e) {
    chosen = parser.Chosen().command;
    return core::Fail(parser.RefusalError(e));
  }
  TreeParser::Node& node = parser.Chosen();
  chosen = node.command;
  if (auto collected = parser.Collect(); !collected) return collected;
  const CommandInfo& info = node.command->Info();
  ArgsValidator validate = info.args                            ? info.args
                           : TreeParser::IsGroup(*node.command) ? SubcommandArgs()
                                                                : ArgsValidator();
  if (validate) {
    if (auto valid = validate(*node.command, node.args); !valid) return valid;
  }
  if (auto exported = RootPreRun(root); !exported) return exported;
  const Command* run = node.command;
  std::vector<std::string> run_args = node.args;
  if (root.Globals().version->value()) {
    // The usual alias: "dovrik --version" is "dovrik version", whatever else was asked.
    for (const auto& child : root.Children()) {
      if (child->Name() == "version") run = child.get(), run_args.clear();
    }
  }
  if (!run->Info().action) return PrintText(out, WrapHelp(node.app->help()));
  Invocation inv{.ctx = ctx,
                 .command = *run,
                 .args = run_args,
                 .in = in,
                 .out = out,
                 .err = err,
                 .global = root.Globals()};
  return run->Info().action(inv);
}

}  // namespace

int RunCLI(RootCommand& root, const core::Context& ctx, const std::vector<std::string>& args,
           std::FILE* in, std::FILE* out, std::FILE* err) {
  root.ResetFlags();
  const Command* chosen = nullptr;
  core::Error e;
  {
    // "help queue create" is "queue create --help", where the tree offers a help command.
    std::vector<std::string> line = args;
    bool has_help = std::ranges::any_of(root.Children(),
                                        [](const auto& child) { return child->Name() == "help"; });
    bool asked_help = false;
    if (has_help && !line.empty() && line.front() == "help") {
      line.erase(line.begin());
      // Only commands may follow: the parse of a word no group has refuses it as "dovrik
      // <word>" would, and a word after a command that has none is refused here.
      const Command* at = &root;
      asked_help = true;
      for (const std::string& word : line) {
        if (word.starts_with("-")) continue;
        if (const Command* next = at->Child(word)) {
          at = next;
          continue;
        }
        asked_help = false;
        if (at->Info().action) {
          chosen = at;
          e = UsageError("unknown command {} for {}", core::Quote(word), core::Quote(at->Path()));
        }
        break;
      }
      if (asked_help) line.push_back("--help");
    }
    if (!e) {
      TreeParser parser(root, line);
      if (auto ran = Execute(root, parser, ctx, line, in, out, err, chosen); !ran) e = ran.error();
    }
  }
  std::fflush(out);
  if (!e) return kExitOK;
  int code = ExitCode(e);
  if (auto exit = core::As<ExitError>(e); exit && !exit->err) return code;
  const bool interrupted = code == kExitInterrupted && core::Is(e, core::ErrCanceled);
  if (root.Globals().json->value()) {
    // A program that asked for JSON reads every outcome from standard output; people still
    // see the line on standard error.
    core::Json failure = core::Json::object();
    failure["error"] = interrupted ? std::string("interrupted") : ErrorText(e);
    if (auto task_error = core::As<core::TaskError>(e)) {
      failure["kind"] = std::string(core::ToString(task_error->kind));
    }
    failure["exitCode"] = code;
    (void)PrintJSON(out, failure);
  }
  if (interrupted) {
    fmt::print(err, "dovrik: interrupted\n");
    return code;
  }
  // Error texts carry what servers and tools said; they must not reach the terminal as controls.
  // A terminal would break a long line in the middle of a word: it is broken at spaces.
  std::string line = "dovrik: " + TerminalSafe(ErrorText(e));
  if (IsTerminal(err)) {
    const int columns = TermColumns(err);
    line = WrapHelp(line, static_cast<size_t>(columns > 1 ? columns - 1 : kHelpWidth));
  }
  fmt::print(err, "{}\n", line);
  if (code == kExitUsage) {
    fmt::print(err, "Run '{} --help' for usage.\n", chosen ? chosen->Path() : root.Path());
  } else if (code == kExitDaemonNotRunning &&
             e.Message().find("dovrik daemon") == std::string::npos) {
    fmt::print(err, "Start it with \"dovrik daemon --background\".\n");
  }
  std::fflush(err);
  return code;
}

}  // namespace dovrik::cli
