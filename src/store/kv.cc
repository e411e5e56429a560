// Resume state (an opaque blob per task, deleted with the task by its foreign key) and named
// key-value records, with the persistent counters kept among them as decimal text. These
// operations never look inside a blob; only the counters read their own values.
#include <charconv>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

constexpr int kForeignKeyFailed = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY

// The value stored in a counter's row; 0 when it is no usable count (not a number, negative, or
// the largest value, which has no successor).
int64_t CounterValue(const core::Bytes& stored) {
  auto text = core::TrimSpace(
      std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  int64_t v = 0;
  // from_chars skips no leading blanks, hence the trim above, and it stops at the first character
  // that is no digit. The end check therefore turns "12abc" into 0 instead of 12. Empty text and
  // numbers beyond int64_t come back as an error in ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 ||
      v == std::numeric_limits<int64_t>::max()) {
    return 0;
  }
  return v;
}

// Reads one blob column of a one-row query; nullopt when there is no row.
core::Result<std::optional<core::Bytes>> ReadBlob(Tx& tx, std::string_view sql,
                                                  std::string_view key) {
  auto st = tx.Query(sql, key);
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  if (!*row) return std::optional<core::Bytes>();
  return std::optional<core::Bytes>(st->Blob(0));
}

// The same in a read transaction of its own.
core::Result<std::optional<core::Bytes>> ReadBlobIn(internal::Connections& s,
                                                    const core::Context& ctx, std::string_view sql,
                                                    std::string_view key) {
  // The callback can only return success or an error, so the blob leaves the transaction through
  // this variable.
  std::optional<core::Bytes> out;
  auto r = s.Lookup(ctx, [&](Tx& tx) -> core::Result<void> {
    auto blob = ReadBlob(tx, sql, key);
    if (!blob) return core::Fail(blob.error());
    out = std::move(*blob);
    return {};
  });
  if (!r) return core::Fail(r.error());
  return out;
}

// Shared by SetKV and IncrementCounter, so counters and plain records live in one key space. A
// conflict updates the row in place, with excluded naming the values of the insert that met it.
constexpr std::string_view kUpsertKV =
    "INSERT INTO kv(key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

}  // namespace

core::Result<void> ValueStore::SaveState(const core::Context& ctx, const core::TaskID& id,
                                         const core::Bytes& state) {
  // Checked before the transaction, so an oversized state never starts a write. Exactly
  // kMaxStateBytes is accepted.
  if (state.size() > kMaxStateBytes) {
    return core::Fail(
        core::InvalidError("state", "resume state larger than {} bytes", kMaxStateBytes));
  }
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run(
        "INSERT INTO task_state(task_id, state, updated_at) VALUES (?, ?, ?) ON CONFLICT(task_id) "
        "DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at",
        id, state, core::UnixNanos(db_.Clock().Now()));
    if (!n) return core::Fail(n.error());
    return {};
  });
  // No lookup of the task comes first: the foreign key of task_state refuses an unknown task_id,
  // and that refusal is turned into ErrTaskNotFound here. Either the extended code or the message
  // text is enough to recognise it. Other errors pass through unchanged.
  if (!r && (SqliteCode(r.error()) == kForeignKeyFailed ||
             r.error().Message().find("FOREIGN KEY") != std::string::npos)) {
    return core::Fail(core::ErrTaskNotFound);
  }
  return r;
}

// Gives nullopt both for a task without a state and for an unknown task, since only task_state is
// read.
core::Result<std::optional<core::Bytes>> ValueStore::LoadState(const core::Context& ctx,
                                                               const core::TaskID& id) {
  return ReadBlobIn(db_, ctx, "SELECT state FROM task_state WHERE task_id = ?", id);
}

core::Result<void> ValueStore::DeleteState(const core::Context& ctx, const core::TaskID& id) {
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    // A DELETE that matches no row still succeeds, so deleting twice is no error.
    auto n = tx.Run("DELETE FROM task_state WHERE task_id = ?", id);
    if (!n) return core::Fail(n.error());
    return {};
  });
}

core::Result<std::optional<core::Bytes>> ValueStore::GetKV(const core::Context& ctx,
                                                           std::string_view key) {
  return ReadBlobIn(db_, ctx, "SELECT value FROM kv WHERE key = ?", key);
}

core::Result<void> ValueStore::SetKV(const core::Context& ctx, std::string_view key,
                                     const core::Bytes& value) {
  // Comes before the size check, so an empty key with an oversized value is reported on "key".
  // Only the empty string is refused; a key of blanks is stored.
  if (key.empty()) return core::Fail(core::InvalidError("key", "key is required"));
  if (value.size() > kMaxValueBytes) {
    return core::Fail(core::InvalidError("value", "value larger than {} bytes", kMaxValueBytes));
  }
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run(kUpsertKV, key, value, core::UnixNanos(db_.Clock().Now()));
    if (!n) return core::Fail(n.error());
    return {};
  });
}

// Deleting a counter's row makes its next increment return 1.
core::Result<void> ValueStore::DeleteKV(const core::Context& ctx, std::string_view key) {
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto n = tx.Run("DELETE FROM kv WHERE key = ?", key);
    if (!n) return core::Fail(n.error());
    return {};
  });
}

core::Result<int64_t> ValueStore::IncrementCounter(const core::Context& ctx,
                                                   std::string_view name) {
  if (name.empty()) return core::Fail(core::InvalidError("key", "key is required"));
  int64_t next = 0;
  // The read and the write share one write transaction. Split in two, two callers could read the
  // same value and both return the same number.
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto stored = ReadBlob(tx, "SELECT value FROM kv WHERE key = ?", name);
    if (!stored) return core::Fail(stored.error());
    // A missing row counts as 0, so the first result is 1, and stored "41" gives 42. The addition
    // cannot overflow because CounterValue turns the largest int64_t into 0.
    next = (*stored ? CounterValue(**stored) : 0) + 1;
    auto text = std::to_string(next);
    auto n = tx.Run(kUpsertKV, name, core::Bytes(text.begin(), text.end()),
                    core::UnixNanos(db_.Clock().Now()));
    if (!n) return core::Fail(n.error());
    return {};
  });
  // The wrap adds context to the message while core::Is still finds the cause. The empty name
  // above is returned without it.
  if (!r) return core::Fail(core::Wrap(r.error(), "store: increment counter"));
  return next;
}

// Returns what the next increment would give but reserves nothing: an increment in between takes
// that number. Built on GetKV, it writes no row, even for a counter that does not exist yet.
core::Result<int64_t> ValueStore::PeekCounter(const core::Context& ctx, std::string_view name) {
  auto stored = GetKV(ctx, name);
  if (!stored) return core::Fail(stored.error());
  return (*stored ? CounterValue(**stored) : 0) + 1;
}

}  // namespace dovrik::store
