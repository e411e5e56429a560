// The row of a task as the tasks table stores it, the helpers that derive its columns and the
// pieces of list queries. Shared by the store's sources. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/task.h"
#include "store/sqlite.h"

namespace dovrik::store::internal {

// A list's conditions and what they bind, in order, but for the archived flag: the list adds that
// one once it knows how many rows hold each value.
struct ListQuery {
  using Arg = std::variant<int64_t, std::string, PointerArg>;
  std::vector<std::string> conds;
  std::vector<Arg> args;
  bool by_status = true;  // no condition but statuses: the task counts hold the total

  void Add(std::string cond, std::initializer_list<Arg> a) {
    conds.push_back(std::move(cond));
    args.insert(args.end(), a);
    by_status = false;
  }
};

// The members of a task's JSON that a row leaves to its own columns, and those columns in the
// same order, as a select list. ReadHeldColumns sets the members from the columns, read from
// `first` on; rows written with them in the JSON hold the same values in both.
inline constexpr std::string_view kHeldMembers[] = {
    "id",       "kind",     "url",      "name",     "size",   "downloaded", "status",    "priority",
    "queueId",  "groupId",  "category", "favorite", "archived", "source",   "createdAt", "updatedAt"};
inline constexpr std::string_view kHeldColumns =
    "t.id, t.kind, t.url, t.name, t.size, t.downloaded, t.status, t.priority, t.queue_id, "
    "t.group_id, t.category, t.favorite, t.archived, t.source, t.created_at, t.updated_at";
void ReadHeldColumns(const Stmt& row, int first, core::Task& task);

struct TaskRow {
  std::string id, status, kind, queue_id, group_id, category, source, name, url, tags, sha256;
  bool favorite = false, archived = false, has_error = false;
  int64_t size = 0, downloaded = 0, created_at = 0, updated_at = 0;
  std::optional<int64_t> completed_at;
  double progress = 0;
  int priority = 0;
  std::string data;
  std::optional<std::string> segments;
};

// The row of task saved at now: zero creation and update times become now; the JSON holds no
// segments and no secrets. A missing task or empty id is a validation error of "id".
core::Result<TaskRow> TaskArgs(const core::Task* task, core::Time now);
// A column's value as it is bound: NULL, an integer, a real or a text.
using ColumnValue = std::variant<std::monostate, int64_t, double, std::string_view>;
inline constexpr size_t kTaskColumnCount = 30;

// The values of a task row's columns in the order of the upsert, the derived ones computed here;
// texts are views of the row, which outlives this.
class TaskColumns {
 public:
  explicit TaskColumns(const TaskRow& row);
  TaskColumns(const TaskColumns&) = delete;
  TaskColumns& operator=(const TaskColumns&) = delete;
  const std::array<ColumnValue, kTaskColumnCount>& values() const { return values_; }

 private:
  std::string name_key_, url_norm_, host_, domain_rev_, ext_, ext_full_;
  std::array<ColumnValue, kTaskColumnCount> values_;
};
// Binds the 30 values of the task upsert.
void BindTaskRow(Stmt& stmt, const TaskRow& row);
// Inserts a task row, or replaces one with the same id.
const std::string& UpsertTaskSQL();
// The stored row of an id: seq, then the columns of TaskColumns in their order.
const std::string& StoredTaskSQL();
// Writes row within tx over the stored task of its id, setting only the columns whose values
// differ; stored is a statement of StoredTaskSQL. False, with nothing written, for an id not
// stored.
core::Result<bool> UpdateTaskRow(Conn& tx, Stmt& stored, const TaskRow& row);
// Inserts rows within tx in their order, a row replacing an earlier one with its id. Many rows go
// in a few statements: the full-text tables flush their pending terms at every statement, so one
// statement for many rows indexes them in one pass instead of one for each row.
core::Result<void> InsertTaskRows(Conn& tx, std::span<const TaskRow* const> rows);

// The lower-cased host of a URL without port, brackets and one trailing dot; "" when it does not
// parse.
std::string HostOf(std::string_view url);
// "a.b.c" -> "c.b.a".
std::string ReverseDomain(std::string_view host);
// (last, full) extension of the name, or of the URL's last path element when the name is empty.
std::pair<std::string, std::string> ExtsOf(std::string_view name, std::string_view url);

// The pieces of a task list's search and domain filter.
// Trimmed, lower-cased, without one leading "*." and without leading and trailing dots.
std::string CleanDomain(std::string_view domain);
// Whether the user wrote FTS5 syntax: quotes, stars, parentheses, ^, : or +, or an upper-case
// OR, AND, NOT or NEAR word.
bool IsAdvancedFTS(std::string_view query);
// Whether text holds a Unicode letter or a decimal digit.
bool HasAlnum(std::string_view text);
// text as one FTS5 phrase: in double quotes, its own double quotes doubled.
std::string QuotePhrase(std::string_view text);
// Each word as a prefix phrase, all required; nullopt when a word has no letter or digit (or there
// is no word). Advanced queries pass unchanged.
std::optional<std::string> FTSExpression(std::string_view query);
// Backslash, % and _ escaped with a backslash for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view text);
// The term of tasks_short that holds exactly the rows where LIKE finds word, a word of one or two
// characters; nullopt for other words and for those the index cannot answer (a NUL, a newline or
// the index's own mark in them).
std::optional<std::string> ShortGramToken(std::string_view word);
// Adds short_grams(name, url, tags, domain), the text tasks_short indexes, to a connection.
int RegisterShortGrams(sqlite3* db);

// Row numbers that one query gathers and others look rows up in, without a row crossing into the
// caller: row_set_add(set, n) adds n (and gives it back), row_set_has(set, n) is 1 when n is in
// the set. The set is bound as a pointer, which SQL itself cannot make; row_set_add takes only the
// pointer of Gather, so a set that is indexed (and may be shared) is never added to.
class RowSet {
 public:
  void Add(int64_t seq) { seqs_.push_back(seq); }
  // Sorts the row numbers and indexes them; after the last one is added. A dense set keeps only
  // its bits.
  void Index();
  bool Has(int64_t seq) const;
  int64_t size() const { return count_; }
  // The row numbers in order, as a JSON array, for json_each where a query looks each one up.
  std::string JsonList() const;
  // What the set holds in memory.
  size_t Bytes() const;
  // For row_set_add, before Index.
  PointerArg Gather() { return {this, kGatherType}; }
  // For row_set_has, after Index; the set is only read through it.
  PointerArg Arg() const { return {const_cast<RowSet*>(this), kRowSetType}; }

  static constexpr const char* kGatherType = "dovrik_row_set_gather";
  static constexpr const char* kRowSetType = "dovrik_row_set";

 private:
  // From the first row number, without overflow.
  uint64_t Offset(int64_t seq) const {
    return static_cast<uint64_t>(seq) - static_cast<uint64_t>(first_);
  }

  std::vector<int64_t> seqs_;  // sorted once indexed; empty when the bits hold them
  // Where the row numbers lie close enough together, a bit per row number from the first to the
  // last, so that a row is looked for in one step.
  std::vector<uint64_t> bits_;
  int64_t first_ = 0, last_ = 0, count_ = 0;
};
// Adds row_set_add and row_set_has to a connection.
int RegisterRowSets(sqlite3* db);

// Creates dir and its missing ancestors with owner-only permission (0700).
core::Result<void> MakeDirs(const std::filesystem::path& dir);
// The error of an errno value, in the system's words.
core::Error SysErr(int err);

}  // namespace dovrik::store::internal
