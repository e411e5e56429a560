// Queues and groups, each stored whole as its JSON record. What derives from the tasks (a queue's
// counts per status, a group's totals) is never stored: it is computed from the task rows in the
// same read transaction as the records, so it cannot go stale.
#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "store/internal/codec.h"
#include "store/store.h"

namespace dovrik::store {

// Inserts the queue or replaces the record with the same id. The JSON in data is the whole record;
// name and ord are repeated as columns so that ReadQueues can sort in SQL, and the three must be
// written together. The blank checks trim only for the test: the id and name are stored as given.
core::Result<void> QueueStore::SaveQueue(const core::Context& ctx, const core::Queue& queue) {
  if (core::TrimSpace(queue.id).empty())
    return core::Fail(core::InvalidError("id", "queue id is required"));
  if (core::TrimSpace(queue.name).empty()) {
    return core::Fail(core::InvalidError("name", "queue name is required"));
  }
  core::Queue copy = queue;
  copy.counts.clear();
  // This applies to updates too: saving an existing queue with a zero created_at replaces its old
  // creation time with now. A caller that wants to keep the time must pass it in.
  if (copy.created_at == core::Time{}) copy.created_at = db_.Clock().Now();
  auto data = core::DumpJson(core::ToJson(copy));
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run(
        "INSERT INTO queues(id, name, ord, data) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE "
        "SET name = excluded.name, ord = excluded.ord, data = excluded.data",
        copy.id, copy.name, copy.order, data);
    if (!n) return core::Fail(n.error());
    return {};
  });
}

// Reads one queue when id is set, or the full sorted list when it is null. An unknown id is no
// error here: the result is empty, and GetQueue turns that into ErrQueueNotFound.
core::Result<std::vector<core::Queue>> QueueStore::ReadQueues(const core::Context& ctx,
                                                              const std::string* id) {
  std::vector<core::Queue> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = id ? tx.Query("SELECT data FROM queues WHERE id = ?", *id)
                 : tx.Query("SELECT data FROM queues ORDER BY ord ASC, lower(name) ASC, id ASC");
    if (!st) return core::Fail(st.error());
    // Maps a queue id to its index in out, so that the count rows, which come in no set order,
    // find their queue.
    std::map<std::string, size_t> at;
    auto rows = st->Each([&](const Stmt& row) -> core::Result<void> {
      auto q = internal::DecodeJson<core::Queue>(row.Text(0));
      if (!q) return core::Fail(core::Wrap(q.error(), "store: decode queue"));
      q->counts.clear();
      // Must come before the push_back: out.size() is then the index the queue will get, and q->id
      // is still intact because q has not been moved from.
      at[q->id] = out.size();
      out.push_back(std::move(*q));
      return {};
    });
    if (!rows) return rows;
    // GROUP BY gives no row for a status without tasks, so such a status is absent from counts
    // instead of being 0. Two active tasks and one completed give exactly two entries.
    auto counts =
        id ? tx.Query(
                 "SELECT queue_id, status, COUNT(*) FROM tasks WHERE queue_id = ? "
                 "GROUP BY queue_id, status",
                 *id)
           : tx.Query("SELECT queue_id, status, COUNT(*) FROM tasks GROUP BY queue_id, status");
    if (!counts) return core::Fail(counts.error());
    return counts->Each([&](const Stmt& row) -> core::Result<void> {
      auto it = at.find(row.Text(0));
      auto status = core::ParseEnum<core::Status>(row.Text(1));
      // Tasks whose queue has no record, and statuses that ParseEnum does not know, are skipped
      // rather than failing the whole read.
      if (it != at.end() && status) out[it->second].counts[*status] = row.Int(2);
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<core::Queue> QueueStore::GetQueue(const core::Context& ctx, std::string_view id) {
  std::string key(id);
  auto qs = ReadQueues(ctx, &key);
  if (!qs) return core::Fail(qs.error());
  if (qs->empty()) return core::Fail(core::Annotate(core::ErrQueueNotFound, id));
  return std::move(qs->front());
}

core::Result<std::vector<core::Queue>> QueueStore::ListQueues(const core::Context& ctx) {
  return ReadQueues(ctx, nullptr);
}

core::Result<void> QueueStore::DeleteQueue(const core::Context& ctx, std::string_view id) {
  // The comparison is exact, so "Main" passes it and ends as ErrQueueNotFound below.
  if (id == core::kMainQueueID) {
    return core::Fail(core::Annotate(core::ErrConflict, "the default queue cannot be deleted"));
  }
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    // Deleting first tells from the row count whether the queue existed; for an unknown id the
    // function returns before any task is touched.
    auto n = tx.Run("DELETE FROM queues WHERE id = ?", id);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(core::Annotate(core::ErrQueueNotFound, id));
    // The queue id is held both in the column and in the task's JSON, so the old one is removed
    // from the JSON while the column gets the main queue. The task's updated_at is left alone, as
    // the move is not a change to the download itself.
    auto moved = tx.Run(
        "UPDATE tasks SET queue_id = ?1, data = json_remove(data, '$.queueId') "
        "WHERE queue_id = ?2",
        core::kMainQueueID, id);
    if (!moved) return core::Fail(moved.error());
    return {};
  });
}

// Works like SaveQueue, except that a blank name is accepted.
core::Result<void> QueueStore::SaveGroup(const core::Context& ctx, const core::Group& group) {
  if (core::TrimSpace(group.id).empty())
    return core::Fail(core::InvalidError("id", "group id is required"));
  core::Group copy = group;
  if (copy.created_at == core::Time{}) copy.created_at = db_.Clock().Now();
  // The zeros matter on reading: ReadGroups does not reset the totals, so a group without tasks
  // shows what was saved here.
  copy.total = copy.completed = copy.active = copy.failed = copy.size = copy.downloaded = 0;
  auto data = core::DumpJson(core::ToJson(copy));
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    // The created_at column, in Unix nanoseconds, is the first sort key of ReadGroups. Saving
    // again with a zero created_at therefore also moves the group in the list.
    auto n = tx.Run(
        "INSERT INTO task_groups(id, name, created_at, data) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, created_at = excluded.created_at, "
        "data = excluded.data",
        copy.id, copy.name, core::UnixNanos(copy.created_at), data);
    if (!n) return core::Fail(n.error());
    return {};
  });
}

