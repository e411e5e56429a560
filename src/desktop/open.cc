#include "desktop/open.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "desktop/internal/detached_start.h"
#include "platform/desktop.h"
#include "platform/sys_error.h"

namespace dovrik::desktop {

namespace {

core::Result<void> DefaultLaunch(const LaunchCmd& cmd) {
  if (cmd.show_items) {
    if (cmd.args.empty()) return core::Fail(core::Error::New("no item to show"));
    return platform::ShowItems(cmd.args.front());
  }
  return StartDetached(cmd.name, cmd.args, cmd.ignore_exit);
}

}  // namespace

core::Result<OpenTarget> ValidateOpenPath(const std::string& path) {
  if (path.empty()) return core::Fail(core::InvalidError("path", "required"));
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      return core::Fail(core::InvalidError("path", "contains control characters"));
    }
  }
  if (path.find('"') != std::string::npos) {
    return core::Fail(core::InvalidError("path", "contains a quote"));
  }
  if (!path.starts_with('/'))
    return core::Fail(core::InvalidError("path", "must be an absolute path"));
  OpenTarget target{.path = core::CleanFilePath(path)};
  struct stat st {};
  if (::stat(target.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return core::Fail(
          core::Annotate(core::ErrNotFound, fmt::format("{} does not exist", target.path)));
    }
    return core::Fail(platform::Errno("stat", target.path));
  }
  target.is_dir = S_ISDIR(st.st_mode);
  return target;
}

std::vector<LaunchCmd> OpenPlan(const OpenTarget& target) {
  return {{.name = "xdg-open", .args = {target.path}},
          {.name = "gio", .args = {"open", target.path}}};
}

std::vector<LaunchCmd> RevealPlan(const OpenTarget& target) {
  return {{.name = "FileManager1", .args = {target.path}, .show_items = true},
          {.name = "xdg-open", .args = {core::JoinFilePath(target.path, "..")}}};
}

Opener::Opener(Launch launch) : launch_(launch ? std::move(launch) : Launch(DefaultLaunch)) {}

core::Result<void> Opener::Try(const std::vector<LaunchCmd>& plan) const {
  std::string failures;
  for (const LaunchCmd& cmd : plan) {
    auto launched = launch_(cmd);
    if (launched) return {};
    if (!failures.empty()) failures += '\n';
    failures += fmt::format("{}: {}", cmd.name, launched.error().Message());
  }
  return core::Fail(core::Annotate(core::ErrFeatureNotAvailable,
                                   fmt::format("no program could open the file ({})", failures)));
}

core::Result<void> Opener::Open(const std::string& path) const {
  auto target = ValidateOpenPath(path);
  if (!target) return core::Fail(target.error());
  return Try(OpenPlan(*target));
}

core::Result<void> Opener::Reveal(const std::string& path) const {
  auto target = ValidateOpenPath(path);
  if (!target) return core::Fail(target.error());
  return Try(RevealPlan(*target));
}

core::Result<void> Open(const std::string& path) { return Opener().Open(path); }

core::Result<void> Reveal(const std::string& path) { return Opener().Reveal(path); }

}  // namespace dovrik::desktop
