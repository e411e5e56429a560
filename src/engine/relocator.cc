// Moving a task's output through the move journal, and replaying the journals at start.
#include "engine/internal/relocator.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "config/manager.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"
#include "engine/placement.h"
#include "platform/fs.h"
#include "security/safe_path.h"
#include "segfile/part_file.h"
#include "store/store.h"

namespace dovrik::engine::internal {
namespace {

// Uses lstat, so a symbolic link to a folder is not a folder here, and MoveOutput does not put it
// through the MovableFolder check.
bool FolderAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the payload was placed: the output is where the task says, though not completed yet.
bool HasPlacedPayload(const core::Task& t) {
  auto it = t.meta.find(core::meta::kPlaced);
  return it != t.meta.end() && !it->second.empty();
}

bool HasWarning(const core::Task& t, std::string_view code) {
  return std::find(t.warnings.begin(), t.warnings.end(), code) != t.warnings.end();
}

}  // namespace

Relocator::Relocator(const Parts& parts)
    : logs_(parts.logs),
      store_(parts.store),
      cfg_(parts.cfg),
      clock_(parts.clock),
      log_(parts.log),
      data_dir_(parts.data_dir),
      finishing_(parts.finishing),
      stage_hook_(parts.stage_hook) {}

// Builds a new journal for each call. Its hooks capture this and point at clock_, so the journal
// must not outlive the Relocator.
MoveJournal Relocator::Journal() const {
  JournalHooks hooks;
  hooks.task_log = [this](const core::TaskID& id, std::string_view level, std::string_view message,
                          const core::StringMap& attrs) { logs_.Add(id, level, message, attrs); };
  hooks.log = [this](std::string_view level, std::string_view message,
                     const core::StringMap& attrs) {
    std::vector<core::Attr> list;
    for (const auto& [k, v] : attrs) list.push_back(core::Attr(k, core::Value(v)));
    // Only "warn" is told apart; any other level is logged as info.
    if (level == "warn") {
      log_.Warn(message, list);
    } else {
      log_.Info(message, list);
    }
  };
  hooks.clock = &clock_;
  hooks.point = stage_hook_;
  return MoveJournal(data_dir_, std::move(hooks));
}

core::Result<void> Relocator::Relocate(const core::Context& ctx, const MoveRecord& rec) const {
  return Journal().Relocate(ctx, rec);
}

std::pair<core::Context, core::CancelFunc> Relocator::MoveContext(const core::Context& ctx) const {
  // Keeps the caller's values but not its cancellation: a client that goes away does not cut a
  // move short; shutdown does.
  auto [out, cancel] = core::WithCancel(core::WithoutCancel(ctx));
  // Shared, so that every copy of release clears the same registration.
  auto reg = std::make_shared<core::Context::Registration>(finishing_.OnDone(cancel));
  auto release = [cancel, reg] {
    *reg = core::Context::Registration();
    cancel();
  };
  return {out, release};
}

void Relocator::RecoverMoves(const core::Context& ctx) const { Journal().Recover(ctx, store_); }

// Moves what the task has on disk and returns a copy of the task with its paths rewritten; old is
// left as it was. A nullopt means there was nothing to move and is not an error. The copy's name
// and dir are not assigned here.
core::Result<std::optional<core::Task>> Relocator::MoveOutput(
    const core::Context& ctx, const core::Task& old, const std::optional<std::string>& new_name,
    const std::optional<std::string>& new_dir) const {
  std::string name = new_name.value_or(old.name);
  std::string dir = new_dir.value_or(old.dir);
  // Only a completed or already placed payload lies at old.path; anything else has no final output
  // yet.
  bool output = old.status == core::Status::kCompleted || HasPlacedPayload(old);
  std::string path;
  if (output) {
    path = old.path;
  } else if (old.kind == core::Kind::kTorrent && new_dir) {
    // A torrent's data lies where it is downloaded, under its own name.
    auto joined = security::SafeJoin(old.dir, old.name);
    if (!joined) return std::nullopt;
    path = std::move(*joined);
    // A new name is ignored for unfinished torrent data, so only the folder changes: "a/x" moved
    // to "b" becomes "b/x", whatever new_name says.
    name = old.name;
  } else {
    return std::nullopt;
  }
  // After a skipped collision the file at the path is not this task's, so it must not be moved.
  if (path.empty() || HasWarning(old, "collision_skipped") || !PathPresent(path)) {
    return std::nullopt;
  }
  if (FolderAt(path) && !MovableFolder(old, path)) {
    return core::Fail(core::Annotate(
        core::ErrConflict,
        fmt::format("{} is a folder shared with other files and is not moved or renamed as a whole",
                    path)));
  }
  auto target = security::SafeJoin(dir, name);
  if (!target) return core::Fail(target.error());
  // Has to come before the existence check: with an unchanged name and folder the target is the
  // output itself, and would be reported as a conflict.
  if (*target == path) return std::nullopt;
  if (PathPresent(*target)) {
    return core::Fail(core::Annotate(core::ErrConflict, fmt::format("{} already exists", *target)));
  }
  // Created only after every refusal above, so a rejected move leaves no new folder behind.
  if (auto r = platform::MakeDirs(dir, 0755); !r) {
    return core::Fail(core::Error(segfile::IOError("move", r.error())));
  }
  MoveRecord rec{.task = old.id,
                 .from = path,
                 .to = *target,
                 .stage = StagePathIn(dir, old.id),
                 .dir = dir,
                 .name = name,
                 .output = output};
  if (auto r = Relocate(ctx, rec); !r) return core::Fail(r.error());
  core::Task copy = old.Clone();
  // For unfinished torrent data, path and files stay as they are and only the owned folders are
  // rewritten.
  if (output) {
    copy.path = *target;
    for (auto& f : copy.files) {
      auto rel = core::RelFilePath(path, f);
      // Keeps each file's place below the moved path: with "/a/x" moved to "/b/y", "/a/x/1.bin"
      // becomes "/b/y/1.bin". Entries outside the moved path keep their old value.
      if (rel && !rel->starts_with("..")) f = core::JoinFilePath(*target, *rel);
    }
  }
  core::RelocateOwnedDirs(&copy, path, *target);
  return std::optional<core::Task>(std::move(copy));
}

// Decides whether a folder may be moved as a whole. The task's own download folder and protected
// folders never may. A folder that is itself an entry in the task's files must be one the task
// owns, as it may have existed before; a folder not listed there passes.
bool Relocator::MovableFolder(const core::Task& task, const std::string& folder) const {
  std::string clean = core::CleanFilePath(folder);
  if (clean == core::CleanFilePath(task.dir) || core::IsProtectedDir(cfg_.Current().get(), clean)) {
    return false;
  }
  bool listed = std::any_of(task.files.begin(), task.files.end(),
                            [&](const std::string& f) { return core::CleanFilePath(f) == clean; });
  return !listed || core::OwnsDir(&task, clean);
}

}  // namespace dovrik::engine::internal
