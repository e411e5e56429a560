// Row numbers gathered by one query and looked up by others, through functions of SQL that take
// the set as a bound pointer.
#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/internal/rows.h"

namespace dovrik::store::internal {

void RowSet::Index() {
  bits_.clear();
  if (!std::is_sorted(seqs_.begin(), seqs_.end())) std::sort(seqs_.begin(), seqs_.end());
  if (seqs_.empty()) return;
  const uint64_t span = Offset(seqs_.back());
  // At most about four bytes per row number (or 8 KiB), else the row numbers are searched.
  if (span / 32 > std::max<uint64_t>(seqs_.size(), 2048)) return;
  bits_.assign(span / 64 + 1, 0);
  for (int64_t s : seqs_) bits_[Offset(s) / 64] |= uint64_t{1} << (Offset(s) % 64);
}

bool RowSet::Has(int64_t seq) const {
  if (seqs_.empty() || seq < seqs_.front() || seq > seqs_.back()) return false;
  if (bits_.empty()) return std::binary_search(seqs_.begin(), seqs_.end(), seq);
  return ((bits_[Offset(seq) / 64] >> (Offset(seq) % 64)) & 1) != 0;
}

std::string RowSet::JsonList() const { return fmt::format("[{}]", fmt::join(seqs_, ",")); }

namespace {

RowSet* SetOf(sqlite3_context* ctx, sqlite3_value* v) {
  auto* set = static_cast<RowSet*>(sqlite3_value_pointer(v, RowSet::kRowSetType));
  if (set == nullptr) sqlite3_result_error(ctx, "row set: not a row set", -1);
  return set;
}

void RowSetAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  RowSet* set = SetOf(ctx, argv[0]);
  if (set == nullptr) return;
  int64_t seq = sqlite3_value_int64(argv[1]);
  set->Add(seq);
  sqlite3_result_int64(ctx, seq);
}

void RowSetHas(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const RowSet* set = SetOf(ctx, argv[0]);
  if (set == nullptr) return;
  sqlite3_result_int(ctx, set->Has(sqlite3_value_int64(argv[1])) ? 1 : 0);
}

}  // namespace

int RegisterRowSets(sqlite3* db) {
  // Direct only: never from a trigger or a view.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  int rc = sqlite3_create_function_v2(db, "row_set_add", 2, kFlags, nullptr, RowSetAdd, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "row_set_has", 2, kFlags, nullptr, RowSetHas, nullptr,
                                    nullptr, nullptr);
}

}  // namespace dovrik::store::internal
