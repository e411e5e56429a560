#include "cli/launcher.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cli/completion_command.h"
#include "cli/signals.h"
#include "core/errors.h"
#include "core/version.h"
#include "platform/executable.h"

namespace dovrik::cli {
namespace {

// Set by the launcher for the complete program only, which takes them out of its environment at
// once: its children never see them.
constexpr const char* kLauncherEnv = "DOVRIK_LAUNCHER";
constexpr const char* kLauncherBuildEnv = "DOVRIK_LAUNCHER_BUILD";

std::atomic<bool> g_end_at_once{false};

std::string BuildStamp() { return fmt::format("{} {}", core::Version(), core::Commit()); }

// The first argument that is neither a flag of the root nor such a flag's value; empty when there
// is none or "--" comes first. Sets version when --version comes before it.
std::string CommandWord(const RootCommand& root, const std::vector<std::string>& args,
                        bool& version) {
  const std::vector<FlagInfo> flags = root.Flags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    // After "--" nothing names a command: the complete program gives the error.
    if (token == "--") {
      version = false;
      return {};
    }
    if (token.size() < 2 || token.front() != '-') return token;
    if (token == "--version") version = true;
    const bool is_long = token.starts_with("--");
    if (token.find('=') != std::string::npos || (!is_long && token.size() > 2)) continue;
    const std::string_view name = std::string_view(token).substr(is_long ? 2 : 1);
    for (const FlagInfo& f : flags) {
      if (f.takes_value && (is_long ? f.name == name : f.shorthand == name[0])) {
        ++i;
        break;
      }
    }
  }
  return {};
}

}  // namespace

bool RunsInLauncher(const RootCommand& root, const std::vector<std::string>& args) {
  // Started in the place of a program it hands on to: ExecProgram says so.
  if (std::getenv(kLauncherEnv) != nullptr) return false;
  bool version = false;
  const std::string word = CommandWord(root, args, version);
  if (word.empty()) return version;
  // Help and completion describe the whole tree, which only the complete program holds.
  if (word == "help" || word == "completion" || word == kCompleteCommand) return false;
  return root.Child(word) != nullptr;
}

HandOff HandOffFor(const RootCommand& root, const std::vector<std::string>& args) {
  bool version = false;
  return CommandWord(root, args, version) == "get" ? HandOff::kGet : HandOff::kComplete;
}

int ExecProgram(HandOff to, char** argv, std::FILE* err) {
  auto self = platform::ExecutablePath();
  if (!self) {
    fmt::print(err, "dovrik: {}\n", self.error().Message());
    return 1;
  }
  const bool get = to == HandOff::kGet;
  if (const char* by = std::getenv(kLauncherEnv)) {
    fmt::print(err, "dovrik: {} is not the {} that {} expects there: reinstall Dovrik\n", *self,
               get ? "Dovrik get program" : "complete Dovrik program", by);
    return 1;
  }
  const std::string program = (std::filesystem::path(*self).parent_path() /
                               (get ? DOVRIK_GET_PROGRAM : DOVRIK_COMPLETE_PROGRAM))
                                  .lexically_normal();
  if (::setenv(kLauncherEnv, self->c_str(), 1) != 0 ||
      ::setenv(kLauncherBuildEnv, BuildStamp().c_str(), 1) != 0) {
    fmt::print(err, "dovrik: set {}: {}\n", kLauncherEnv, std::strerror(errno));
    return 1;
  }
  const auto replaced = platform::ReplaceProcess(program, argv);
  fmt::print(err, "dovrik: {} (reinstall Dovrik)\n", core::ErrorText(replaced));
  return 1;
}

core::Result<void> AdoptLauncher() {
  const char* by = std::getenv(kLauncherEnv);
  if (by == nullptr) return {};
  const std::string launcher = by;
  const char* build_env = std::getenv(kLauncherBuildEnv);
  const std::string build = build_env ? build_env : "";
  ::unsetenv(kLauncherEnv);
  ::unsetenv(kLauncherBuildEnv);
  if (build != BuildStamp()) {
    return core::Fail(
        core::Errorf("{} ({}) and this program ({}) belong to different builds: reinstall Dovrik",
                     launcher, build, BuildStamp()));
  }
  platform::SetExecutablePath(launcher);
  return {};
}

void EndAtOnceAfterCommand() { g_end_at_once.store(true); }

int RunHandedOnProgram(int argc, char** argv, const std::function<void(RootCommand&)>& add) {
  if (auto adopted = AdoptLauncher(); !adopted) {
    std::fprintf(stderr, "dovrik: %s\n", adopted.error().Message().c_str());
    return 1;
  }
  auto root = NewRootCommand();
  add(*root);
  std::vector<std::string> args(argv + 1, argv + argc);
  SignalContext signals;
  int code = RunCLI(*root, signals.Context(), args, stdin, stdout, stderr);
  if (g_end_at_once.load()) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  signals.Stop();
  return code;
}

}  // namespace dovrik::cli
