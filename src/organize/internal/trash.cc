// The trash: disposed paths move to <data>/trash/<id>/<sanitized name> and get a record in the
// task store's index; they can be listed, restored beside whatever took their place, deleted (with
// overwriting when asked), emptied and purged after the retention period. trash_mu_ serializes
// every change of the folder and the index.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <date/date.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/id.h"
#include "core/json.h"
#include "core/owned_dirs.h"
#include "organize/internal/file_ops.h"
#include "organize/internal/folders.h"
#include "organize/internal/names.h"
#include "organize/service.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

// Grace period for trash folders that no record names: one changed within the last 24 hours
// survives a purge, which leaves time to rescue a file whose record could not be written.
constexpr auto kOrphanAge = std::chrono::hours(24);

core::Error UnsafeError(std::string op, std::string message) {
  auto err = core::NewError(core::ErrorKind::kUnsafePath, std::move(op), std::move(message));
  err->retryable = false;
  return core::Error(err);
}

// The explicit inequality rules out the base itself, so neither a task's folder nor the trash root
// passes as a target.
bool StrictlyInside(const std::string& base, const std::string& target) {
  return target != base && security::IsWithin(base, target);
}

// lstat does not follow links, so a symbolic link to a folder is not a folder here.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The weak pointer keeps a stored handler from prolonging the service's life. Locking it holds the
// service for the length of one call; once the service is gone, the handler answers
// ErrFeatureNotAvailable.
feature::TrashFunc Service::TrashHandler() {
  return [weak = weak_from_this()](const core::Context& ctx, const std::vector<std::string>& paths,
                                   const core::Task& task) -> core::Result<void> {
    auto svc = weak.lock();
    if (!svc) return core::Fail(core::ErrFeatureNotAvailable);
    return svc->Bin().Trash(ctx, paths, &task);
  };
}

// Whether path is, holds or lies in one of the program's own folders.
static bool InOwnFolders(const std::string& path, const config::Paths& paths,
                         const std::string& data) {
  // Both directions count: with data in /d, the path /d/x lies inside it and / holds it, and
  // disposing of either would take program files along. An empty or relative folder matches
  // nothing.
  auto near = [&](const std::string& dir) {
    if (dir.empty() || !core::IsAbsFilePath(dir)) return false;
    const std::string clean = core::CleanFilePath(dir);
    return security::IsWithin(clean, path) || security::IsWithin(path, clean);
  };
  return near(data) || near(paths.config);
}

// Works in two passes: the first checks the paths and returns at the first refusal, before
// anything is touched; the second disposes of those kept and gathers their errors. With a task
// folder /t, the list /t/a, /etc/x fails and /t/a stays in place. Without a task, the checks on
// its folder and on ownership do not apply.
core::Result<void> TrashBin::Trash(const core::Context& ctx, const std::vector<std::string>& paths,
                                   const core::Task* task) {
  const std::shared_ptr<const core::Settings> s = s_.settings();
  std::vector<std::string> kept;
  for (const std::string& raw : paths) {
    if (raw.empty() || !core::IsAbsFilePath(raw))
      return core::Fail(UnsafeError("trash", "relative path"));
    const std::string path = core::CleanFilePath(raw);
    if (InOwnFolders(path, s_.paths, s_.data_dir)) {
      return core::Fail(
          UnsafeError("trash", "path inside the Dovrik data or configuration directory"));
    }
    if (task != nullptr && !task->dir.empty() &&
        !StrictlyInside(core::CleanFilePath(task->dir), path)) {
      return core::Fail(UnsafeError("trash", "path outside the task directory"));
    }
    // A path that is already gone is no failure, so a disposal can be repeated. The location
    // checks above still apply to it.
    if (!Exists(path)) continue;
    if (task != nullptr && IsDir(path) &&
        (!core::OwnsDir(task, path) || core::IsProtectedDir(s.get(), path))) {
      return core::Fail(UnsafeError("trash", "a folder the download did not create"));
    }
    kept.push_back(path);
  }
  std::vector<core::Error> failures;
  for (const std::string& path : kept) {
    // Paths disposed of before a cancellation stay disposed of; the rest are left alone and the
    // cancellation joins the reported errors.
    if (ctx.IsDone()) {
      failures.push_back(ctx.Err());
      break;
    }
    // With the trash switched off the path is removed at once and gets no record, so it cannot be
    // restored.
    core::Result<void> r =
        s->organize.trash.enabled
            ? MoveToTrash(ctx, path, task)
            : RemovePath(ctx, path, static_cast<int>(s->organize.trash.secure_delete_passes));
    if (!r) failures.push_back(r.error());
  }
  if (!failures.empty()) return core::Fail(core::Join(std::move(failures)));
  return {};
}

