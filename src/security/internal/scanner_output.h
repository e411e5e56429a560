// Reading an antivirus program's verdict from its output, and building a custom scanner's
// arguments. Pure functions, safe from any thread; used by the scanner and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrik::security::internal {

// The threat named by the first ClamAV line "<path>: <name> FOUND" (the text after the last ": ",
// or the whole line before " FOUND" when it has none); empty when no line ends in " FOUND".
std::string ClamSignature(std::string_view output);

// The text after the first ':' of the first "Threat : <name>" line (the label in any case, the
// name may hold ':' itself); empty when there is none.
std::string DefenderSignature(std::string_view output);

// The first non-blank line, trimmed, cut to at most 200 bytes without splitting a UTF-8 character.
std::string FirstLine(std::string_view output);

// "scanner exited with code <code>", followed by ": " and the redacted first line when the output
// has a non-blank line.
std::string EngineError(int code, std::string_view output);

// args with every "{file}" replaced by file; file appended when no argument held "{file}".
std::vector<std::string> CustomArgs(const std::vector<std::string>& args, const std::string& file);

}  // namespace dovrik::security::internal
