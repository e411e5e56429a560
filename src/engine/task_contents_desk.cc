// The member files of a task and the choice among them: the task's downloader answers when it
// lists or selects files (torrents), else the engine lists the files it recorded for the task.
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "engine/internal/task_contents_desk.h"
#include "engine/internal/task_entries.h"
#include "engine/registry.h"
#include "engine/safe_call.h"
#include "engine/scope_exit.h"
#include "engine/task_log_writer.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// A listing can use this limit twice: ListFor spends one on copying the task, then GuardedList
// starts a fresh one for the downloader.
constexpr auto kFilesTimeout = std::chrono::seconds(30);
constexpr auto kLogTimeout = std::chrono::seconds(30);

// The recorded files of a task as a file list: paths relative to its folder where they lie below
// it, sizes as they are on disk now.
std::vector<core::TaskFile> RecordedFiles(const core::Task& task) {
  // The sources are tried in order: the recorded files, then the task's single path, then the
  // torrent's own list. The first one that yields something is used, and if none does the result
  // is empty.
  std::vector<std::string> paths = task.files;
  if (paths.empty() && !task.path.empty()) {
    struct stat st {};
    // lstat does not follow links, so a link counts as a file here even when it leads to a folder.
    // A folder, or a path that no longer exists, is not added.
    if (::lstat(task.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) paths.push_back(task.path);
  }
  // The torrent's list goes out as it stands, without looking at the disk.
  if (paths.empty() && task.torrent && !task.torrent->files.empty()) return task.torrent->files;
  std::vector<core::TaskFile> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    core::TaskFile f;
    f.index = static_cast<int64_t>(i);
    auto rel = core::RelFilePath(task.dir, paths[i]);
    // With the folder /d/a, the file /d/a/b/c.bin is shown as b/c.bin. A file at /d/x.bin would
    // become ../x.bin, so its recorded path is kept instead.
    f.path = rel && !rel->starts_with("..") ? *rel : paths[i];
    struct stat st {};
    // stat follows links, so a link shows the size of its target. If the call fails, the size
    // stays at TaskFile's default.
    if (::stat(paths[i].c_str(), &st) == 0) f.size = st.st_size;
    // Progress per file is all or nothing here: a 500-byte file counts as 500 once the task is
    // completed and as 0 before that.
    f.downloaded = task.status == core::Status::kCompleted ? f.size : 0;
    f.priority = task.priority;
    f.selected = true;
    out.push_back(std::move(f));
  }
  return out;
}

// A downloader's file list through the panic guard, with its own time limit.
template <class Fn>
core::Result<std::vector<core::TaskFile>> GuardedList(Fn&& fn) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kFilesTimeout);
  ScopeExit end(cancel);
  std::vector<core::TaskFile> out;
  // The guarded call returns only success or an error; the list itself leaves through out, which
  // is handed on only when the call succeeded.
  auto listed = SafeCall([&]() -> core::Result<void> {
    auto r = fn(ctx);
    if (!r) return core::Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!listed) return core::Fail(listed.error());
  return out;
}

// fn's list over a copy of the task and the downloader that runs it.
template <class Fn>
core::Result<std::vector<core::TaskFile>> ListFor(internal::TaskEntries& entries,
                                                  const Registry& hooks, const core::TaskID& id,
                                                  Fn&& fn) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kFilesTimeout);
  ScopeExit end(cancel);
  auto copy = entries.TaskCopy(ctx, id);
  if (!copy) return core::Fail(copy.error());
  // fn receives a bare pointer meant for this call only and must not keep it. The pointer may be
  // null: the dynamic_cast in the callers then gives null too, and they fall back to the recorded
  // files.
  return fn(*copy, hooks.DownloaderFor(*copy).get());
}

}  // namespace

core::Result<std::vector<core::TaskFile>> internal::TaskContentsDesk::TaskFiles(
    const core::TaskID& id) {
  return ListFor(entries_, hooks_, id, [](const core::Task& copy, core::Downloader* downloader) {
    if (auto* selector = dynamic_cast<core::FileSelector*>(downloader)) {
      return GuardedList([&](const core::Context& c) { return selector->TaskFiles(c, copy); });
    }
    return core::Result<std::vector<core::TaskFile>>(RecordedFiles(copy));
  });
}