// Creates the item folder, moves the path into it, then writes the record, and undoes the earlier
// steps when a later one fails. The lock spans all of it, so a purge cannot meet a moved item
// whose record is still to come.
core::Result<void> TrashBin::MoveToTrash(const core::Context& ctx, const std::string& path,
                                         const core::Task* task) {
  std::lock_guard lock(trash_mu_);
  const std::string root = TrashRoot();
  if (auto made = platform::MakeDirs(root, 0700); !made) {
    return core::Fail(IOErr("trash", made.error()));
  }
  const std::string id = core::NewID();
  auto item = security::SafeJoin(root, id);
  if (!item) return core::Fail(item.error());
  // mkdir fails on an existing folder, so an id already in use ends in an error and two items
  // never share a folder.
  if (::mkdir(item->c_str(), 0700) != 0) {
    return core::Fail(IOErr("trash", platform::Errno("mkdir", *item)));
  }
  const std::string name = BaseName(path);
  // Only the name on disk is sanitized; the record keeps the real name and path, which a restore
  // goes by.
  auto dst = security::SafeJoin(*item, security::SanitizeFilename(name, 0));
  if (!dst) {
    ::rmdir(item->c_str());
    return core::Fail(dst.error());
  }
  store::TrashItem record{.id = id,
                          .name = name,
                          .original_path = path,
                          .trash_path = *dst,
                          .size = PathSize(path),
                          .deleted_at = s_.clock->Now()};
  if (task != nullptr) {
    record.task_id = task->id;
    // The task's hash describes one file, so it is copied only when that very file is trashed, not
    // for another path of the task.
    if (!task->sha256.empty() && !task->path.empty() && SamePath(task->path, path)) {
      record.sha256 = task->sha256;
    }
  }
  if (auto moved = MoveAny(ctx, path, *dst); !moved) {
    ::rmdir(item->c_str());
    return core::Fail(moved.error());
  }
  // Once moved, the record must be written even for a cancelled caller.
  const core::Context detached = core::WithoutCancel(ctx);
  auto added = s_.store->Files().AddTrash(detached, record);
  if (added) return {};
  // If the way back fails too, the file stays in its item folder without a record, and this log
  // entry tells where it is. The caller gets the store's error in both cases.
  if (auto back = MoveAny(detached, *dst, path); !back) {
    s_.log.Error("organize: trashed file left without index",
                 {core::Attr("trashPath", *dst), core::Attr("error", back.error().Message())});
  } else {
    ::rmdir(item->c_str());
  }
  return core::Fail(added.error());
}

// The result is later moved or deleted, so the recorded path counts only when it lies strictly
// below the trash root. With the root /d/trash, /d/trash/../x cleans to /d/x and gives an empty
// string, which callers must test for.
std::string TrashBin::ItemPath(const store::TrashItem& item) const {
  const std::string place = core::CleanFilePath(item.trash_path);
  const std::string root = TrashRoot();
  if (!core::IsAbsFilePath(place) || !StrictlyInside(root, place)) return {};
  return place;
}

void TrashBin::RemoveItemDir(const store::TrashItem& item, const std::string& place) const {
  const std::string folder = platform::ParentDir(place);
  // rmdir takes only an empty folder, so other contents survive. Comparing the name with the id
  // spares a folder that is not the item's own.
  if (StrictlyInside(TrashRoot(), folder) && BaseName(folder) == item.id) ::rmdir(folder.c_str());
}

// Reads the index without trash_mu_ and does not look at the disk, so an entry may name a file
// that is gone; RestoreTrash reports that as a conflict.
core::Result<std::vector<TrashEntry>> TrashBin::ListTrash(const core::Context& ctx) {
  auto items = s_.store->Files().ListTrash(ctx);
  if (!items) return core::Fail(items.error());
  std::vector<TrashEntry> out;
  out.reserve(items->size());
  for (const store::TrashItem& i : *items) {
    out.push_back({.id = i.id,
                   .name = i.name,
                   .original_path = i.original_path,
                   .size = i.size,
                   .deleted_at = i.deleted_at,
                   .task_id = i.task_id});
  }
  return out;
}

