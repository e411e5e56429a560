// Row numbers gathered by one query and looked up by others, through functions of SQL that take
// the set as a bound pointer.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/internal/rows.h"

namespace dovrik::store::internal {

// Run this after the last Add and before lookups: Has and JsonList depend on the order and form
// chosen here.
void RowSet::Index() {
  bits_.clear();
  if (!std::is_sorted(seqs_.begin(), seqs_.end())) std::sort(seqs_.begin(), seqs_.end());
  count_ = static_cast<int64_t>(seqs_.size());
  if (seqs_.empty()) return;
  first_ = seqs_.front();
  last_ = seqs_.back();
  // Offsets count from first_, so it has to be set before this.
  const uint64_t span = Offset(last_);
  // At most about four bytes per row number (or 8 KiB), else the row numbers are searched.
  if (span / 32 > std::max<uint64_t>(seqs_.size(), 2048)) return;
  // Numbers 5 to 4000 span 3995, which takes 62 + 1 words; 200 has offset 195 and sits in word 3,
  // bit 3.
  bits_.assign(span / 64 + 1, 0);
  for (int64_t s : seqs_) bits_[Offset(s) / 64] |= uint64_t{1} << (Offset(s) % 64);
  // Swapping frees the capacity, which clear() would keep and Bytes would still count.
  std::vector<int64_t>().swap(seqs_);
}

bool RowSet::Has(int64_t seq) const {
  // The range check comes first, as an offset outside it would index past bits_.
  if (count_ == 0 || seq < first_ || seq > last_) return false;
  if (bits_.empty()) return std::binary_search(seqs_.begin(), seqs_.end(), seq);
  return ((bits_[Offset(seq) / 64] >> (Offset(seq) % 64)) & 1) != 0;
}

std::string RowSet::JsonList() const {
  if (bits_.empty()) return fmt::format("[{}]", fmt::join(seqs_, ","));
  std::string out = "[";
  for (size_t w = 0; w < bits_.size(); ++w) {
    // Each step clears the lowest set bit, so numbers come out ascending.
    for (uint64_t b = bits_[w]; b != 0; b &= b - 1) {
      if (out.size() > 1) out += ',';
      const uint64_t at = w * 64 + static_cast<uint64_t>(std::countr_zero(b));
      fmt::format_to(std::back_inserter(out), "{}",
                     static_cast<int64_t>(static_cast<uint64_t>(first_) + at));
    }
  }
  out += ']';
  return out;
}

size_t RowSet::Bytes() const {
  return sizeof(*this) + seqs_.capacity() * sizeof(int64_t) + bits_.capacity() * sizeof(uint64_t);
}

namespace {

RowSet* SetOf(sqlite3_context* ctx, sqlite3_value* v, const char* type) {
  // SQLite gives null unless the value was bound as a pointer under this same type string.
  auto* set = static_cast<RowSet*>(sqlite3_value_pointer(v, type));
  if (set == nullptr) sqlite3_result_error(ctx, "row set: not a row set", -1);
  return set;
}

void RowSetAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  RowSet* set = SetOf(ctx, argv[0], RowSet::kGatherType);
  if (set == nullptr) return;
  int64_t seq = sqlite3_value_int64(argv[1]);
  set->Add(seq);
  // Handing the number back lets a query wrap the call in COUNT and gather all its rows in one
  // step.
  sqlite3_result_int64(ctx, seq);
}

void RowSetHas(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const RowSet* set = SetOf(ctx, argv[0], RowSet::kRowSetType);
  if (set == nullptr) return;
  sqlite3_result_int(ctx, set->Has(sqlite3_value_int64(argv[1])) ? 1 : 0);
}

}  // namespace

int RegisterRowSets(sqlite3* db) {
  // Direct only: never from a trigger or a view.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  // SQLITE_DETERMINISTIC is left out: row_set_add changes its set, so it has to run for each row.
  int rc = sqlite3_create_function_v2(db, "row_set_add", 2, kFlags, nullptr, RowSetAdd, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "row_set_has", 2, kFlags, nullptr, RowSetHas, nullptr,
                                    nullptr, nullptr);
}

}  // namespace dovrik::store::internal
