#include "automation/internal/commands.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/command_args.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sys_error.h"

namespace dovrik::automation {

const core::Error& ErrCommandNotAllowed() {
  static const core::Error err = core::Annotate(core::ErrForbidden, "command not allowed");
  return err;
}

const core::Error& ErrUnsafeArgument() {
  static const core::Error err = core::Annotate(core::ErrForbidden, "unsafe command argument");
  return err;
}

namespace {

constexpr std::string_view kBatchSet = "\"%!^&|<>\r\n";
constexpr std::string_view kShellSet = ";&|`$<>\"'\\\r\n";
constexpr std::string_view kShellParenSet = ";&|`$<>\"'\\\r\n()";
constexpr std::string_view kCShellSet = ";&|`$<>\"'\\\r\n!()";
constexpr std::string_view kPowerShellSet = ";&|`$<>\"'(){}@\r\n";
constexpr std::string_view kRemoteSet = "\"%!^&|<>;`$'\\(){}@\r\n";

constexpr const auto& kPlaceholders = config::kCommandPlaceholders;

const std::string& ValueOf(std::string_view placeholder, const CommandVars& v) {
  if (placeholder == "{path}" || placeholder == "{file}") return v.file;
  if (placeholder == "{dir}") return v.dir;
  if (placeholder == "{name}") return v.name;
  if (placeholder == "{id}") return v.id;
  if (placeholder == "{category}") return v.category;
  return v.url;
}

bool EmbedsPlaceholder(std::string_view arg) {
  return std::any_of(kPlaceholders.begin(), kPlaceholders.end(), [&](std::string_view p) {
    return arg.find(p) != std::string_view::npos && arg != p;
  });
}

bool IsPlaceholder(std::string_view arg) {
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), arg) != kPlaceholders.end();
}

Interpreter FromTable(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kShells = {
      "sh",   "ash",  "ksh",  "bash",  "dash",  "hush",  "lksh",   "mksh",
      "oksh", "posh", "yash", "loksh", "pdksh", "rbash", "toybox", "busybox"};
  if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) {
    return {kShellSet, "the shell"};
  }
  if (name == "zsh" || name == "rzsh" || name == "fish") return {kShellParenSet, "the shell"};
  if (name == "csh" || name == "tcsh") return {kCShellSet, "the shell"};
  if (name == "ssh" || name == "wsl") {
    return {kRemoteSet, fmt::format("the shell that {} runs the command with", name)};
  }
  if (name == "pwsh" || name == "powershell") return {kPowerShellSet, "PowerShell"};
  return {};
}

// Invalid UTF-8 sequences as U+FFFD, so the output is text whatever the program printed.
std::string ValidText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t r;
    size_t n = core::DecodeRune(bytes, i, r);
    if (n == 0) {
      core::AppendRune(out, 0xFFFD);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string> LeftIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  if (names.size() > 5) {
    names.resize(5);
    names.push_back("...");
  }
  return names;
}

}  // namespace

Interpreter InterpreterByName(std::string_view name_or_path) {
  std::string_view base = name_or_path;
  size_t cut = base.find_last_of("/\\");
  if (cut != std::string_view::npos) base.remove_prefix(cut + 1);
  std::string name = core::AsciiLower(base);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.ends_with(".bat") || name.ends_with(".cmd")) {
    return {kBatchSet, "cmd.exe (which runs batch files)"};
  }
  if (name == "cmd.exe" || name == "cmd") return {kBatchSet, "cmd.exe"};
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (Interpreter i = FromTable(name); i.known()) return i;
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) ||
                           name.back() == '.' || name.back() == '-' || name.back() == '_')) {
    name.pop_back();
  }
  return FromTable(name);
}

Interpreter InterpreterMeta(const std::string& path) {
  if (Interpreter i = InterpreterByName(path); i.known()) return i;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (!ec && real.string() != path) return InterpreterByName(real.string());
  return {};
}