core::Result<std::string> TrashBin::RestoreTrash(const core::Context& ctx, const std::string& id) {
  std::lock_guard lock(trash_mu_);
  auto item = s_.store->Files().GetTrash(ctx, id);
  if (!item) return core::Fail(item.error());
  const std::string place = ItemPath(*item);
  if (place.empty()) {
    return core::Fail(
        UnsafeError("restore", "the trash record points outside the trash directory"));
  }
  if (!Exists(place)) {
    return core::Fail(core::Annotate(core::ErrConflict, "the trashed file no longer exists"));
  }
  const std::string original = core::CleanFilePath(item->original_path);
  // The recorded location gets the same own-folder test as in Trash, so a restore does not write
  // into the data or configuration folder.
  if (original.empty() || !core::IsAbsFilePath(original) ||
      InOwnFolders(original, s_.paths, s_.data_dir)) {
    return core::Fail(UnsafeError("restore", "the original location is not valid"));
  }
  const std::string folder = platform::ParentDir(original);
  if (auto made = platform::MakeDirs(folder, 0755); !made) {
    return core::Fail(IOErr("restore", made.error()));
  }
  // The place chosen can differ from the original path, which is why the path actually used is
  // returned.
  auto dst = FreePath(folder, BaseName(original));
  if (!dst) return core::Fail(dst.error());
  if (auto moved = MoveAny(ctx, place, *dst); !moved) return core::Fail(moved.error());
  // The file is already back, so cancellation must not stop the removal of its record, and a
  // failure here is only logged. A record left behind then points at a missing file.
  if (auto r = s_.store->Files().DeleteTrash(core::WithoutCancel(ctx), id); !r) {
    s_.log.Warn("organize: restored item still indexed",
                {core::Attr("id", id), core::Attr("error", r.error().Message())});
  }
  RemoveItemDir(*item, place);
  return *dst;
}

// Removes the file before its record: if the removal fails, the record stays and the item can be
// tried again. The size is measured first, since nothing is left to measure afterwards. A record
// pointing outside the trash loses only its index entry and counts as 0 bytes. Callers hold
// trash_mu_.
core::Result<int64_t> TrashBin::DeleteItem(const core::Context& ctx, const store::TrashItem& item,
                                           int passes) {
  int64_t size = 0;
  const std::string place = ItemPath(item);
  if (!place.empty()) {
    size = PathSize(place);
    if (auto r = RemovePath(ctx, place, passes); !r) return core::Fail(r.error());
    RemoveItemDir(item, place);
  } else {
    s_.log.Warn("organize: trash record outside the trash directory dropped",
                {core::Attr("id", item.id)});
  }
  auto dropped = s_.store->Files().DeleteTrash(core::WithoutCancel(ctx), item.id);
  // A record that is already absent is the wanted end state, so it counts as success.
  if (!dropped && !core::Is(dropped.error(), core::ErrNotFound)) {
    return core::Fail(dropped.error());
  }
  return size;
}

int TrashBin::DeletePasses(bool secure) const {
  if (!secure) return 0;
  // A secure request overwrites at least once: a setting of 0 gives 1, a setting of 3 stays 3.
  return std::max<int>(1, static_cast<int>(s_.settings()->organize.trash.secure_delete_passes));
}

// A failed item is noted and the sweep goes on; only cancellation stops it. False therefore means
// cancelled, and ordinary failures show only in the failures list.
bool TrashBin::DeleteItems(const core::Context& ctx, const std::vector<store::TrashItem>& items,
                           int passes, TrashSweep& out, std::vector<core::Error>& failures) {
  for (const store::TrashItem& item : items) {
    if (ctx.IsDone()) {
      failures.push_back(ctx.Err());
      return false;
    }
    auto freed = DeleteItem(ctx, item, passes);
    if (!freed) {
      failures.push_back(freed.error());
      continue;
    }
    ++out.removed;
    out.freed += *freed;
  }
  return true;
}

