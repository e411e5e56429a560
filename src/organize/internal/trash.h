// The trash: items in <data>/trash/<id>/<name>, indexed by the task store, restored beside
// whatever took their old place, purged after the retention period; what the API shows of it, the
// results of its bulk operations, and the deletes (secure ones overwrite first) it and the other
// parts of file organization use.
//
// Thread-safety: any thread; trash_mu_ serializes every change of the trash folder and its index
// (file-system and store work included, as that is what it orders). It is taken by no other part.
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/task.h"
#include "organize/internal/shared.h"

namespace dovrik::store {
struct TrashItem;
}  // namespace dovrik::store

namespace dovrik::organize {

// One trashed item as the API lists it (the trash path and the checksum stay inside).
struct TrashEntry {
  std::string id;
  std::string name;
  std::string original_path;
  int64_t size = 0;
  core::Time deleted_at{};
  std::string task_id;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("originalPath", original_path);
    v("size", size);
    v("deletedAt", deleted_at);
    v("taskId", task_id, core::kOmitEmpty);
  }
};

// How many items an empty or a purge deleted and the bytes it freed; err joins the failures (the
// items that failed stay).
struct TrashSweep {
  int64_t removed = 0;
  int64_t freed = 0;
  core::Error err;
};

// A name of 32 lower-case hex digits from the system's random source.
std::string RandomName();

// Overwrites the regular file at path, passes times, with a random stream, flushing after each
// pass, then truncates it to 0 and flushes again. inspected is what lstat said before: a file that
// is not that one when opened (another file or a link put at the path) is never written to
// (unsafe_path "the file changed while it was being deleted"). The context is checked before every
// chunk of 1 MiB.
[[nodiscard]] core::Result<void> Overwrite(const core::Context& ctx, const std::string& path,
                                           const struct stat& inspected, int passes);

class TrashBin {
 public:
  explicit TrashBin(const Shared& shared) : s_(shared) {}
  TrashBin(const TrashBin&) = delete;
  TrashBin& operator=(const TrashBin&) = delete;

  // Disposes of paths of task (may be null): into the trash when organize.trash.enabled, else
  // deleted with organize.trash.secureDeletePasses overwrites. The paths are checked first, all or
  // nothing (unsafe_path, op "trash": "relative path", "path inside the Dovrik data or
  // configuration directory", "path outside the task directory", "a folder the download did not
  // create"); missing ones are skipped. Failures of single paths are joined.
  [[nodiscard]] core::Result<void> Trash(const core::Context& ctx,
                                         const std::vector<std::string>& paths,
                                         const core::Task* task);
  // The items, newest first.
  [[nodiscard]] core::Result<std::vector<TrashEntry>> ListTrash(const core::Context& ctx);
  // Moves an item back to its folder (made again when missing), beside whatever took its name;
  // the path it went to. Errors: the store's not-found error; unsafe_path (op "restore") for a
  // record outside the trash or an invalid original place; ErrConflict "…: the trashed file no
  // longer exists".
  [[nodiscard]] core::Result<std::string> RestoreTrash(const core::Context& ctx,
                                                       const std::string& id);
  // Deletes one item (secure: overwritten at least once); the bytes freed. A record pointing
  // outside the trash is dropped without touching anything.
  [[nodiscard]] core::Result<int64_t> DeleteTrash(const core::Context& ctx, const std::string& id,
                                                  bool secure);
  TrashSweep EmptyTrash(const core::Context& ctx, bool secure);
  // Deletes the items older than organize.trash.retentionDays calendar days (0: none), then the
  // unindexed folders of the trash untouched for 24 hours (their bytes count, not their number).
  TrashSweep PurgeTrash(const core::Context& ctx);

  // Removes path with everything below it (nothing there is fine; a link is removed, not its
  // target); with passes above 0 every regular file is first overwritten that many times, renamed
  // to a random name and removed. Errors are task errors of op "delete"; a failing file stops the
  // walk and leaves the rest.
  [[nodiscard]] core::Result<void> RemovePath(const core::Context& ctx, const std::string& path,
                                              int passes);
  // One file overwritten (at least once), renamed to a random name when that name is free, removed.
  [[nodiscard]] core::Result<void> SecureDeleteFile(const core::Context& ctx,
                                                    const std::string& path, int passes);

 private:
  std::string TrashRoot() const { return s_.data_dir + "/trash"; }
  core::Result<void> MoveToTrash(const core::Context& ctx, const std::string& path,
                                 const core::Task* task);
  // The checked place of a record inside the trash, or empty.
  std::string ItemPath(const store::TrashItem& item) const;
  void RemoveItemDir(const store::TrashItem& item, const std::string& place) const;
  // Deletes one item and its record; the bytes freed. trash_mu_ held.
  core::Result<int64_t> DeleteItem(const core::Context& ctx, const store::TrashItem& item,
                                   int passes);
  // The overwrite passes of a delete: 0, or for a secure one the setting raised to at least 1.
  int DeletePasses(bool secure) const;
  // Deletes items in order, counting into out; false when the context ended first (its error is
  // then among the failures).
  bool DeleteItems(const core::Context& ctx, const std::vector<store::TrashItem>& items, int passes,
                   TrashSweep& out, std::vector<core::Error>& failures);
  int64_t RemoveOrphanTrash(const std::set<std::string>& indexed, core::Time now);

  const Shared& s_;

  std::mutex trash_mu_;  // serializes every change of the trash folder and its index
};

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::TrashEntry);
