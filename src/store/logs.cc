// Task and engine logs in task_logs: redacted before they are stored, capped at character
// boundaries, and trimmed to their newest lines. log_counts_ caches the line count per log (the
// engine's under the empty id) so that appends count rows only after a reset.
#include <algorithm>
#include <chrono>

#include "core/json.h"
#include "core/text.h"
#include "security/redact.h"
#include "store/internal/rows.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

// Message and attribute limits are in bytes, except kMaxAttrs, which counts attributes per entry.
constexpr size_t kMaxMessage = 8192;
constexpr size_t kMaxAttrs = 32;
constexpr size_t kMaxAttrName = 64;
constexpr size_t kMaxAttrValue = 1024;
constexpr int64_t kTaskKeep = 1000;
constexpr int64_t kEngineKeep = 10000;
// A log may run this far past its keep limit before a trim, so deletes come in batches instead of
// with each append. After a trim to 1000 lines, the next 100 single-line appends to a task log
// delete nothing.
constexpr int64_t kTrimSlack = 100;

// Maps free-form levels onto the four stored ones, ignoring case and surrounding whitespace: "
// Error " becomes "error" and "WARNING" becomes "warn". Anything else, an empty level included, is
// stored as "info" and not rejected.
std::string NormLevel(std::string_view level) {
  auto l = level;
  while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
  while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
  auto lower = core::AsciiLower(l);
  if (lower == "debug" || lower == "info" || lower == "warn" || lower == "error") return lower;
  if (lower == "warning") return "warn";
  return "info";
}

}  // namespace

core::Result<void> LogStore::AppendLog(const core::Context& ctx, const core::LogEntry& entry) {
  return AppendLogs(ctx, {entry});
}

core::Result<void> LogStore::AppendLogs(const core::Context& ctx,
                                        const std::vector<core::LogEntry>& entries) {
  if (entries.empty()) return {};
  // Read once, so all entries of a batch that carry no time share the same timestamp.
  auto now = db_.Clock().Now().time_since_epoch().count();
  // Holds one entry in its final stored form. Redaction, cutting and JSON encoding are finished
  // before the write transaction starts, which leaves only binding and inserting inside it.
  struct Row {
    std::string task_id, level, message;
    int64_t time;
    std::optional<std::string> attrs;
  };
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    // Redaction comes before the cut so that the redactor sees the whole message; cutting first
    // could leave half a secret that it no longer recognises. A default-constructed time counts as
    // missing and is replaced by now.
    Row r{e.task_id, NormLevel(e.level),
          core::CutUtf8(security::RedactString(e.message), kMaxMessage),
          e.time == core::Time{} ? now : e.time.time_since_epoch().count(), std::nullopt};
    if (!e.attrs.empty()) {
      core::StringMap attrs;
      for (const auto& [k, v] : e.attrs) {
        // The limit applies to the attributes kept so far, and the rest are dropped without an
        // error.
        if (attrs.size() >= kMaxAttrs) break;
        // The full name is tested here, before it is shortened. A sensitive name replaces the
        // value entirely, whatever it contains.
        auto value = security::IsSensitiveKey(k)
                         ? std::string("REDACTED")
                         : core::CutUtf8(security::RedactString(v), kMaxAttrValue);
        // Names that agree up to the cut share one key, so the later value overwrites the earlier
        // one.
        attrs[core::CutUtf8(k, kMaxAttrName)] = std::move(value);
      }
      r.attrs = core::DumpJson(core::ToJson(attrs));
    }
    rows.push_back(std::move(r));
  }
  // Shared by the two callbacks below: the first records the logs whose cached count it may
  // change, the second forgets those counts.
  std::vector<std::string> touched;
  return db_.WriteTx(
      ctx,
      [&](Tx& tx) -> core::Result<void> {
        auto st = tx.Prepare(
            "INSERT INTO task_logs(task_id, time, level, message, attrs) VALUES (?, ?, ?, ?, ?)");
        if (!st) return core::Fail(st.error());
        std::map<std::string, int64_t> added;
        for (const auto& r : rows) {
          // One prepared statement serves all rows, and it has to be reset before new values can
          // be bound.
          st->Reset();
          // Engine lines are stored with a NULL task_id because the trim, count and read queries
          // find them with IS NULL; an empty string would escape all of those.
          if (r.task_id.empty()) {
            st->BindNull(1);
          } else {
            st->Bind(1, r.task_id);
          }
          st->Bind(2, r.time).Bind(3, r.level).Bind(4, r.message);
          if (r.attrs) {
            st->Bind(5, *r.attrs);
          } else {
            st->BindNull(5);
          }
          if (auto w = st->Run(); !w) return w;
          ++added[r.task_id];
        }
        // Trimming waits until all rows are in, so each log is checked once per batch however many
        // lines it gained.
        for (const auto& [id, n] : added) {
          // Recorded before PruneLogs runs, so that a log whose trim fails is among the counts to
          // be forgotten.
          touched.push_back(id);
          if (auto p = PruneLogs(tx, id, n); !p) return p;
        }
        return {};
      },
      [&] {
        for (const auto& id : touched) db_.LogCounts().erase(id);
      });
}

