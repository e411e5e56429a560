// What file organization keeps in the store: trash records (the files themselves are moved and
// deleted by file organization), duplicate sets of completed tasks by content hash, and the
// distinct download folders of all tasks.
#include <fmt/format.h>

#include "core/errors.h"
#include "core/id.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "store/internal/rows.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

constexpr int kMaxSets = 1000;
constexpr size_t kSetTasks = 100;
constexpr int kMaxDirs = 10000;
constexpr int kUniqueFailed = 1555;  // SQLITE_CONSTRAINT_PRIMARYKEY

constexpr std::string_view kTrashColumns =
    "SELECT id, task_id, name, original_path, trash_path, size, sha256, deleted_at FROM trash";

TrashItem ScanTrash(const Stmt& row) {
  return {.id = row.Text(0),
          .task_id = row.Text(1),
          .name = row.Text(2),
          .original_path = row.Text(3),
          .trash_path = row.Text(4),
          .size = row.Int(5),
          .sha256 = row.Text(6),
          .deleted_at = core::FromUnixNanos(row.Int(7))};
}

core::Error TrashNotFoundError(std::string_view id) {
  return core::Wrapf(core::ErrNotFound, "trash item {}", id);
}

}  // namespace

core::Result<TrashItem> FilesStore::AddTrash(const core::Context& ctx, const TrashItem& item) {
  if (core::TrimSpace(item.original_path).empty()) {
    return core::Fail(core::InvalidError("originalPath", "original path is required"));
  }
  if (core::TrimSpace(item.trash_path).empty()) {
    return core::Fail(core::InvalidError("trashPath", "trash path is required"));
  }
  TrashItem rec = item;
  if (rec.id.empty()) rec.id = core::NewID();
  if (rec.deleted_at == core::Time{}) rec.deleted_at = db_.Clock().Now();
  rec.sha256 = core::AsciiLower(rec.sha256);
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run(
        "INSERT INTO trash(id, task_id, name, original_path, trash_path, size, sha256, "
        "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        rec.id, rec.task_id, rec.name, rec.original_path, rec.trash_path, rec.size, rec.sha256,
        core::UnixNanos(rec.deleted_at));
    if (!n) return core::Fail(n.error());
    return {};
  });
  if (!r) {
    if (SqliteCode(r.error()) == kUniqueFailed ||
        r.error().Message().find("UNIQUE") != std::string::npos) {
      return core::Fail(core::Annotate(core::ErrDuplicate, fmt::format("trash item {}", rec.id)));
    }
    return core::Fail(r.error());
  }
  return rec;
}

core::Result<std::vector<TrashItem>> FilesStore::ListTrash(const core::Context& ctx) {
  std::vector<TrashItem> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(std::string(kTrashColumns) + " ORDER BY deleted_at DESC, id DESC");
    if (!st) return core::Fail(st.error());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      out.push_back(ScanTrash(row));
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<TrashItem> FilesStore::GetTrash(const core::Context& ctx, std::string_view id) {
  std::optional<TrashItem> found;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(std::string(kTrashColumns) + " WHERE id = ?", id);
    if (!st) return core::Fail(st.error());
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    if (*row) found = ScanTrash(*st);
    return {};
  });
  if (!r) return core::Fail(r.error());
  if (!found) return core::Fail(TrashNotFoundError(id));
  return std::move(*found);
}

core::Result<void> FilesStore::DeleteTrash(const core::Context& ctx, std::string_view id) {
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run("DELETE FROM trash WHERE id = ?", id);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(TrashNotFoundError(id));
    return {};
  });
}

core::Result<std::vector<DuplicateSet>> FilesStore::DuplicateSets(const core::Context& ctx,
                                                                  int limit) {
  if (limit < 1 || limit > kMaxSets) limit = kMaxSets;
  std::vector<DuplicateSet> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(
        "WITH sets AS (SELECT sha256, MAX(COALESCE(completed_at, updated_at)) AS latest "
        "FROM tasks WHERE status = 'completed' AND sha256 <> '' GROUP BY sha256 "
        "HAVING COUNT(*) > 1 ORDER BY latest DESC, sha256 ASC LIMIT ?) "
        "SELECT t.sha256, t.id, t.size, COALESCE(json_extract(t.data, '$.path'), '') "
        "FROM tasks t JOIN sets s ON s.sha256 = t.sha256 WHERE t.status = 'completed' "
        "ORDER BY s.latest DESC, t.sha256 ASC, t.created_at DESC, t.id DESC",
        int64_t{limit});
    if (!st) return core::Fail(st.error());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      auto hash = row.Text(0);
      if (out.empty() || out.back().sha256 != hash) {
        out.push_back({.sha256 = hash, .size = row.Int(2)});
      }
      auto& set = out.back();
      if (set.tasks.size() < kSetTasks) {
        set.tasks.push_back(row.Text(1));
        set.paths.push_back(row.Text(3));
      }
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<std::vector<std::string>> FilesStore::TaskDirs(const core::Context& ctx, int limit) {
  if (limit < 1 || limit > kMaxDirs) limit = kMaxDirs;
  std::vector<std::string> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(
        "SELECT DISTINCT json_extract(data, '$.dir') AS d FROM tasks "
        "WHERE json_extract(data, '$.dir') IS NOT NULL AND json_extract(data, '$.dir') <> '' "
        "ORDER BY d ASC LIMIT ?",
        int64_t{limit});
    if (!st) return core::Fail(st.error());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      out.push_back(row.Text(0));
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

}  // namespace dovrik::store