namespace {

Interpreter ArgInterpreter(const std::string& arg) {
  if (arg.empty() || arg.front() == '-') return {};
  if (Interpreter i = InterpreterMeta(arg); i.known()) return i;
  if (arg.find_first_of("/\\") != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  auto found = platform::LookPath(arg, path ? path : "");
  if (!found) return {};
  return InterpreterMeta(*found);
}

}  // namespace

bool CommandStringFlag(std::string_view arg) {
  if (arg == "-S" || arg == "-c" || arg == "--split-string" || arg == "--command") return true;
  const std::string lower = core::AsciiLower(arg);
  if (lower == "/c" || lower == "/k" || lower == "/r") return true;
  if (lower.size() >= 4 && lower.size() <= 8 && std::string_view("-command").starts_with(lower)) {
    return true;
  }
  if (arg.size() >= 3 && arg.size() <= 5 && arg.front() == '-' && arg.back() == 'c') {
    return std::all_of(arg.begin() + 1, arg.end() - 1,
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  }
  return false;
}

core::Result<void> CheckInterpreterArgs(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const CommandVars& vars) {
  for (const std::string& arg : args) {
    if (std::string_view misplaced = config::MisplacedPlaceholder(arg); !misplaced.empty()) {
      return core::Fail(core::WithMessage(
          ErrUnsafeArgument(), fmt::format("{}: {}", ErrUnsafeArgument().Message(),
                                           config::MisplacedPlaceholderReason(misplaced))));
    }
  }
  // Through a link too: /usr/bin/sh may be dash, python may be python3.11.
  std::error_code ec;
  std::string real = std::filesystem::canonical(program, ec).string();
  for (const std::string& named : {program, ec ? program : real}) {
    if (auto as_program = config::PlaceholderAsProgram(named, args)) {
      return core::Fail(core::WithMessage(
          ErrUnsafeArgument(), fmt::format("{}: {}", ErrUnsafeArgument().Message(),
                                           config::PlaceholderAsProgramReason(*as_program))));
    }
  }
  Interpreter current = InterpreterMeta(program);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Interpreter effective = current;
    if (!current.known() && i >= 1 && CommandStringFlag(args[i - 1]) && EmbedsPlaceholder(arg)) {
      effective = {kRemoteSet, "the program running this command string"};
    }
    if (effective.known()) {
      for (std::string_view p : kPlaceholders) {
        if (arg.find(p) == std::string::npos) continue;
        if (ValueOf(p, vars).find_first_of(effective.set) == std::string::npos) continue;
        return core::Fail(core::WithMessage(
            ErrUnsafeArgument(),
            fmt::format("{}: the value of {} contains characters that {} would interpret; read it "
                        "from the DOVRIK_* environment variables instead (DOVRIK_FILE, "
                        "DOVRIK_DIR, DOVRIK_NAME, DOVRIK_TASK_ID, DOVRIK_CATEGORY)",
                        ErrUnsafeArgument().Message(), p, effective.label)));
      }
    }
    if (!current.known() && !EmbedsPlaceholder(arg) && !IsPlaceholder(arg)) {
      if (Interpreter named = ArgInterpreter(arg); named.known()) current = named;
    }
  }
  return {};
}

std::string substitute(std::string_view arg, const CommandVars& vars) {
  std::string out;
  for (size_t i = 0; i < arg.size();) {
    bool replaced = false;
    if (arg[i] == '{') {
      for (std::string_view p : kPlaceholders) {
        if (arg.substr(i).starts_with(p)) {
          out += ValueOf(p, vars);
          i += p.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += arg[i++];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> CommandEnv(const CommandVars& vars) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE",
                           "LC_MESSAGES", "TZ", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  env.emplace_back("DOVRIK_FILE", vars.file);
  env.emplace_back("DOVRIK_DIR", vars.dir);
  env.emplace_back("DOVRIK_NAME", vars.name);
  env.emplace_back("DOVRIK_TASK_ID", vars.id);
  env.emplace_back("DOVRIK_CATEGORY", vars.category);
  return env;
}

core::Result<void> RunCommand(const core::Context& ctx, const std::string& base,
                              const core::CommandSpec& command, const CommandVars& vars,
                              CommandResult& out) {
  out = CommandResult{};
  if (!core::IsAbsFilePath(command.path)) {
    return core::Fail(core::Errorf("command path {} is not absolute", core::Quote(command.path)));
  }
  // The program is the file itself: no search, and never a folder or something not executable.
  if (!platform::IsExecutableFile(command.path)) {
    return core::Fail(
        core::Annotate(core::ErrNotFound, fmt::format("{} is not an executable file", command.path)));
  }
  const std::vector<std::string> args(command.args.begin(), command.args.end());
  if (auto checked = CheckInterpreterArgs(command.path, args, vars); !checked) {
    return core::Fail(checked.error());
  }
  std::vector<std::string> argv{command.path};
  for (const std::string& a : args) argv.push_back(substitute(a, vars));

  const std::string folder = base.empty() ? platform::TempDir() : base;
  if (auto r = platform::MakeDirs(folder, 0700); !r) {
    return core::Fail(core::Wrap(r.error(), "cannot create the working directory"));
  }
  std::string cwd = folder + "/command-cwd-XXXXXX";
  if (::mkdtemp(cwd.data()) == nullptr) {
    return core::Fail(
        core::Wrap(platform::Errno("mkdtemp", cwd), "cannot create the working directory"));
  }
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{cwd};

  const core::Duration limit = std::chrono::seconds(command.timeout_sec > 0 ? command.timeout_sec : 300);
  auto [run_ctx, cancel] = core::WithTimeout(ctx, limit);
  platform::LimitedBuffer buffer(kCommandOutputBytes);
  auto exit = platform::RunProcess(run_ctx, {.argv = argv,
                                             .dir = cwd,
                                             .env = CommandEnv(vars),
                                             .exact_env = true,
                                             .out = &buffer,
                                             .err = &buffer,
                                             .wait_delay = std::chrono::seconds(5)});
  out.timed_out =
      exit && exit->killed && !ctx.IsDone() && core::Is(run_ctx.Err(), core::ErrDeadlineExceeded);
  cancel();
  out.output = ValidText(buffer.String());
  out.truncated = buffer.Truncated();
  out.deleted = LeftIn(cwd);
  if (!exit) {
    if (exit.error().Message().starts_with("start ")) return core::Fail(exit.error());
    return {};  // it ran, but its end is unknown: exit code -1
  }
  if (!exit->killed && exit->signal == 0) out.exit_code = exit->exit_code;
  return {};
}

}  // namespace dovrik::automation

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::automation::CommandResult);
