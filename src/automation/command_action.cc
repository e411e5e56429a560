// The command post action and the command test: an allowed command run on a finished download or
// on a generated test file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "automation/internal/commands.h"
#include "automation/internal/persist.h"
#include "automation/internal/post_actions.h"
#include "automation/internal/task_paths.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "core/url_password.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/redact.h"

namespace dovrik::automation {
namespace {

constexpr size_t kLoggedOutputBytes = 4096;

const core::CommandSpec* FindCommand(const core::Settings& s, std::string_view id) {
  for (const core::CommandSpec& c : s.automation.allowed_commands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

std::string PostActions::CommandBase() const {
  if (!s_.opts.paths.cache.empty()) {
    std::string dir = s_.opts.paths.cache + "/commands";
    if (platform::MakeDirs(dir, 0700)) return dir;
  }
  return platform::TempDir();
}

core::Result<void> PostActions::ActionCommand(const core::Context& ctx, core::Task& task,
                                              core::FinalizeContext& fc, core::Reporter& rep,
                                              const core::StringMap& params) {
  auto it = params.find("commandId");
  const std::string id = it == params.end() ? "" : it->second;
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  const core::CommandSpec* command = FindCommand(snap->settings, id);
  if (command == nullptr)
    return core::Fail(core::Annotate(ErrCommandNotAllowed(), core::Quote(id)));
  const std::string main = core::CleanFilePath(MainPath(task, fc));
  // The URL reaches the command without its password: arguments are visible to other users.
  CommandVars vars{.file = main,
                   .dir = platform::ParentDir(main),
                   .name = main.substr(main.rfind('/') + 1),
                   .id = task.id,
                   .category = task.category,
                   .url = core::StripURLPassword(task.url)};
  CommandResult result;
  if (auto r = RunCommand(ctx, CommandBase(), *command, vars, result); !r) {
    return core::Fail(core::Wrapf(r.error(), "command {}", id));
  }
  std::string output = result.output;
  if (output.size() > kLoggedOutputBytes) output = output.substr(0, kLoggedOutputBytes) + "...";
  rep.Log(static_cast<int>(core::Level::kInfo), "command finished",
          {{"command", id},
           {"exitCode", std::to_string(result.exit_code)},
           {"timedOut", result.timed_out ? "true" : "false"},
           {"output", security::RedactString(output)}});
  if (!result.deleted.empty()) {
    rep.Log(
        static_cast<int>(core::Level::kWarn),
        "command wrote files to its temporary working directory, which was deleted: write to "
        "{dir} or an absolute path",
        {{"command", id},
         {"files", security::RedactString(fmt::format("{}", fmt::join(result.deleted, ", ")))}});
  }
  if (result.timed_out) return core::Fail(core::Errorf("command {} timed out", id));
  if (result.exit_code != 0) {
    return core::Fail(core::Errorf("command {} exited with status {}", id, result.exit_code));
  }
  return {};
}

core::Result<CommandResult> PostActions::TestCommand(const core::Context& ctx, std::string_view id,
                                                     std::string_view lang) {
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  const core::CommandSpec* command = FindCommand(snap->settings, id);
  if (command == nullptr) return core::Fail(ErrCommandNotAllowed());
  const std::string base = CommandBase();
  std::string dir = base + "/command-test-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return core::Fail(platform::Errno("mkdtemp", dir));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{dir};
  const std::string file = dir + "/dovrik-test.txt";
  if (auto r = platform::WriteFileAtomic(file, "Dovrik command test\n", 0600); !r) {
    return core::Fail(r.error());
  }
  CommandVars vars{.file = file,
                   .dir = dir,
                   .name = "dovrik-test.txt",
                   .url = "https://example.invalid/dovrik-test.txt"};
  CommandResult result;
  if (auto r = RunCommand(ctx, base, *command, vars, result); !r) {
    // Not started (refused before it could run included): the answer says why.
    result.exit_code = -1;
    result.output =
        tr(lang, "route.commandNotStarted", security::RedactString(r.error().Message()));
    return result;
  }
  auto note = [&](const std::string& text) {
    if (!result.output.empty() && !result.output.ends_with('\n')) result.output += '\n';
    result.output += text;
  };
  if (result.timed_out) {
    note(tr(lang, "route.commandTimeout", command->timeout_sec > 0 ? command->timeout_sec : 300));
  }
  if (!result.deleted.empty()) {
    note(tr(lang, "route.commandFilesDeleted", fmt::format("{}", fmt::join(result.deleted, ", "))));
  }
  result.output = security::RedactString(result.output);
  return result;
}

}  // namespace dovrik::automation
