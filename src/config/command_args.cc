/*
 * Applies two separate tests to a command's arguments. One looks at a single argument and finds a
 * placeholder buried in longer text. The other walks the whole list together with the program's
 * name: the name gives an interpreter family, the family decides which flags announce program
 * text, and a placeholder in the place of that text is reported. An argument that is exactly one
 * placeholder passes the first test and can still fail the second, so neither replaces the other.
 * Nothing is kept between calls.
 */
#include "config/command_args.h"

#include <algorithm>

#include <fmt/format.h>

namespace dovrik::config {
namespace {

bool IsPlaceholder(std::string_view text) {
  return std::find(kCommandPlaceholders.begin(), kCommandPlaceholders.end(), text) !=
         kCommandPlaceholders.end();
}

// "-name=" or "--name=" before a value that is one placeholder.
bool IsFlagValue(std::string_view arg) {
  size_t eq = arg.find('=');
  // The split is at the first "=", so "--a=b={name}" has the value "b={name}", which is no
  // placeholder, and the answer is false.
  if (eq == std::string_view::npos || !arg.starts_with('-')) return false;
  std::string_view name = arg.substr(0, eq);
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  if (name.empty()) return false;
  // Only plain characters make a flag name. In "-e$x={name}" the "$" shows that more than a flag
  // stands before the "=", so the placeholder still counts as misplaced.
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  return plain && IsPlaceholder(arg.substr(eq + 1));
}

// The interpreters that take their program as the argument of a flag, and their flags.
enum class ProgramFamily { kNone, kShell, kCmd, kPowerShell, kPython, kPerl, kNode, kPHP, kLua };

ProgramFamily FamilyOfName(std::string_view name) {
  // busybox and toybox count as shells themselves: in "busybox sh -c {name}" the word sh matches
  // no flag and is passed over, then -c is recognised.
  static constexpr std::array<std::string_view, 21> kShells = {
      "sh",    "ash",   "ksh",   "bash", "dash", "hush", "lksh", "mksh", "oksh",   "posh",   "yash",
      "loksh", "pdksh", "rbash", "zsh",  "rzsh", "fish", "csh",  "tcsh", "toybox", "busybox"};
  if (std::find(kShells.begin(), kShells.end(), name) != kShells.end())
    return ProgramFamily::kShell;
  if (name == "cmd") return ProgramFamily::kCmd;
  if (name == "pwsh" || name == "powershell") return ProgramFamily::kPowerShell;
  if (name == "python" || name == "pypy" || name == "jython") return ProgramFamily::kPython;
  if (name == "perl" || name == "ruby" || name == "osascript" || name == "rscript") {
    return ProgramFamily::kPerl;
  }
  if (name == "node" || name == "nodejs" || name == "bun") return ProgramFamily::kNode;
  if (name == "php") return ProgramFamily::kPHP;
  if (name == "lua" || name == "luajit") return ProgramFamily::kLua;
  return ProgramFamily::kNone;
}

// By the last element of a path, in lower case, without ".exe" and, failing that, without a
// version at its end (bash5.2, python3.11, perl5.36).
ProgramFamily FamilyOf(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  std::string name;
  for (char c : path) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // This has to come before the version is cut, because the digit of "python3.exe" is at the end
  // only once ".exe" is gone: python3.exe, python3, python.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (ProgramFamily f = FamilyOfName(name); f != ProgramFamily::kNone) return f;
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.' ||
                           name.back() == '-' || name.back() == '_')) {
    name.pop_back();
  }
  return FamilyOfName(name);
}

bool IsAsciiLetters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// A short option cluster ("-lc", "-ne") whose last letter is one of last: the program text follows.
bool ClusterEndingIn(std::string_view flag, std::string_view last) {
  // One dash and one to five letters: "-lc" matches when last is "c", while "--c" fails because
  // its second dash is no letter.
  return flag.size() >= 2 && flag.size() <= 6 && flag[0] == '-' && IsAsciiLetters(flag.substr(1)) &&
         last.find(flag.back()) != std::string_view::npos;
}

