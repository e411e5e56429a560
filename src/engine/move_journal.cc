/*
 * Writes a move down as a small JSON file before the files go, and settles after a crash whether
 * that move counts as done. Relocate stores the record, hands the work to MoveTreeNoReplace and
 * rewrites the record from its hooks when the copy is complete or discarded. On success the file
 * stays until the caller, having stored the task, calls Drop. Recover reads the files left behind
 * and lets RecoverOne compare each usable record with the disk and the stored task.
 */
#include "engine/move_journal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/file_path.h"
#include "core/json.h"
#include "core/owned_dirs.h"
#include "engine/placement.h"
#include "engine/schedule.h"
#include "platform/fs.h"
#include "security/redact.h"
#include "segfile/move.h"
#include "segfile/part_file.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// EncodeMove fills this by position, so the order of the members must match its list; the names
// given in Fields are the stored form.
struct MoveJSON {
  std::string task, from, to, stage;
  bool copied = false;
  std::string dir, name;
  bool output = false;
  int64_t size = -1;
  template <class V>
  void Fields(V& v) {
    v("task", task);
    v("from", from);
    v("to", to);
    v("stage", stage);
    v("copied", copied, core::kOmitEmpty);
    v("dir", dir);
    v("name", name);
    v("output", output, core::kOmitEmpty);
    v("size", size);
  }
};

constexpr int64_t kMaxJournalBytes = 1 << 20;
constexpr std::string_view kSuffix = ".json";

bool CleanAbs(std::string_view path) {
  return !path.empty() && core::IsAbsFilePath(path) && core::CleanFilePath(path) == path;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Whether replaying may take `to` for the finished move: when the size of the old copy was
// recorded and the old copy is still there, `to` must hold as many bytes, since deleting the old
// copy otherwise could delete the only one.
bool HoldsRecordedSize(const MoveRecord& rec) {
  if (rec.size < 0 || !PathPresent(rec.from)) return true;
  auto got = segfile::TreeSize(rec.to);
  return got && *got == rec.size;
}

}  // namespace

std::string EncodeMove(const MoveRecord& rec) {
  MoveJSON j{rec.task, rec.from, rec.to,     rec.stage, rec.copied,
             rec.dir,  rec.name, rec.output, rec.size};
  return core::DumpJson(core::ToJson(j));
}

std::optional<MoveRecord> DecodeMove(std::string_view text) {
  auto parsed = core::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto j = core::FromJson<MoveJSON>(*parsed, core::DecodeOptions{});
  // Only the task id is required here; missing or odd paths are turned away by RecoverOne.
  if (!j || j->task.empty()) return std::nullopt;
  return MoveRecord{j->task, j->from, j->to,     j->stage, j->copied,
                    j->dir,  j->name, j->output, j->size};
}

MoveJournal::MoveJournal(std::string data_dir, JournalHooks hooks) : hooks_(std::move(hooks)) {
  if (!data_dir.empty()) dir_ = core::JoinFilePath(data_dir, "moves");
  if (hooks_.clock == nullptr) hooks_.clock = &core::SystemClock();
}

std::string MoveJournal::PathFor(const core::TaskID& id) const {
  if (dir_.empty() || !SafeID(id)) return {};
  return core::JoinFilePath(dir_, id + std::string(kSuffix));
}

core::Result<void> MoveJournal::Write(const MoveRecord& rec) const {
  std::string path = PathFor(rec.task);
  if (path.empty()) return {};
  if (auto r = platform::MakeDirs(dir_, 0700); !r) return r;
  return platform::WriteFileAtomic(path, EncodeMove(rec), 0600);
}

void MoveJournal::Drop(const core::TaskID& id) const {
  std::string path = PathFor(id);
  if (!path.empty()) ::unlink(path.c_str());
}

void MoveJournal::Log(std::string_view level, std::string_view message,
                      const core::StringMap& attrs) const {
  if (hooks_.log) hooks_.log(level, message, attrs);
}

core::Result<void> MoveJournal::Relocate(const core::Context& ctx, MoveRecord rec) const {
  // When measuring fails the size stays -1, and a replay then skips the comparison of sizes.
  if (rec.size < 0) {
    if (auto size = segfile::TreeSize(rec.from); size) rec.size = *size;
  }
  // The record must be on disk before anything moves; if it cannot be written, the move does not
  // start.
  if (auto r = Write(rec); !r) {
    return core::Fail(segfile::IOError("move", r.error()));
  }
  if (hooks_.point) hooks_.point(kStageJournalWritten);
  segfile::MoveHooks mh;
  mh.copied = [&]() -> core::Result<void> {
    rec.copied = true;
    if (auto r = Write(rec); !r) return core::Fail(segfile::IOError("move", r.error()));
    if (hooks_.point) hooks_.point(kStageJournalCopied);
    return {};
  };
  // A stage the journal calls complete must not vanish while the journal still says so: replayed,
  // that journal would take whatever lies at the destination for the moved output.
  mh.discarding = [&] {
    if (!rec.copied) return;
    rec.copied = false;
    (void)Write(rec);
  };
  mh.claimed = [&] {
    if (hooks_.point) hooks_.point(kStageJournalClaimed);
  };
  auto moved = segfile::MoveTreeNoReplace(ctx, rec.from, rec.to, rec.stage, mh);
  if (moved) return {};
  // The destination holds the whole output by now, so this counts as success and the journal stays
  // for the caller to drop.
  if (core::Is(moved.error(), segfile::ErrSourceNotRemoved)) {
    if (hooks_.task_log) {
      hooks_.task_log(rec.task, "warn",
                      "the files were moved but their old copy could not be removed entirely",
                      {{"path", rec.from}, {"error", moved.error().Message()}});
    }
    return {};
  }
  Drop(rec.task);
  return moved;
}

