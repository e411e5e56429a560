// The rename post action and the reconciliation of a rule's name with the finished file.
#include <sys/stat.h>

#include "automation/internal/persist.h"
#include "automation/internal/post_actions.h"
#include "automation/internal/rename_template.h"
#include "automation/internal/task_paths.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "platform/fs.h"
#include "security/safe_path.h"
#include "segfile/move.h"

namespace dovrik::automation {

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
  const core::OffsetTime when = s_.loc.At(s_.clock->Now());
  const int max_len = static_cast<int>(snap->settings.security.max_filename_length);
  const bool counted = tmpl.find("{counter}") != std::string::npos;
  std::string target;
  for (int counter = 1; counter <= 9999 && target.empty(); ++counter) {
    std::string name = ExpandTemplate(tmpl, task, current, when, counter, max_len);
    if (name.empty()) {
      return core::Fail(
          core::Errorf("rename: template {} renders an empty name", core::Quote(tmpl)));
    }
    if (name == current) return {};
    auto path = security::SafeJoin(folder, name);
    if (!path) return core::Fail(core::Wrap(path.error(), "rename"));
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) {
      target = *path;
    } else if (!counted) {
      auto free = UniquePath(folder, name);
      if (!free) return core::Fail(core::Wrap(free.error(), "rename"));
      target = *free;
    }
  }
  if (target.empty()) return core::Fail(core::Error::New("rename: no free name"));
  if (auto r = segfile::RenameNoReplace(main, target); !r) {
    return core::Fail(core::Wrap(r.error(), "rename"));
  }
  relocate(task, fc, main, target);
  return {};
}

core::Result<void> PostActions::ReconcileRuleName(core::Task& task, core::FinalizeContext& fc) {
  auto tmpl = task.meta.find("automation.renameTemplate");
  auto source = task.meta.find(core::meta::kNameSource);
  if (tmpl == task.meta.end() || tmpl->second.empty() || source == task.meta.end() ||
      !source->second.starts_with("rule:") || task.kind == core::Kind::kTorrent) {
    return {};
  }
  const std::string main = core::CleanFilePath(MainPath(task, fc));
  const std::string current = main.substr(main.rfind('/') + 1);
  const std::string renamed_to = task.meta["automation.renamedTo"];
  if (current == renamed_to) return {};
  auto [cur_stem, cur_ext] = SplitName(current);
  auto [want_stem, want_ext] = SplitName(renamed_to);
  std::string base;
  if (cur_ext == want_ext && StripCopySuffix(cur_stem, base) && base == want_stem) return {};
  const std::string tmpl_text = tmpl->second;
  if (auto r = RenameMain(task, fc, tmpl_text); !r) return r;
  const std::string now_main = core::CleanFilePath(MainPath(task, fc));
  task.meta["automation.renamedTo"] = now_main.substr(now_main.rfind('/') + 1);
  return {};
}

}  // namespace dovrik::automation