// Brings one log's count up to date after its inserts and deletes the oldest lines once the slack
// is used up. It must run after the batch's rows for this id are inserted, with added equal to
// their number.
core::Result<void> LogStore::PruneLogs(Tx& tx, const std::string& id, int64_t added) {
  int64_t keep = id.empty() ? kEngineKeep : kTaskKeep;
  int64_t count = 0;
  if (auto it = db_.LogCounts().find(id); it != db_.LogCounts().end()) {
    count = it->second + added;
  } else {
    // The query runs in the same transaction and already sees the new rows, so added must not be
    // added again here.
    auto st = tx.Prepare(id.empty() ? "SELECT COUNT(*) FROM task_logs WHERE task_id IS NULL"
                                    : "SELECT COUNT(*) FROM task_logs WHERE task_id = ?");
    if (!st) return core::Fail(st.error());
    if (!id.empty()) st->Bind(1, id);
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    count = st->Int(0);
  }
  if (count > keep + kTrimSlack) {
    // Everything older than the keep-th newest line of this log goes.
    auto st = tx.Prepare(
        id.empty()
            ? "DELETE FROM task_logs WHERE task_id IS NULL AND id < (SELECT id FROM task_logs "
              "WHERE task_id IS NULL ORDER BY id DESC LIMIT 1 OFFSET ?)"
            : "DELETE FROM task_logs WHERE task_id = ?1 AND id < (SELECT id FROM task_logs "
              "WHERE task_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    if (!st) return core::Fail(st.error());
    if (id.empty()) {
      // The offset is zero-based: keep - 1 lands on the keep-th newest id, and the strict
      // comparison spares that row, leaving exactly keep lines.
      st->Bind(1, keep - 1);
    } else {
      st->Bind(1, id).Bind(2, keep - 1);
    }
    if (auto r = st->Run(); !r) return r;
    count = keep;
  }
  // Stored before the transaction has committed, which is why AppendLogs has to erase the entry if
  // the batch does not go through.
  db_.LogCounts()[id] = count;
  return {};
}

// A null id selects the engine log. Both logs are ordered by row id, meaning insertion order, so
// entries that brought their own time may appear out of time order.
core::Result<std::vector<core::LogEntry>> LogStore::ReadLogs(const core::Context& ctx,
                                                             const core::TaskID* id, int limit) {
  // The cap equals the keep limit, so lines still stored within the slack are not returned: a task
  // log holding 1100 lines yields at most 1000.
  int cap = id ? static_cast<int>(kTaskKeep) : static_cast<int>(kEngineKeep);
  if (limit <= 0) limit = 200;
  limit = std::min(limit, cap);
  std::vector<core::LogEntry> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare(id ? "SELECT task_id, time, level, message, attrs FROM task_logs "
                              "WHERE task_id = ? ORDER BY id DESC LIMIT ?"
                            : "SELECT task_id, time, level, message, attrs FROM task_logs "
                              "WHERE task_id IS NULL ORDER BY id DESC LIMIT ?");
    if (!st) return core::Fail(st.error());
    if (id) {
      st->Bind(1, *id).Bind(2, int64_t{limit});
    } else {
      st->Bind(1, int64_t{limit});
    }
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) break;
      core::LogEntry e;
      e.task_id = st->IsNull(0) ? "" : st->Text(0);
      e.time = core::Time(std::chrono::nanoseconds(st->Int(1)));
      e.level = st->Text(2);
      e.message = st->Text(3);
      if (!st->IsNull(4)) {
        auto text = st->Text(4);
        if (!text.empty()) {
          // Attributes that no longer decode are dropped rather than failing the whole read.
          auto j = core::ParseJson(text);
          if (j) {
            auto attrs = core::FromJson<decltype(e.attrs)>(*j);
            if (attrs) e.attrs = std::move(*attrs);
          }
        }
      }
      out.push_back(std::move(e));
    }
    return {};
  });
  if (!r) return core::Fail(r.error());
  // The query takes rows newest first so that LIMIT keeps the newest ones; callers get them oldest
  // first.
  std::reverse(out.begin(), out.end());
  return out;
}

core::Result<std::vector<core::LogEntry>> LogStore::TaskLogs(const core::Context& ctx,
                                                             const core::TaskID& id, int limit) {
  return ReadLogs(ctx, &id, limit);
}

core::Result<std::vector<core::LogEntry>> LogStore::EngineLogs(const core::Context& ctx,
                                                               int limit) {
  return ReadLogs(ctx, nullptr, limit);
}

}  // namespace dovrik::store
