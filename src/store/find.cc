// Lookups of existing tasks by duplicate key or content hash.
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "store/internal/rows.h"
#include "store/normalize.h"
#include "store/store.h"

namespace dovrik::store {

// Shared by the lookups here that return only ids. Column 0 of sql must be the id; arg fills the
// first placeholder, and sql needs a second one exactly when limit is given. Ids come back in the
// order the statement yields them, so ordering is up to sql.
core::Result<std::vector<core::TaskID>> TaskStore::FindIDs(const core::Context& ctx,
                                                           std::string_view sql,
                                                           std::string_view arg,
                                                           std::optional<int64_t> limit,
                                                           bool mapped) {
  std::vector<core::TaskID> ids;
  // Both methods have the same signature, so a member pointer picks the pool: mapped reads go to
  // the readers, others to the lookup connections that don't map the file.
  auto read = mapped ? &internal::Connections::Read : &internal::Connections::Lookup;
  auto r = (db_.*read)(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare(sql);
    if (!st) return core::Fail(st.error());
    st->Bind(1, arg);
    if (limit) st->Bind(2, *limit);
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) return {};
      ids.push_back(st->Text(0));
    }
  });
  // A failure part way through the rows drops the ids gathered so far; callers get an error or the
  // full list, not a partial one.
  if (!r) return core::Fail(r.error());
  return ids;
}

// Compares normalized forms, so links that normalize alike find the same tasks. Failed tasks don't
// count as existing, and a link that normalizes to nothing matches no task, without a read.
core::Result<std::vector<core::TaskID>> TaskStore::FindByURL(const core::Context& ctx,
                                                             std::string_view link) {
  auto key = NormalizeURL(link);
  if (key.empty()) return std::vector<core::TaskID>{};
  return FindIDs(ctx,
                 "SELECT id FROM tasks WHERE url_norm = ? AND status <> 'failed' "
                 "ORDER BY created_at DESC, id DESC",
                 key);
}

// The result is keyed by normalized URL, not by the link as passed, so a caller must normalize a
// link before looking it up. URLs without a live task have no entry.
core::Result<std::map<std::string, core::TaskID>> TaskStore::FindByURLs(
    const core::Context& ctx, const std::vector<std::string>& links) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& l : links) {
    auto k = NormalizeURL(l);
    // insert copies k into seen before the move, so keys gets each normalized URL once, in
    // first-seen order.
    if (!k.empty() && seen.insert(k).second) keys.push_back(std::move(k));
  }
  std::map<std::string, core::TaskID> out;
  if (keys.empty()) return out;
  // One JSON array carries all keys in a single parameter, so the statement stays the same for any
  // number of links.
  auto list = core::DumpJson(core::ToJson(keys));
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare(
        "SELECT url_norm, id FROM tasks WHERE url_norm IN (SELECT value FROM json_each(?)) "
        "AND status <> ? ORDER BY created_at DESC, id DESC");
    if (!st) return core::Fail(st.error());
    st->Bind(1, list).Bind(2, std::string_view("failed"));
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) return {};
      // emplace leaves an existing entry alone, and rows come newest first, so the newest task
      // wins: with tasks created at 100 and 200 for one URL, the one from 200 is kept.
      out.emplace(st->Text(0), st->Text(1));
    }
  });
  if (!r) return core::Fail(r.error());
  return out;
}

namespace {

// Trims and lower-cases only, so " AB12\n" becomes "ab12"; neither length nor hex digits are
// checked. The casts matter because std::isspace is undefined for negative char values.
std::string DigestKey(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return core::AsciiLower(s);
}

}  // namespace

// Tasks of any status match, failed ones included. A negative limit becomes -1, which SQLite takes
// as no limit; 0 gives no rows.
core::Result<std::vector<core::TaskID>> TaskStore::FindBySHA256(const core::Context& ctx,
                                                                std::string_view sha256,
                                                                int64_t limit) {
  auto hash = DigestKey(sha256);
  if (hash.empty()) return std::vector<core::TaskID>{};
  // The index leaves out tasks without a digest; SQLite takes it only when the query says so
  // too. It holds the order, so a bounded LIMIT reads only the newest rows.
  return FindIDs(ctx,
                 "SELECT id FROM tasks WHERE sha256 = ? AND sha256 <> '' "
                 "ORDER BY created_at DESC, id DESC LIMIT ?",
                 hash, limit < 0 ? -1 : limit);
}

core::Result<std::vector<TaskFile>> TaskStore::TaskFilesBySHA256(const core::Context& ctx,
                                                                 std::string_view sha256,
                                                                 int64_t limit) {
  std::vector<TaskFile> out;
  auto hash = DigestKey(sha256);
  if (hash.empty()) return out;
  // Walks the digest's index newest first, so the tasks still being processed that a batch
  // of one content leaves on top cost a row read each, not a decode.
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(
        "SELECT id, status = 'completed', COALESCE(json_extract(data, '$.path'), '') FROM tasks "
        "WHERE sha256 = ? AND sha256 <> '' ORDER BY created_at DESC, id DESC LIMIT ?",
        std::string_view(hash), limit < 0 ? int64_t{-1} : limit);
    if (!st) return core::Fail(st.error());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      // path is empty when the task's JSON has none.
      out.push_back({.id = row.Text(0), .completed = row.Int(1) != 0, .path = row.Text(2)});
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

// Equal creation times are ordered by ascending id here, unlike the other lookups. An empty status
// list matches nothing.
core::Result<std::vector<core::TaskID>> TaskStore::IDsWithStatus(
    const core::Context& ctx, const std::vector<core::Status>& statuses) {
  std::vector<std::string> names;
  for (core::Status s : statuses) names.emplace_back(core::ToString(s));
  return FindIDs(ctx,
                 "SELECT id FROM tasks WHERE status IN (SELECT value FROM json_each(?)) "
                 "ORDER BY created_at DESC, id",
                 core::DumpJson(core::ToJson(names)), std::nullopt, false);
}

// fn runs inside the read transaction, so a slow one keeps the connection busy. limit counts rows
// of any status: with 3, and the three newest tasks unfinished, fn sees no completed one.
core::Result<void> TaskStore::WalkTaskFilesBySHA256(
    const core::Context& ctx, std::string_view sha256, int64_t limit,
    const std::function<bool(const TaskFile&)>& fn) {
  auto hash = DigestKey(sha256);
  if (hash.empty()) return {};
  // The path is decoded from the row's data only where a caller can use it.
  auto r = db_.Lookup(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(
        "SELECT id, status = 'completed', CASE WHEN status = 'completed' THEN "
        "COALESCE(json_extract(data, '$.path'), '') ELSE '' END FROM tasks "
        "WHERE sha256 = ? AND sha256 <> '' ORDER BY created_at DESC, id DESC LIMIT ?",
        std::string_view(hash), limit < 0 ? int64_t{-1} : limit);
    if (!st) return core::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) return {};
      // The TaskFile is a temporary, valid only during the call. Stopping early counts as success,
      // just like running out of rows.
      if (!fn({.id = st->Text(0), .completed = st->Int(1) != 0, .path = st->Text(2)})) return {};
    }
  });
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace dovrik::store