bool ProgramStringFlag(ProgramFamily family, std::string_view flag) {
  // Only the cmd and PowerShell cases compare lower, as those programs ignore the case of their
  // flags. The other families compare flag as written, since there -r and -R are different flags.
  std::string lower;
  for (char c : flag) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  switch (family) {
    case ProgramFamily::kShell:
      return flag == "--command" || ClusterEndingIn(flag, "c");
    case ProgramFamily::kCmd:
      return lower == "/c" || lower == "/k" || lower == "/r";
    case ProgramFamily::kPowerShell:
      // Any prefix PowerShell takes for -Command or -EncodedCommand, and the /c form.
      return lower == "-c" || lower == "-e" || lower == "-ec" || lower == "/c" ||
             (lower.size() >= 4 && std::string_view("-command").starts_with(lower)) ||
             (lower.size() >= 4 && std::string_view("-encodedcommand").starts_with(lower)) ||
             (lower.size() >= 5 && std::string_view("--command").starts_with(lower));
    case ProgramFamily::kPython:
      return ClusterEndingIn(flag, "c");
    case ProgramFamily::kPerl:
      return ClusterEndingIn(flag, "eE");
    case ProgramFamily::kNode:
      return flag == "--eval" || flag == "--print" || ClusterEndingIn(flag, "ep");
    case ProgramFamily::kPHP:
      return flag == "-r" || flag == "-B" || flag == "-R" || flag == "-E" || flag == "--run";
    case ProgramFamily::kLua:
      return flag == "-e";
    case ProgramFamily::kNone:
      break;
  }
  return false;
}

std::string_view WholePlaceholder(std::string_view arg) {
  return IsPlaceholder(arg) ? arg : std::string_view();
}

}  // namespace

std::optional<ProgramPlaceholder> PlaceholderAsProgram(std::string_view program,
                                                       std::span<const std::string> args) {
  ProgramFamily family = FamilyOf(program);
  std::string flag;  // a program-string flag waiting for its program text
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!flag.empty()) {
      // For sh with -c -- {name} the flag stays pending across "--" and the result has index 2.
      if (arg == "--") continue;
      if (std::string_view p = WholePlaceholder(arg); !p.empty()) {
        // placeholder is a view into args and must not outlive it; flag is a copy.
        return ProgramPlaceholder{.index = i, .placeholder = p, .flag = flag};
      }
      flag.clear();
      continue;
    }
    // Plain arguments are tried until one names an interpreter, and that choice then holds to the
    // end. For nice with -n 10 bash -c {name}: -n is an option, 10 names nothing, bash sets the
    // shell family, -c becomes the pending flag and {name} is reported at index 4.
    if (family == ProgramFamily::kNone) {
      // A launcher (env, busybox, nice) runs its first argument that is no option.
      if (!arg.starts_with('-') && arg.find('=') == std::string_view::npos) family = FamilyOf(arg);
      continue;
    }
    size_t eq = arg.find('=');
    // The joined form: for node, "--eval={name}" is reported with the flag "--eval". No flag is
    // left pending, since this one already has its value.
    if (eq != std::string_view::npos && arg.starts_with('-') &&
        ProgramStringFlag(family, arg.substr(0, eq))) {
      if (std::string_view p = WholePlaceholder(arg.substr(eq + 1)); !p.empty()) {
        return ProgramPlaceholder{
            .index = i, .placeholder = p, .flag = std::string(arg.substr(0, eq))};
      }
      continue;
    }
    if (ProgramStringFlag(family, arg)) flag = std::string(arg);
  }
  return std::nullopt;
}

std::string PlaceholderAsProgramReason(const ProgramPlaceholder& found) {
  return fmt::format(
      "{} cannot be the program text after {}: the interpreter would run a value that a server "
      "chose as code; read it from the DOVRIK_* environment variables instead (DOVRIK_FILE, "
      "DOVRIK_DIR, DOVRIK_NAME, DOVRIK_TASK_ID, DOVRIK_CATEGORY)",
      found.placeholder, found.flag);
}

std::string_view MisplacedPlaceholder(std::string_view arg) {
  // The two permitted forms are settled first, because the search below would find the placeholder
  // in them too.
  if (IsPlaceholder(arg) || IsFlagValue(arg)) return {};
  // Table order decides, not position: "{name}-{path}" yields "{path}". The result refers to the
  // constant table, so it may outlive arg.
  for (std::string_view p : kCommandPlaceholders) {
    if (arg.find(p) != std::string_view::npos) return p;
  }
  return {};
}

std::string MisplacedPlaceholderReason(std::string_view placeholder) {
  return fmt::format(
      "{} must be a whole argument or the whole value of a --flag=: inside a larger one, the "
      "program would read a value that a server chose as part of its own text; read it from the "
      "DOVRIK_* environment variables instead (DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, "
      "DOVRIK_TASK_ID, DOVRIK_CATEGORY)",
      placeholder);
}

}  // namespace dovrik::config
