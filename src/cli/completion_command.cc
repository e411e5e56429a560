/*
 * Completes dovrik command lines in bash, zsh and fish. One command prints a shell's script, and
 * that script calls the program again through a hidden command, passing the words typed so far
 * with the unfinished one last. CompletionCandidates walks those words down the command tree to
 * find the current command and its arguments, then offers flags, subcommands or the command's own
 * suggestions that begin with the last word. When nothing is printed, the shell falls back to file
 * names.
 */
#include "cli/completion_command.h"

#include <algorithm>

#include "cli/exit_error.h"
#include "cli/output.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// The scripts hand every word to `__complete` after "--", so that no word is read as a flag of
// the program, and read one candidate per line.
constexpr std::string_view kBashScript =
    R"(# bash completion for dovrik: source it, or put it where bash-completion looks.
_dovrik() {
  local IFS=$'\n'
  COMPREPLY=($("${COMP_WORDS[0]}" __complete -- "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
}
complete -o default -F _dovrik dovrik
)";

// Splitting empty output at newlines inside quotes still gives one empty element, so the script
// tests the first candidate as well as the count. The funcstack test tells a file autoloaded from
// $fpath, which must complete at once, from a sourced one, which only registers the function.
constexpr std::string_view kZshScript = R"(#compdef dovrik
# zsh completion for dovrik: put it in a folder of $fpath as _dovrik, or source it after compinit.
_dovrik() {
  local -a candidates
  candidates=("${(@f)$("${words[1]}" __complete -- "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  if (( ${#candidates} )) && [[ -n ${candidates[1]} ]]; then
    compadd -- "${candidates[@]}"
  else
    _files
  fi
}
if [[ "${funcstack[1]}" == _dovrik ]]; then
  _dovrik "$@"
else
  compdef _dovrik dovrik
fi
)";

// -f turns off fish's own file completion, so the function has to call __fish_complete_path itself
// when there are no candidates.
constexpr std::string_view kFishScript =
    R"(# fish completion for dovrik: source it, or save it as completions/dovrik.fish.
function __dovrik_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l candidates ($words[1] __complete -- $words[2..-1] $current 2>/dev/null)
    if test (count $candidates) -eq 0
        __fish_complete_path $current
    else
        printf '%s\n' $candidates
    end
end
complete -c dovrik -f -a '(__dovrik_complete)'
)";

const Command* ChildNamed(const Command& cmd, std::string_view name) {
  for (const auto& child : cmd.Children()) {
    const auto& aliases = child->Info().aliases;
    if (child->Name() == name || std::ranges::find(aliases, name) != aliases.end()) {
      return child.get();
    }
  }
  return nullptr;
}

// Whether the flag token (with its dashes, without "=value") takes a value, on cmd or above.
bool FlagTakesValue(const Command* cmd, std::string_view token) {
  const bool is_long = token.starts_with("--");
  std::string_view name = token.substr(is_long ? 2 : 1);
  // Climbs to the root because flags of the commands above are accepted too: --home is found from
  // "queue list". The nearest command wins.
  for (; cmd != nullptr; cmd = cmd->Parent()) {
    for (const FlagInfo& f : cmd->Flags()) {
      if (is_long ? f.name == name : (name.size() == 1 && f.shorthand == name[0])) {
        return f.takes_value;
      }
    }
  }
  // An unknown flag counts as a switch, so the word after it is still examined on its own.
  return false;
}

}  // namespace

std::vector<std::string> CompletionCandidates(const Command& root,
                                              const std::vector<std::string>& words) {
  if (words.empty()) return {};
  // The word being completed. It may be empty, and then every candidate matches.
  const std::string& current = words.back();
  const Command* at = &root;
  std::vector<std::string> args;
  bool flags_ended = false;
  // Stops before the last word, which is completed rather than interpreted.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (!flags_ended && word == "--") {
      flags_ended = true;
      continue;
    }
    // A lone "-" is too short to be a flag and counts as an argument.
    if (!flags_ended && word.size() > 1 && word.front() == '-') {
      // "--dir=x" carries its value with it, while "--dir x" uses up two words.
      if (word.find('=') == std::string::npos && FlagTakesValue(at, word)) {
        // For {"get", "--dir", "/t"} the flag is at i = 1 and 1 + 2 equals the size, so "/t" is
        // its value. Returning nothing lets the shell offer file names.
        if (i + 2 == words.size()) return {};  // the current word is that flag's value
        ++i;
      }
      continue;
    }
    // Subcommands are recognised only until the first argument; later words are arguments even if
    // they match a command's name.
    const Command* child = args.empty() ? ChildNamed(*at, word) : nullptr;
    if (child != nullptr) {
      at = child;
    } else {
      args.push_back(word);
    }
  }

  std::vector<std::string> all;
  if (!flags_ended && current.starts_with("-")) {
    // Lists the current command's flags first, then those of each command above it.
    for (const Command* c = at; c != nullptr; c = c->Parent()) {
      for (const FlagInfo& f : c->Flags()) all.push_back("--" + f.name);
    }
    // Added by hand, as the root does not declare --help among its flags.
    all.push_back("--help");
  } else if (!at->Children().empty() && args.empty()) {
    for (const auto& child : at->Children()) {
      const CommandInfo& info = child->Info();
      if (!info.hidden || info.offered_when_hidden) all.push_back(child->Name());
    }
    std::ranges::sort(all);
  } else if (at->Info().complete_args) {
    // The callback gets the arguments before the current word, so its offer can depend on the
    // position.
    all = at->Info().complete_args(args);
  }
  std::vector<std::string> matching;
  for (auto& candidate : all) {
    if (candidate.starts_with(current)) matching.push_back(std::move(candidate));
  }
  return matching;
}

