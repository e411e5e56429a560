// The rename post action, and a rule's name given again to a payload whose downloader named it
// otherwise, asked by organize's namer before the payload is placed.
#include <sys/stat.h>

#include <fmt/format.h>

#include "automation/internal/persist.h"
#include "automation/internal/post_actions.h"
#include "automation/internal/rename_template.h"
#include "automation/internal/task_paths.h"
#include "core/file_path.h"
#include "core/log.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "platform/fs.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "segfile/move.h"

namespace dovrik::automation {

// Gives a finished payload the name its template renders, and moves it within its own folder.
// ActionRename checks the parameters and the kind of task, then RenameMain finds a free name,
// renames on disk and only afterwards has relocate update the task and its files. RuleName moves
// nothing: it works out which name a rule wants and returns it, with an empty string meaning that
// the offered name stays. It keeps the last name it gave in the task's metadata, so a repeated
// question settles.
core::Result<void> PostActions::ActionRename(core::Task& task, core::FinalizeContext& fc,
                                             const core::StringMap& params) {
  auto it = params.find("template");
  std::string tmpl(it == params.end() ? "" : core::TrimSpace(it->second));
  if (tmpl.empty()) return core::Fail(core::Error::New("rename: no template"));
  if (task.kind == core::Kind::kTorrent && fc.files.size() > 1) {
    return core::Fail(
        core::Error::New("rename: multi-file torrents keep the names of their metadata"));
  }
  return RenameMain(task, fc, tmpl);
}

// Leaves the task untouched on failure, since relocate is reached only after the rename on disk
// has succeeded.
core::Result<void> PostActions::RenameMain(core::Task& task, core::FinalizeContext& fc,
                                           const std::string& tmpl) {
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  const std::string main = core::CleanFilePath(MainPath(task, fc));
  if (SharedFolder(*snap, task, main)) {
    return core::Fail(
        core::Errorf("rename: {} is a folder shared with other files and is not renamed", main));
  }
  const std::string folder = platform::ParentDir(main);
  const std::string current = main.substr(main.rfind('/') + 1);
  // Read once, so each counter tried renders the same date and time.
  const core::OffsetTime when = s_.loc.At(s_.clock->Now());
  const int max_len = static_cast<int>(snap->settings.security.max_filename_length);
  const bool counted = tmpl.find("{counter}") != std::string::npos;
  std::string target;
  // A template with {counter} is rendered again until a name is free: if 1 and 2 are taken, 3 is
  // used. Without it the loop ends in its first pass, with UniquePath choosing the name when the
  // rendered one is taken.
  for (int counter = 1; counter <= 9999 && target.empty(); ++counter) {
    std::string name = ExpandTemplate(tmpl, task, current, when, counter, max_len);
    if (name.empty()) {
      return core::Fail(
          core::Errorf("rename: template {} renders an empty name", core::Quote(tmpl)));
    }
    // Must come before the lstat, where the payload itself would make its own name look taken.
    if (name == current) return {};
    auto path = security::SafeJoin(folder, name);
    if (!path) return core::Fail(core::Wrap(path.error(), "rename"));
    struct stat st;
    // lstat does not follow links, so a dangling symlink also counts as a taken name.
    if (::lstat(path->c_str(), &st) != 0) {
      target = *path;
    } else if (!counted) {
      auto free = UniquePath(folder, name);
      if (!free) return core::Fail(core::Wrap(free.error(), "rename"));
      target = *free;
    }
  }
  if (target.empty()) return core::Fail(core::Error::New("rename: no free name"));
  // The name may have been taken since the lstat. An error here ends the action; no further
  // counter is tried.
  if (auto r = segfile::RenameNoReplace(main, target); !r) {
    return core::Fail(core::Wrap(r.error(), "rename"));
  }
  relocate(task, fc, main, target);
  return {};
}

// Applies to tasks other than torrents that have a stored template and a name source starting with
// "rule:".
std::string PostActions::RuleName(core::Task& task, const std::string& name,
                                  core::Reporter* report) {
  auto tmpl = task.meta.find("automation.renameTemplate");
  auto source = task.meta.find(core::meta::kNameSource);
  if (tmpl == task.meta.end() || tmpl->second.empty() || source == task.meta.end() ||
      !source->second.starts_with("rule:") || task.kind == core::Kind::kTorrent) {
    return {};
  }
  const std::string renamed_to = task.meta["automation.renamedTo"];
  if (name == renamed_to) return {};
  auto [cur_stem, cur_ext] = SplitName(name);
  auto [want_stem, want_ext] = SplitName(renamed_to);
  std::string base;
  // The name given before with a copy suffix added is accepted as it is: the extension matches and
  // the stem without the suffix is the wanted one. Otherwise the suffix would be renamed away.
  if (cur_ext == want_ext && StripCopySuffix(cur_stem, base) && base == want_stem) return {};
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  auto dialect = task.meta.find(std::string(kRenameDialectNote));
  // A task without a dialect note is rendered in the classic dialect.
  std::string ruled = RuleTemplateName(
      dialect == task.meta.end() ? core::kRenameDialectClassic : std::string_view(dialect->second),
      tmpl->second, task, name, s_.loc.At(s_.clock->Now()), snap->settings, s_.opts.template_name);
  // An empty result keeps the offered name; the warning is sent only when the caller passed a
  // reporter.
  if (ruled.empty()) {
    if (report != nullptr) {
      report->Warn("post_action_failed");
      report->Log(static_cast<int>(core::Level::kWarn), "rule rename failed",
                  {{"error", security::RedactString(fmt::format(
                                 "rename: template {} renders an empty name",
                                 core::Quote(tmpl->second)))}});
    }
    return {};
  }
  if (ruled == name) return {};
  // Stored before returning, so when the payload comes back under this name the comparison at the
  // top answers with no change.
  task.meta["automation.renamedTo"] = ruled;
  return ruled;
}

}  // namespace dovrik::automation
