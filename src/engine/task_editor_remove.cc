// Removing a task: its run stopped, optionally what its download produced deleted or handed to the
// trash, and then its record deleted or kept as archived history. Only paths inside the task's
// folder are ever deleted, never through a link on the way, and a folder only when the download
// created it and it is no download root. And the purge of old archived history.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "config/manager.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"
#include "engine/internal/runs.h"
#include "engine/internal/task_editor.h"
#include "engine/internal/task_entries.h"
#include "engine/internal/temp_folders.h"
#include "engine/placement.h"
#include "engine/registry.h"
#include "engine/safe_call.h"
#include "engine/schedule.h"
#include "engine/scope_exit.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr auto kRemoveTimeout = std::chrono::seconds(120);
constexpr auto kListTimeout = std::chrono::seconds(30);

// lstat: a folder itself, not a link to one.
bool FolderNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether some folder strictly between dir and path is a link: the path would then lead out of
// dir although its text lies inside it.
bool LinkOnTheWay(const std::string& dir, const std::string& path) {
  auto rel = core::RelWithin(dir, path);
  if (!rel) return true;
  std::filesystem::path walk(dir);
  std::filesystem::path parts(*rel);
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    if (std::next(it) == parts.end())
      break;  // the path itself may be a link: it goes, not its target
    walk /= *it;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// Whether the file at path was there before the task was made, so that the task cannot have
// written it: its birth time, or where the file system keeps none its change time (never earlier
// than its birth), lies before the task's creation. File times come from a clock that may lag the
// engine's by a tick, hence the margin.
bool PredatesTask(const std::string& path, core::Time created) {
  constexpr auto kClockMargin = std::chrono::milliseconds(50);
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0) {
    return false;
  }
  const struct statx_timestamp& ts = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
  core::Time at{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
  return at + kClockMargin < created;
}

std::string MetaOf(const core::Task& task, const std::string& key) {
  auto it = task.meta.find(key);
  return it == task.meta.end() ? std::string() : it->second;
}

}  // namespace

core::Result<void> internal::TaskEditor::RemoveTask(const core::TaskID& id,
                                                    const core::RemoveOptions& options) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRemoveTimeout);
  ScopeExit end(cancel);
  return entries_.OnEntry(ctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    entries_.SetBusy(entry, true);
    ScopeExit unbusy([&] { entries_.SetBusy(entry, false); });
    if (auto r = entries_.StopRun(entry, StopReason::kRemove); !r) return r;
    core::Task copy;
    {
      core::MutexLock lock(table_.mu());
      copy = entry->t->Clone();
    }
    RemoveStages(copy);
    if (options.delete_files) {
      if (auto r = DeleteFiles(ctx, copy, options.trash); !r) {
        entries_.Park(ctx, entry);
        return r;
      }
    }

    if (options.keep_history) {
      ChangeBatch pass = persist_.Batch(clock_.Now());
      {
        core::MutexLock lock(table_.mu());
        core::Task& t = *entry->t;
        t.archived = true;
        if (!core::IsTerminal(t.status)) {
          t.status = core::Status::kPaused;
          t.wait_reason = core::WaitReason::kNone;
          t.phase.clear();
          entry->force = false;
          entry->reconnect = false;
        }
        if (options.delete_files) {
          t.downloaded = 0;
          t.segments.clear();
          t.path.clear();
          t.files.clear();
          for (const char* key : {core::meta::kTempDir, core::meta::kPlaced, core::meta::kPlacing,
                                  core::meta::kOwnedDirs}) {
            t.meta.erase(key);
          }
        }
        pass.Changed(entry);
        ticker_.TermsChangedLocked();
      }
      if (options.delete_files) (void)store_->Values().DeleteState(ctx, id);
      std::vector<PersistItem> saved;
      for (const auto& item : pass.items)
        saved.push_back(PersistItem{.entry = item.entry, .ver = item.ver});
      pass.Commit(ctx);
      runs_.AfterTerminal(entry, saved);
      return {};
    }

    {
      core::MutexLock lock(table_.mu());
      if (auto it = table_.tasks().find(id); it != table_.tasks().end() && it->second == entry)
        table_.DropLocked(it);
      table_.UnindexRunLocked(*entry);
      // Gone counts as the scheduler counts a dependency the store does not know.
      scheduler_.RecordDepLocked(id, core::Status::kCompleted);
      scheduler_.DepsChangedLocked();
      ticker_.TermsChangedLocked();
    }
    writer_.MarkRemoved(*entry);
    if (auto r = store_->Tasks().DeleteTask(ctx, id);
        !r && !core::Is(r.error(), core::ErrTaskNotFound)) {
      return r;
    }
    {
      core::MutexLock lock(table_.mu());
      scheduler_.RecordDepLocked(id, core::Status::kCompleted);
      scheduler_.DepsChangedLocked();
    }
    for (const char* key : {core::meta::kTorrentFile, core::meta::kMetalinkFile}) {
      std::string path = MetaOf(copy, key);
      if (path.empty() || paths_.data.empty() || !security::IsWithin(paths_.data, path)) continue;
      ::unlink(path.c_str());
    }
    core::Event ev;
    ev.type = core::kEventTaskRemoved;
    ev.task_id = id;
    bus_.Publish(std::move(ev));
    scheduler_.Kick();
    return {};
  });
}

