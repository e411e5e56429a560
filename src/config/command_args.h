// Where the placeholders of an allowed command's arguments may stand. Their values (a file name, a
// category, a URL) are chosen by whoever served the download, so each must reach the program as a
// whole argument, or as the whole value of a --flag=, and never inside a text the program reads as
// its own: a placeholder in a Perl, Python or shell program text would run what the server wrote.
// Pure; any thread.
#pragma once

#include <array>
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

}  // namespace dovrik::config