void MoveJournal::Recover(const core::Context& ctx, store::Store& store) const {
  if (dir_.empty()) return;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  // The names are gathered first, so that removing files does not disturb the directory scan.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string path = core::JoinFilePath(dir_, name);
    auto text = platform::ReadFileLimited(path, kMaxJournalBytes);
    std::optional<MoveRecord> rec;
    if (text) rec = DecodeMove(*text);
    // A record is replayed only from its own task's file: one of t1 found in other.json is removed
    // unplayed.
    if (!rec || name != rec->task + std::string(kSuffix)) {
      ::unlink(path.c_str());
      continue;
    }
    if (auto r = RecoverOne(ctx, store, *rec); !r) {
      Log("warn", "cannot recover an interrupted move",
          {{"task", rec->task}, {"error", r.error().Message()}});
      continue;
    }
    ::unlink(path.c_str());
  }
}

core::Result<void> MoveJournal::RecoverOne(const core::Context& ctx, store::Store& store,
                                           const MoveRecord& rec) const {
  std::optional<core::Task> task;
  // A missing task does not end the replay, since a leftover stage still has to go; any other
  // store error does, before the disk is touched.
  if (auto t = store.Tasks().GetTask(ctx, rec.task); t) {
    task = std::move(*t);
  } else if (!core::Is(t.error(), core::ErrTaskNotFound)) {
    return core::Fail(t.error());
  }
  // The paths below are removed recursively, so a record with a relative, unclean or identical
  // pair is not acted on. Returning success lets Recover remove its journal.
  if (!CleanAbs(rec.from) || !CleanAbs(rec.to) || rec.from == rec.to) return {};

  // The stage may be deleted only when it bears this task's stage name and lies beside the
  // destination.
  bool stage_usable = CleanAbs(rec.stage) &&
                      PathBase(rec.stage) == PathBase(StagePathIn("", rec.task)) &&
                      platform::ParentDir(rec.stage) == platform::ParentDir(rec.to);
  // With copied set, a vanished stage means it was renamed to the destination. Without it, a
  // vanished source means a plain rename did the move. In both cases the destination must exist.
  bool completed = PathPresent(rec.to) && (rec.copied ? !(stage_usable && PathPresent(rec.stage))
                                                      : !PathPresent(rec.from));
  // Example: size 7 was recorded, the old copy is still there and the destination holds 6 bytes,
  // so the move counts as undone and the old copy stays.
  if (completed && !HoldsRecordedSize(rec)) completed = false;
  if (!completed) {
    if (stage_usable) RemoveAll(rec.stage);
    Log("info", "an interrupted move was undone", {{"task", rec.task}});
    return {};
  }
  if (!task) return {};

  // If saving the task fails after this, the next replay still finds the move completed, because
  // the destination is present and the source gone.
  if (PathPresent(rec.from) && task->path != rec.to) RemoveAll(rec.from);
  // Nothing to store when the task already names the new place, or when its output has meanwhile
  // come to lie somewhere else.
  if (task->path == rec.to || (rec.output && task->path != rec.from)) return {};
  if (!rec.output && task->dir == rec.dir) return {};

  if (rec.output) {
    task->path = rec.to;
    for (auto& f : task->files) {
      auto rel = core::RelFilePath(rec.from, f);
      // For a move from /d/album to /e/album, /d/album/cd2/two.mp3 becomes /e/album/cd2/two.mp3; a
      // file outside the old folder keeps its path.
      if (rel && !rel->starts_with("..")) f = core::JoinFilePath(rec.to, *rel);
    }
  }
  core::RelocateOwnedDirs(&*task, rec.from, rec.to);
  if (core::IsAbsFilePath(rec.dir)) task->dir = core::CleanFilePath(rec.dir);
  if (!rec.name.empty()) task->name = rec.name;
  task->updated_at = hooks_.clock->Now();
  if (auto r = store.Tasks().SaveTask(ctx, *task); !r) return r;
  Log("info", "an interrupted move was completed",
      {{"task", rec.task}, {"path", security::RedactString(rec.to)}});
  return {};
}

}  // namespace dovrik::engine
