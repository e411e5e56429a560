// Shell completion: `dovrik completion bash|zsh|fish` prints a script for the shell, and the
// script asks the program itself (the hidden `dovrik __complete -- WORD...`) what may follow the
// words typed so far. The candidates come from the command tree (commands, flags, and the values a
// command offers for its arguments), so the completion never lags behind the program. Pure apart
// from writing the output; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace dovrik::cli {

// What may stand in place of the last word, given the words after the program name: subcommand
// names, "--flag" names (the command's and those of the commands above it), or the command's
// argument values; only those that begin with the last word, in the tree's order. Empty where a
// flag's value or an argument without offered values is due (the shell then offers file names).
std::vector<std::string> CompletionCandidates(const Command& root,
                                              const std::vector<std::string>& words);

// The completion script for "bash", "zsh" or "fish"; none for another shell.
std::optional<std::string> CompletionScript(std::string_view shell);

// The name of the hidden command the scripts ask.
inline constexpr std::string_view kCompleteCommand = "__complete";

// completion (hidden) and __complete (hidden), on the root.
void RegisterCompletionCommands(Command& root);

}  // namespace dovrik::cli