core::Result<void> internal::TaskEditor::DeleteFiles(const core::Context& ctx,
                                                     const core::Task& task, bool trash) {
  const std::string dir = core::CleanFilePath(task.dir);
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto collect = [&](const std::string& candidate) {
    if (candidate.empty() || !core::IsAbsFilePath(candidate) || dir.empty()) return;
    std::string p = core::CleanFilePath(candidate);
    if (p == dir || !security::IsWithin(dir, p) || seen.contains(p)) return;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || LinkOnTheWay(dir, p)) return;
    if (S_ISDIR(st.st_mode) && !OwnedFolder(task, p)) {
      logs_.Add(task.id, "warn", "a folder the download did not create is kept", {{"path", p}});
      return;
    }
    seen.insert(p);
    paths.push_back(p);
  };

  // Under "skip" the file at the task's path is someone else's.
  bool skipped = std::find(task.warnings.begin(), task.warnings.end(), "collision_skipped") !=
                 task.warnings.end();
  if (!skipped) {
    for (const auto& f : task.files) collect(f);
    // An interrupted folder placement: the folder it reserved is the task's own.
    auto settings = cfg_.Current();
    if (auto rec = ParsePlacing(task, MetaOf(task, core::meta::kTempDir));
        rec && rec->folder && !rec->to.empty()) {
      std::string to = core::CleanFilePath(rec->to);
      if (FolderNoFollow(to) && !core::IsProtectedDir(settings.get(), to) &&
          !LinkOnTheWay(dir, to) && seen.insert(to).second) {
        paths.push_back(to);
      }
    }
    if (task.files.empty() && !task.path.empty()) {
      struct stat st {};
      if (::stat(task.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) collect(task.path);
    }
    if (task.status != core::Status::kCompleted) {
      // Listed paths use "/" already, and on this system a backslash is part of a name.
      for (const auto& f : TransferOutputs(ctx, task)) {
        auto joined = security::SafeJoin(dir, f.path);
        if (!joined || FolderNoFollow(*joined)) continue;
        // A downloader lists where its files would be; one already there is the user's.
        if (PredatesTask(*joined, task.created_at)) {
          logs_.Add(task.id, "warn", "a file the download did not write is kept",
                    {{"path", *joined}});
          continue;
        }
        collect(*joined);
      }
    }
  }

  if (!paths.empty()) {
    if (trash) {
      auto handler = hooks_.Trash();
      // Deleting instead would make a removal the user asked to be recoverable permanent.
      if (!handler) {
        return core::Fail(core::Annotate(core::ErrFeatureNotAvailable,
                                         "no trash is available, nothing was deleted"));
      }
      auto trashed = SafeCall([&] { return handler(ctx, paths, Public(task, false)); });
      if (!trashed) return core::Fail(core::Wrap(trashed.error(), "move to trash"));
    } else {
      std::vector<core::Error> failures;
      for (const auto& p : paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        if (ec) failures.push_back(core::Errorf("{}: {}", p, ec.message()));
      }
      if (!failures.empty()) {
        return core::Fail(core::Error(core::NewError(core::ErrorKind::kIO, "delete",
                                                     "cannot delete the downloaded files",
                                                     core::Join(std::move(failures)))));
      }
    }
    for (const auto& p : paths) {
      // Folders emptied by the removal go too, up to the task's folder.
      std::string parent = core::CleanFilePath(std::filesystem::path(p).parent_path().string());
      while (parent != dir && security::IsWithin(dir, parent) && ::rmdir(parent.c_str()) == 0) {
        parent = core::CleanFilePath(std::filesystem::path(parent).parent_path().string());
      }
    }
  }
  // A completed task no longer names its working folder, though the folder may outlive its run:
  // the task's own, named by its id, goes as well, and the ".dovrik" above it once empty.
  std::string temp = MetaOf(task, core::meta::kTempDir);
  if (temp.empty()) temp = TempDirFor(task, *cfg_.Current());
  temp_.Remove(temp, task.id);
  return {};
}