core::Result<std::vector<core::TaskFile>> internal::TaskContentsDesk::TaskOutputs(
    const core::TaskID& id) {
  return ListFor(entries_, hooks_, id, [&](const core::Task& copy, core::Downloader* downloader) {
    if (auto* lister = dynamic_cast<core::OutputLister*>(downloader)) {
      return GuardedList([&](const core::Context& c) { return lister->TaskOutputs(c, copy); });
    }
    // A downloader that selects files but does not list outputs is answered through TaskFiles,
    // which takes its own copy of the task and looks the downloader up again.
    if (dynamic_cast<core::FileSelector*>(downloader) != nullptr) return TaskFiles(id);
    return core::Result<std::vector<core::TaskFile>>(RecordedFiles(copy));
  });
}

core::Result<void> internal::TaskContentsDesk::SetTaskFiles(
    const core::TaskID& id, const std::vector<core::FileSelection>& files) {
  if (auto r = check_open_(); !r) return r;
  // The whole request is checked before the task is touched, so one bad item rejects all of them.
  // For the indexes 0, 1, 1 the second insert of 1 fails and the error names "[2].index".
  std::set<int64_t> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& sel = files[i];
    if (sel.index < 0 || !seen.insert(sel.index).second) {
      return core::Fail(
          core::InvalidError(fmt::format("[{}].index", i), "invalid or duplicate file index"));
    }
    if (auto checked = core::CheckPriority(fmt::format("[{}].priority", i), sel.priority);
        !checked) {
      return core::Fail(checked.error());
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kFilesTimeout);
  ScopeExit end(cancel);
  return entries_.OnEntry(ctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    // The downloader works on a copy made under the lock and is called without it, so a slow
    // downloader does not block the table. The live task changes only after the call has
    // succeeded.
    core::Task copy;
    {
      core::MutexLock lock(table_.mu());
      copy = Public(*entry->t, false);
    }
    // This local keeps hold of the downloader while the bare selector pointer taken from it is in
    // use.
    auto downloader = hooks_.DownloaderFor(copy);
    auto* selector = dynamic_cast<core::FileSelector*>(downloader.get());
    if (selector == nullptr) {
      return core::Fail(
          core::Annotate(core::ErrFeatureNotAvailable, "this task has no selectable files"));
    }
    auto selected = SafeCall([&] { return selector->SetTaskFiles(ctx, copy, files); });
    if (!selected) return core::Fail(selected.error());
    PersistItem item;
    core::Event ev;
    {
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
      // Only the selection comes back from the downloader's copy.
      t.options.torrent = copy.options.torrent;
      // The live task gets a TorrentStatus object of its own, so whoever holds the former one sees
      // no change. A copy without a status leaves the live one in place.
      if (copy.torrent) t.torrent = std::make_shared<core::TorrentStatus>(*copy.torrent);
      // Touch comes before the clone, the version and the event's view are taken, so all three
      // describe the entry after this change.
      entry->Touch(clock_.Now());
      item = PersistItem{.entry = entry, .t = t.Clone(), .ver = entry->ver};
      ev.type = core::kEventTaskUpdated;
      ev.task_id = id;
      ev.task = Public(t, false);
    }
    std::vector<PersistItem> items;
    items.push_back(std::move(item));
    // The event goes out only after the write has succeeded; a failed write returns its error and
    // publishes nothing.
    if (auto r = writer_.Write(ctx, std::move(items)); !r) return r;
    bus_.Publish(std::move(ev));
    return {};
  });
}

core::Result<std::vector<core::LogEntry>> internal::TaskContentsDesk::TaskLog(
    const core::TaskID& id, int limit) {
  // cancel is called by hand on each way out of this method, so a new return needs its own call.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLogTimeout);
  bool live;
  {
    core::MutexLock lock(table_.mu());
    live = table_.tasks().contains(id);
  }
  // A task in the table is known to exist. For any other id the store is asked first, so finished
  // tasks held only there keep a readable log and an unknown id gives ErrTaskNotFound instead of
  // an empty list.
  if (!live) {
    core::TaskFilter f;
    f.ids = {id};
    auto page = store_->Tasks().ListTasks(ctx, f);
    if (!page) {
      cancel();
      return core::Fail(page.error());
    }
    if (page->tasks.empty()) {
      cancel();
      return core::Fail(core::Annotate(core::ErrTaskNotFound, id));
    }
  }
  // Sync has to come before the read, so that lines still held by the log writer can appear in the
  // answer.
  logs_.Sync(ctx);
  auto lines = store_->Logs().TaskLogs(ctx, id, limit);
  cancel();
  return lines;
}

}  // namespace dovrik::engine