core::Result<int64_t> TrashBin::DeleteTrash(const core::Context& ctx, const std::string& id,
                                            bool secure) {
  std::lock_guard lock(trash_mu_);
  auto item = s_.store->Files().GetTrash(ctx, id);
  if (!item) return core::Fail(item.error());
  return DeleteItem(ctx, *item, DeletePasses(secure));
}

TrashSweep TrashBin::EmptyTrash(const core::Context& ctx, bool secure) {
  std::lock_guard lock(trash_mu_);
  TrashSweep out;
  auto items = s_.store->Files().ListTrash(ctx);
  if (!items) {
    out.err = items.error();
    return out;
  }
  std::vector<core::Error> failures;
  // The return value is not needed: a cancellation is already among the failures, and no later
  // step has to be skipped.
  DeleteItems(ctx, *items, DeletePasses(secure), out, failures);
  out.err = core::Join(std::move(failures));
  return out;
}

// Expires old items first and then clears orphans, under one lock. A retention of 0 or less turns
// off expiry but not the orphan step; a cancellation noticed during expiry skips that step.
TrashSweep TrashBin::PurgeTrash(const core::Context& ctx) {
  std::lock_guard lock(trash_mu_);
  TrashSweep out;
  auto items = s_.store->Files().ListTrash(ctx);
  // Without the index every item folder would look like an orphan, so a failed listing ends the
  // purge before the disk is touched.
  if (!items) {
    out.err = items.error();
    return out;
  }
  const int64_t retention = s_.settings()->organize.trash.retention_days;
  const core::Time now = s_.clock->Now();
  // Built from the full list before anything expires, so a folder whose deletion fails below still
  // counts as indexed and is not taken for an orphan.
  std::set<std::string> indexed;
  for (const store::TrashItem& item : *items) {
    if (std::string place = ItemPath(item); !place.empty()) {
      indexed.insert(platform::ParentDir(place));
    }
  }
  std::vector<core::Error> failures;
  if (retention > 0) {
    // Calendar days in the local zone: a day of a clock change is still one day.
    core::CivilTime c = core::CivilOf(s_.zone.At(now));
    // Counting in whole days carries over month ends: 9 March 2025 less 30 days is 7 February. The
    // time of day in c stays as it was.
    auto day = date::sys_days(date::year(c.year) / date::month(c.month) / date::day(c.day)) -
               date::days(retention);
    date::year_month_day ymd(day);
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    // When the zone gives no instant for that local time, plain 24-hour days back from now are
    // used.
    const core::Time cutoff =
        s_.zone.FromCivil(c).value_or(now - std::chrono::hours(24) * retention);
    std::vector<store::TrashItem> expired;
    for (const store::TrashItem& item : *items) {
      // An item deleted exactly at the cutoff is kept.
      if (item.deleted_at < cutoff) expired.push_back(item);
    }
    // Expired items are removed with 0 passes, whatever the secure-delete setting says.
    if (!DeleteItems(ctx, expired, 0, out, failures)) {
      out.err = core::Join(std::move(failures));
      return out;
    }
  }
  out.freed += RemoveOrphanTrash(indexed, now);
  out.err = core::Join(std::move(failures));
  return out;
}

// Works on what is on disk, not on records. A missing root or an iteration error ends the walk and
// returns the bytes counted so far; a folder that cannot be removed is logged and does not reach
// the purge's error.
int64_t TrashBin::RemoveOrphanTrash(const std::set<std::string>& indexed, core::Time now) {
  int64_t freed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(TrashRoot(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string folder = it->path();
    struct stat st;
    // The lookup compares exact text: the iterator joins the root and the entry name, while the
    // set holds cleaned paths, so TrashRoot has to give a cleaned path for the two to match.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || indexed.contains(folder)) {
      continue;
    }
    const core::Time changed{std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    // A folder's modification time changes when an entry directly in it is added or removed, so
    // the age runs from about the time the item moved in.
    if (changed > now - kOrphanAge) continue;
    const int64_t size = PathSize(folder);
    std::error_code rm;
    std::filesystem::remove_all(folder, rm);
    if (rm) {
      s_.log.Warn("organize: cannot remove orphan trash folder",
                  {core::Attr("folder", folder), core::Attr("error", rm.message())});
      continue;
    }
    freed += size;
  }
  return freed;
}

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::TrashEntry);
