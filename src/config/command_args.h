// Where the placeholders of an allowed command's arguments may stand. Their values (a file name, a
// category, a URL) are chosen by whoever served the download, so each must reach the program as a
// whole argument, or as the whole value of a --flag=, and never inside a text the program reads as
// its own: a placeholder in a Perl, Python or shell program text would run what the server wrote.
// Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovrik::config {

// The placeholders of automation.allowedCommands[].args, in the order they are checked.
inline constexpr std::array<std::string_view, 7> kCommandPlaceholders = {
    "{path}", "{file}", "{dir}", "{name}", "{id}", "{category}", "{url}"};

// The first placeholder that arg holds inside a larger text, or empty when there is none: arg is
// then exactly one placeholder, "-" or "--" and a flag name (ASCII letters, digits, "-", "_", ".")
// and "=" followed by exactly one, or free of placeholders.
std::string_view MisplacedPlaceholder(std::string_view arg);

// Why the placeholder cannot stand there and what to do instead.
std::string MisplacedPlaceholderReason(std::string_view placeholder);

// A placeholder handed to a shell or an interpreter as the program it runs.
struct ProgramPlaceholder {
  size_t index = 0;              // of the argument that holds it
  std::string_view placeholder;  // "{name}"
  std::string flag;              // the program-string flag before it ("-c", "-lc", "--eval")
};

// The first placeholder of args that a shell or an interpreter would run as its program text: the
// whole argument after one of its program-string flags (-c and combined ones like -lc for shells
// and Python, -e for Perl, Ruby, Node and Lua, -r for PHP, -Command and /c for PowerShell and
// cmd; "--" between them is skipped), or the whole value of such a flag (--eval={name}). The
// interpreter is the program (by the last element of its path: bash5.2, python3.11 and
// perl.exe count) or, for a launcher such as env or busybox, its first argument that names one.
std::optional<ProgramPlaceholder> PlaceholderAsProgram(std::string_view program,
                                                       std::span<const std::string> args);

// Why it cannot stand there and what to do instead.
std::string PlaceholderAsProgramReason(const ProgramPlaceholder& found);

}  // namespace dovrik::config
