// Allowed commands: the programs the user listed in automation.allowedCommands, run after a
// download (the command post action) or against a test file (the command test route). A command
// runs directly, never through a shell, with only a listed environment, in a fresh working folder
// removed afterwards, within its time limit, its whole process group killed when the run ends.
// Placeholders of the configured arguments take the download's details, each as a whole argument
// (or the whole value of a --flag=); one inside a larger argument, and a value a command
// interpreter would read as syntax, are refused before anything starts.
//
// Pure helpers and RunCommand are safe from any thread; runs proceed in parallel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/settings_automation.h"

namespace dovrik::automation {

// "forbidden: command not allowed" (functions: each wraps core::ErrForbidden, which must exist
// first).
const core::Error& ErrCommandNotAllowed();
// "forbidden: unsafe command argument".
const core::Error& ErrUnsafeArgument();

// The kept output of one run, for both streams together.
inline constexpr size_t kCommandOutputBytes = 65536;

// The values of one run's placeholders.
struct CommandVars {
  std::string file, dir, name, id, category, url;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;
  bool timed_out = false;
  bool truncated = false;
  std::vector<std::string> deleted;  // never written out

  template <class V>
  void Fields(V& v) {
    v("exitCode", exit_code);
    v("output", output);
    v("timedOut", timed_out, core::kOmitEmpty);
    v("truncated", truncated, core::kOmitEmpty);
  }
};

// The characters a recognised interpreter would read as syntax, and the refusal's name for it;
// both empty for a program that is none.
struct Interpreter {
  std::string_view set;
  std::string label;
  bool known() const { return !set.empty(); }
};

// By the last path element: lower case, trailing dots, spaces, ".exe", then digits, dots, hyphens
// and underscores removed as needed (bash5.2 is bash).
Interpreter InterpreterByName(std::string_view name_or_path);
// By name, else by the target its symbolic links resolve to.
Interpreter InterpreterMeta(const std::string& path);
// Whether an argument asks the program to run the next one as a command string (-c, -lc,
// --command, prefixes of -command, ...).
bool CommandStringFlag(std::string_view arg);
// Refuses a placeholder inside a larger argument, whatever its value, and a placeholder whose
// value the program, or an interpreter an argument names (a launcher such as env sh), would
// interpret.
[[nodiscard]] core::Result<void> CheckInterpreterArgs(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const CommandVars& vars);
// The placeholders of arg replaced in one pass.
std::string substitute(std::string_view arg, const CommandVars& vars);
// PATH, HOME, USER, LOGNAME, LANG, LC_ALL, LC_CTYPE, LC_MESSAGES, TZ, TMPDIR when set, then the
// five DOVRIK_* variables.
std::vector<std::pair<std::string, std::string>> CommandEnv(const CommandVars& vars);

// Runs command in a fresh "command-cwd-" folder inside base (the system's temporary folder when
// empty). out holds what is known also on failure. Errors: "command path %q is not absolute", the
// program not found, the argument check, "cannot create the working directory: ...", a start
// failure ("start <program>: <cause>"); a timeout or an exit status is a result, not an error.
[[nodiscard]] core::Result<void> RunCommand(const core::Context& ctx, const std::string& base,
                                            const core::CommandSpec& command,
                                            const CommandVars& vars, CommandResult& out);

}  // namespace dovrik::automation

DOVRIK_JSON_CODEC(dovrik::automation::CommandResult);