core::Result<std::vector<core::Group>> QueueStore::ReadGroups(const core::Context& ctx,
                                                              const std::string* id) {
  // Ends inside the WHERE clause so that the caller can append a group filter, or GROUP BY alone.
  // A comparison is 1 or 0 in SQLite, so SUM counts the matching tasks. Sizes of 0 or less add
  // nothing: 100, 0, -1 and 50 make 150. Tasks with an empty group_id belong to no group and are
  // left out. The column order must match the row.Int calls below.
  static constexpr std::string_view kTotals =
      "SELECT group_id, COUNT(*), SUM(status = 'completed'), "
      "SUM(status IN ('active', 'processing', 'seeding')), SUM(status = 'failed'), "
      "COALESCE(SUM(CASE WHEN size > 0 THEN size ELSE 0 END), 0), COALESCE(SUM(downloaded), 0) "
      "FROM tasks WHERE group_id <> ''";
  std::vector<core::Group> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st =
        id ? tx.Query("SELECT data FROM task_groups WHERE id = ?", *id)
           : tx.Query(
                 "SELECT data FROM task_groups ORDER BY created_at ASC, lower(name) ASC, id ASC");
    if (!st) return core::Fail(st.error());
    std::map<std::string, size_t> at;
    auto rows = st->Each([&](const Stmt& row) -> core::Result<void> {
      auto g = internal::DecodeJson<core::Group>(row.Text(0));
      if (!g) return core::Fail(core::Wrap(g.error(), "store: decode group"));
      at[g->id] = out.size();
      out.push_back(std::move(*g));
      return {};
    });
    if (!rows) return rows;
    auto totals = id ? tx.Query(std::string(kTotals) + " AND group_id = ? GROUP BY group_id", *id)
                     : tx.Query(std::string(kTotals) + " GROUP BY group_id");
    if (!totals) return core::Fail(totals.error());
    return totals->Each([&](const Stmt& row) -> core::Result<void> {
      auto it = at.find(row.Text(0));
      // Tasks may name a group that has no record; their totals are dropped.
      if (it == at.end()) return {};
      auto& g = out[it->second];
      g.total = row.Int(1);
      g.completed = row.Int(2);
      g.active = row.Int(3);
      g.failed = row.Int(4);
      g.size = row.Int(5);
      g.downloaded = row.Int(6);
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<core::Group> QueueStore::GetGroup(const core::Context& ctx, std::string_view id) {
  std::string key(id);
  auto gs = ReadGroups(ctx, &key);
  if (!gs) return core::Fail(gs.error());
  if (gs->empty()) return core::Fail(core::Annotate(core::ErrGroupNotFound, id));
  return std::move(gs->front());
}

core::Result<std::vector<core::Group>> QueueStore::ListGroups(const core::Context& ctx) {
  return ReadGroups(ctx, nullptr);
}

// Follows DeleteQueue's order, with the row count deciding whether the group existed. The tasks
// get an empty group_id, which kTotals leaves out, and lose the id in their JSON too.
core::Result<void> QueueStore::DeleteGroup(const core::Context& ctx, std::string_view id) {
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run("DELETE FROM task_groups WHERE id = ?", id);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(core::Annotate(core::ErrGroupNotFound, id));
    auto detached = tx.Run(
        "UPDATE tasks SET group_id = '', data = json_remove(data, '$.groupId') "
        "WHERE group_id = ?",
        id);
    if (!detached) return core::Fail(detached.error());
    return {};
  });
}

}  // namespace dovrik::store