bool internal::TaskEditor::OwnedFolder(const core::Task& task, const std::string& folder) const {
  return core::OwnsDir(&task, folder) && !core::IsProtectedDir(cfg_.Current().get(), folder);
}

std::vector<core::TaskFile> internal::TaskEditor::TransferOutputs(const core::Context& ctx,
                                                                  const core::Task& task) {
  auto downloader = hooks_.DownloaderFor(task);
  auto* lister = dynamic_cast<core::OutputLister*>(downloader.get());
  if (lister == nullptr) return TransferFiles(ctx, task);
  auto [lctx, cancel] = core::WithTimeout(ctx, kListTimeout);
  ScopeExit end(cancel);
  std::vector<core::TaskFile> out;
  auto listed = SafeCall([&]() -> core::Result<void> {
    auto r = lister->TaskOutputs(lctx, Public(task, false));
    if (!r) return core::Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!listed) {
    log_.Warn("cannot list the files of the transfer: they are kept",
              {core::Attr("task", core::Value(task.id)),
               core::Attr("error", core::Value(listed.error().Message()))});
    return {};
  }
  return out;
}

std::vector<core::TaskFile> internal::TaskEditor::TransferFiles(const core::Context& ctx,
                                                                const core::Task& task) {
  auto downloader = hooks_.DownloaderFor(task);
  if (auto* selector = dynamic_cast<core::FileSelector*>(downloader.get())) {
    auto [lctx, cancel] = core::WithTimeout(ctx, kListTimeout);
    ScopeExit end(cancel);
    std::vector<core::TaskFile> out;
    auto listed = SafeCall([&]() -> core::Result<void> {
      auto r = selector->TaskFiles(lctx, Public(task, false));
      if (!r) return core::Fail(r.error());
      out = std::move(*r);
      return {};
    });
    if (listed && !out.empty()) return out;
  }
  if (task.torrent) return task.torrent->files;
  return {};
}

core::Result<int64_t> internal::TaskEditor::PurgeHistory(const core::Context& ctx,
                                                         core::Time cutoff) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  std::vector<core::TaskID> candidates;
  {
    core::MutexLock lock(table_.mu());
    for (const auto& [id, entry] : table_.tasks()) {
      const core::Task& t = *entry->t;
      bool finished = t.status == core::Status::kPaused || t.status == core::Status::kCompleted ||
                      t.status == core::Status::kFailed;
      if (!entry->run && t.archived && finished) candidates.push_back(entry->id);
    }
  }
  auto purged = store_->Maintenance().PurgeHistory(ctx, cutoff);
  if (!purged) return core::Fail(purged.error());
  if (!candidates.empty()) {
    core::TaskFilter filter;
    filter.ids = candidates;
    auto kept = store_->Tasks().ListTasks(ctx, filter);
    if (!kept) return core::Fail(kept.error());
    std::set<core::TaskID> still;
    for (const auto& t : kept->tasks) still.insert(t.id);
    std::vector<std::shared_ptr<Entry>> gone;
    {
      core::MutexLock lock(table_.mu());
      for (const auto& id : candidates) {
        if (still.contains(id)) continue;
        auto it = table_.tasks().find(id);
        // One that started a run meanwhile stays; its next persistence writes it back.
        if (it == table_.tasks().end() || it->second->run) continue;
        gone.push_back(it->second);
        table_.DropLocked(it);
        // A dependency on a task that is gone counts as met.
        scheduler_.RecordDepLocked(id, core::Status::kCompleted);
      }
    }
    for (const auto& entry : gone) {
      writer_.MarkRemoved(*entry);
      core::Event ev;
      ev.type = core::kEventTaskRemoved;
      ev.task_id = entry->id;
      bus_.Publish(std::move(ev));
    }
  }
  {
    core::MutexLock lock(table_.mu());
    ticker_.TermsChangedLocked();
    scheduler_.DepsChangedLocked();
  }
  return *purged;
}

}  // namespace dovrik::engine