std::optional<std::string> CompletionScript(std::string_view shell) {
  if (shell == "bash") return std::string(kBashScript);
  if (shell == "zsh") return std::string(kZshScript);
  if (shell == "fish") return std::string(kFishScript);
  return std::nullopt;
}

void RegisterCompletionCommands(Command& root) {
  root.AddCommand(CommandInfo{
      .name = "completion",
      .short_help = "Print the shell completion script (bash, zsh or fish)",
      .long_help = "Print the completion script of a shell: bash, zsh or fish.\n"
                   "\n"
                   "Examples:\n"
                   "  source <(dovrik completion bash)\n"
                   "  dovrik completion zsh > \"${fpath[1]}/_dovrik\"\n"
                   "  dovrik completion fish > ~/.config/fish/completions/dovrik.fish",
      .usage = "SHELL",
      .args = ExactArgs(1),
      .action = [](Invocation& inv) -> core::Result<void> {
        // Surrounding spaces are ignored when choosing the script, but the error quotes the word
        // as it was given.
        auto script = CompletionScript(core::TrimSpace(inv.args[0]));
        if (!script) {
          return core::Fail(
              UsageError("unsupported shell {} (bash, zsh or fish)", core::Quote(inv.args[0])));
        }
        return PrintText(inv.out, *script);
      },
      .complete_args =
          [](const std::vector<std::string>& args) {
            // Only the first argument names a shell, so nothing is offered after it.
            return args.empty() ? std::vector<std::string>{"bash", "fish", "zsh"}
                                : std::vector<std::string>{};
          },
  });
  root.AddCommand(CommandInfo{
      .name = std::string(kCompleteCommand),
      .short_help = "Print what may complete the last of the words (for the completion scripts)",
      .action = [](Invocation& inv) -> core::Result<void> {
        // The action is handed its own command, so it climbs the parents to reach the whole tree.
        const Command* root = &inv.command;
        while (root->Parent() != nullptr) root = root->Parent();
        std::string text;
        for (const std::string& candidate : CompletionCandidates(*root, inv.args)) {
          text += candidate + "\n";
        }
        return PrintText(inv.out, text);
      },
      .hidden = true,
      .flags_before_args = true,
  });
}

}  // namespace dovrik::cli
