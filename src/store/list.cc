// Task lists: a TaskFilter becomes one query over the indexed columns of tasks, with the count and
// the page read from one snapshot. A free-text query goes to the full-text index as prefix phrases
// (or as the user's own FTS5 syntax) and falls back to a substring scan when FTS5 refuses it.
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "store/internal/codec.h"
#include "store/internal/match_cache.h"
#include "store/internal/rows.h"
#include "store/schema.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

using internal::ListQuery;

// Up to this many text matches a list looks each up by its row number; beyond it walks its order.
constexpr int64_t kListLookupMatches = 2000;
// From this offset on a page by creation time or status starts from the counts per creation span.
constexpr int64_t kSpanSeekOffset = 2000;

struct SortKey {
  std::string_view key, column;
};
constexpr SortKey kSortColumns[] = {
    {"", "t.created_at"},
    {"createdAt", "t.created_at"},
    {"completedAt", "t.completed_at"},
    {"name", "t.name_key"},
    {"size", "t.size"},
    {"progress", "t.progress"},
    {"status", "t.status_rank"},
    {"priority", "t.priority"},
    {"updatedAt", "t.updated_at"},
    {"speed", "t.created_at"},
    {"eta", "t.created_at"},
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string JsonList(const std::vector<std::string>& items) {
  return core::DumpJson(core::ToJson(items));
}

// The bytes of the UTF-8 character at i (one for a stray byte).
size_t RuneLength(std::string_view s, size_t i) {
  char32_t r = 0;
  size_t n = core::DecodeRune(s, i, r);
  return n == 0 ? 1 : n;
}

// The number of UTF-8 characters, as SQLite's substr counts them.
int64_t CharCount(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void BaseFilter(const core::TaskFilter& f, ListQuery& q) {
  if (!f.ids.empty()) q.Add("t.id IN (SELECT value FROM json_each(?))", {JsonList(f.ids)});
  if (!f.statuses.empty()) {
    // One placeholder per status, so that the planner knows how few values the list holds and
    // reads the status index.
    std::set<std::string_view> names;
    for (core::Status s : f.statuses) names.insert(core::ToString(s));
    std::string cond = "t.status IN (";
    for (std::string_view name : names) {
      cond += cond.back() == '(' ? "?" : ", ?";
      q.args.emplace_back(std::string(name));
    }
    q.conds.push_back(cond + ")");
  }
  if (!f.kinds.empty()) {
    q.Add("t.kind IN (SELECT value FROM json_each(?))", {core::DumpJson(core::ToJson(f.kinds))});
  }
  if (!f.queue_id.empty()) q.Add("t.queue_id = ?", {f.queue_id});
  if (!f.group_id.empty()) q.Add("t.group_id = ?", {f.group_id});
  if (!f.category.empty()) q.Add("t.category = ?", {f.category});
  if (f.favorite) q.Add("t.favorite = ?", {int64_t{*f.favorite}});
  if (f.has_error) q.Add("t.has_error = ?", {int64_t{*f.has_error}});
  if (auto d = internal::CleanDomain(f.domain); !d.empty()) {
    auto r = internal::ReverseDomain(d);
    q.Add("(t.domain_rev = ? OR (t.domain_rev >= ? AND t.domain_rev < ?))", {r, r + ".", r + "/"});
  }
  std::vector<std::string> exts;
  for (const auto& e : f.exts) {
    auto s = core::TrimSpace(e);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    if (!s.empty()) exts.push_back(core::AsciiLower(s));
  }
  if (!exts.empty()) {
    auto list = JsonList(exts);
    q.Add(
        "(t.ext IN (SELECT value FROM json_each(?)) OR t.ext_full IN (SELECT value FROM "
        "json_each(?)))",
        {list, list});
  }
  if (f.min_size > 0) q.Add("t.size >= ?", {f.min_size});
  if (f.max_size > 0) q.Add("t.size >= 0 AND t.size <= ?", {f.max_size});
  if (f.since) q.Add("t.created_at >= ?", {core::UnixNanos(*f.since)});
  if (f.until) q.Add("t.created_at < ?", {core::UnixNanos(*f.until)});
  if (!f.source.empty()) {
    if (f.source.back() == '*') {
      auto prefix = f.source.substr(0, f.source.size() - 1);
      q.Add("substr(t.source, 1, ?) = ?", {CharCount(prefix), prefix});
    } else {
      q.Add("t.source = ?", {f.source});
    }
  }
}

}  // namespace

namespace internal {

std::string CleanDomain(std::string_view domain) {
  auto d = core::AsciiLower(core::TrimSpace(domain));
  std::string_view v = d;
  if (v.starts_with("*.")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(v);
}

bool IsAdvancedFTS(std::string_view query) {
  if (query.find_first_of("\"*()^:+") != std::string_view::npos) return true;
  for (auto w : Words(query)) {
    if (w == "OR" || w == "AND" || w == "NOT" || w == "NEAR") return true;
  }
  return false;
}

bool HasAlnum(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    i += n == 0 ? 1 : n;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
    switch (cat) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string QuotePhrase(std::string_view text) {
  std::string out(1, '"');
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> FTSExpression(std::string_view query) {
  if (IsAdvancedFTS(query)) return std::string(query);
  auto words = Words(query);
  if (words.empty()) return std::nullopt;
  std::string out;
  for (auto w : words) {
    if (!HasAlnum(w)) return std::nullopt;
    if (!out.empty()) out += ' ';
    out += QuotePhrase(w);
    out += '*';
  }
  return out;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace internal

namespace {

// The number of hits that are archived, given the rows per archived flag. Few hits are looked up
// one by one; otherwise the side of the archived index with fewer rows is walked and its rows
// looked for among the hits.
core::Result<int64_t> ArchivedHits(Tx& tx, const internal::RowSet& hits,
                                   const int64_t (&archived_rows)[2]) {
  const bool few = hits.size() * 10 < std::min(archived_rows[0], archived_rows[1]);
  const int64_t walked = archived_rows[1] <= archived_rows[0] ? 1 : 0;
  auto st = few ? tx.Query(
                      "SELECT COUNT(*) FROM tasks t WHERE t.seq IN (SELECT value FROM "
                      "json_each(?)) AND +t.archived = 1",
                      hits.JsonList())
                : tx.Query("SELECT COUNT(*) FROM tasks WHERE archived = ? AND row_set_has(?, seq)",
                           walked, hits.Arg());
  if (!st) return core::Fail(st.error());
  auto row = st->Step();
  if (!row) return core::Fail(row.error());
  const int64_t found = st->Int(0);
  return few || walked == 1 ? found : hits.size() - found;
}

// The kept hits in creation order, read on first need.
core::Result<const std::vector<internal::MatchCache::Matches::Created>*> CreationOrder(
    Tx& tx, const internal::MatchCache::Matches& m) {
  std::lock_guard lock(m.mu);
  if (m.by_creation) return &*m.by_creation;
  auto st = tx.Query(
      "SELECT created_at, seq, archived FROM tasks WHERE seq IN (SELECT value FROM json_each(?)) "
      "ORDER BY created_at DESC, id ASC",
      m.hits.JsonList());
  if (!st) return core::Fail(st.error());
  std::vector<internal::MatchCache::Matches::Created> order;
  order.reserve(static_cast<size_t>(m.hits.size()));
  auto r = st->Each([&](const Stmt& row) -> core::Result<void> {
    order.push_back({row.Int(0), row.Int(1), row.Int(2) != 0});
    return {};
  });
  if (!r) return core::Fail(r.error());
  return &m.by_creation.emplace(std::move(order));
}

// A deep page's start, found from the task counts per creation span for a list ordered by
// creation time or by status (then creation time), with no condition but statuses (names in
// `statuses`) and the archived flag: the conditions that cut the order where the offset's span
// starts, the offset left within it, and the rest of the order after that part.
struct SpanSeek {
  std::vector<std::string> parts;
  int64_t skip = 0;
};

core::Result<std::optional<SpanSeek>> SeekSpan(Tx& tx, std::string_view order_by,
                                               const std::vector<ListQuery::Arg>& statuses,
                                               std::optional<int64_t> archived, int64_t offset) {
  const bool by_rank = order_by.starts_with("t.status_rank ");
  if (!by_rank && !order_by.starts_with("t.created_at ")) return std::nullopt;
  const bool asc = order_by.substr(order_by.find(' ') + 1).starts_with("ASC");
  // Ranks in the order's direction; creation times newest first, but oldest first by creation
  // time ascending.
  const bool rank_asc = by_rank && asc, span_asc = !by_rank && asc;
  struct Count {
    int rank;
    int64_t span, n;
  };
  auto read = [&](int level, std::optional<int64_t> within) -> core::Result<std::vector<Count>> {
    std::string sql =
        fmt::format("SELECT span, status, SUM(n) FROM task_spans WHERE level = {}", level);
    if (within) {
      sql += fmt::format(" AND span >= {} AND span < {}", *within * 64, *within * 64 + 64);
    }
    if (!statuses.empty()) {
      sql += " AND status IN (";
      for (size_t i = 0; i < statuses.size(); ++i) sql += i ? ", ?" : "?";
      sql += ")";
    }
    if (archived) sql += fmt::format(" AND archived = {}", *archived);
    sql += " GROUP BY span, status";
    auto st = tx.Prepare(sql);
    if (!st) return core::Fail(st.error());
    int i = 1;
    for (const auto& a : statuses) std::visit([&](const auto& v) { st->Bind(i++, v); }, a);
    std::map<std::pair<int, int64_t>, int64_t> by_key;
    auto r = st->Each([&](const Stmt& row) -> core::Result<void> {
      by_key[{by_rank ? StatusRank(row.Text(1)) : 0, row.Int(0)}] += row.Int(2);
      return {};
    });
    if (!r) return core::Fail(r.error());
    std::vector<Count> out;
    for (const auto& [k, n] : by_key) out.push_back({k.first, k.second, n});
    std::sort(out.begin(), out.end(), [&](const Count& a, const Count& b) {
      if (a.rank != b.rank) return rank_asc ? a.rank < b.rank : a.rank > b.rank;
      return span_asc ? a.span < b.span : a.span > b.span;
    });
    return out;
  };
  // The first count in order whose rows reach past `left`, which loses the rows before it.
  auto find = [](const std::vector<Count>& counts, int64_t& left,
                 std::optional<int> rank) -> std::optional<Count> {
    for (const auto& c : counts) {
      if (rank && c.rank != *rank) continue;
      if (c.n > left) return c;
      left -= c.n;
    }
    return std::nullopt;
  };
  auto coarse = read(1, std::nullopt);
  if (!coarse) return core::Fail(coarse.error());
  int64_t left = offset;
  auto outer = find(*coarse, left, std::nullopt);
  if (!outer) return std::nullopt;
  auto fine = read(0, outer->span);
  if (!fine) return core::Fail(fine.error());
  auto inner = find(*fine, left, outer->rank);
  if (!inner) return std::nullopt;
  SpanSeek seek{.skip = left};
  const int64_t span = inner->span;
  std::string cut;
  if (span_asc) {
    cut = fmt::format("t.created_at >= {}", span * (int64_t{1} << kFineSpanShift));
  } else if (span < (INT64_MAX >> kFineSpanShift)) {
    cut = fmt::format("t.created_at < {}", (span + 1) * (int64_t{1} << kFineSpanShift));
  } else {
    cut = "1";
  }
  if (!by_rank) {
    seek.parts.push_back(cut);
    return seek;
  }
  seek.parts.push_back(fmt::format("t.status_rank = {} AND {}", inner->rank, cut));
  seek.parts.push_back(fmt::format("t.status_rank {} {}", rank_asc ? ">" : "<", inner->rank));
  return seek;
}

// A list's text condition: rows of a full-text table (tasks_fts, tasks_trigram) matching expr.
// exact: the match alone decides; otherwise the list's own conditions check its rows again.
// A page of ids alone, filled as a TaskPage is.
struct IDPage {
  std::vector<core::TaskID> tasks;
  int64_t total = 0;
};

struct ListMatch {
  std::string_view table;
  std::string expr;
  bool exact = true;
  // The words of a plain query (expr being each one's prefix phrase), so that a word no longer
  // term of the index begins with is asked for as that term alone.
  std::vector<std::string> words;
};

// A list's order, and for lists by completion time the order of the tasks without one, which are
// listed after the others.
struct ListOrder {
  std::string order_by, nulls_by;
};

// The order of filter's sort key and direction; validation errors on "sort" and "order".
core::Result<ListOrder> OrderOf(const core::TaskFilter& filter) {
  std::string_view column;
  bool known = false;
  for (const auto& k : kSortColumns) {
    if (k.key == filter.sort) {
      column = k.column;
      known = true;
      break;
    }
  }
  if (!known) {
    return core::Fail(
        core::InvalidError("sort", "unsupported sort key {}", core::Quote(filter.sort)));
  }
  auto order = core::AsciiLower(filter.order);
  std::string_view dir;
  if (order.empty() || order == "desc") {
    dir = "DESC";
  } else if (order == "asc") {
    dir = "ASC";
  } else {
    return core::Fail(core::InvalidError("order", "order must be asc or desc"));
  }
  ListOrder out{.order_by = fmt::format("{} {}", column, dir)};
  if (column != "t.created_at") out.order_by += ", t.created_at DESC";
  out.order_by += ", t.id ASC";
  // Tasks without a completion time come last in both directions, newest first among them. They
  // are listed as a second part so that the first can follow the completion index.
  if (column == "t.completed_at") out.nulls_by = "t.created_at DESC, t.id ASC";
  return out;
}

// The match's expression with each plain word of letters and digits that no longer term of the
// index begins with asked for as its term alone: the same rows, but FTS5 reads that term's list
// as it is instead of merging the lists of a prefix's terms into a copy first, which costs as
// much as the matches. Other words keep their prefix phrase.
core::Result<std::string> ExactWords(Tx& tx, const ListMatch& match) {
  if (match.words.empty()) return match.expr;
  std::string out;
  std::optional<Stmt> next;
  for (const auto& w : match.words) {
    if (!out.empty()) out += ' ';
    bool plain = std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalnum(c); });
    if (plain) {
      const std::string term = core::AsciiLower(w);
      if (!next) {
        auto st = tx.Prepare("SELECT term FROM tasks_fts_terms WHERE term >= ? LIMIT 1");
        if (!st) return core::Fail(st.error());
        next = std::move(*st);
      }
      next->Reset();
      // The tokenizer keeps no control character, so this is the first term after the word.
      next->Bind(1, term + '\x01');
      auto row = next->Step();
      if (!row) return core::Fail(row.error());
      if (!*row || !next->Text(0).starts_with(term)) {
        out += internal::QuotePhrase(term);
        continue;
      }
    }
    out += internal::QuotePhrase(w);
    out += '*';
  }
  return out;
}

// One task list inside one read transaction: its steps add to the list's conditions, then count
// the total, choose the page's row numbers and read their tasks. Used once.
class ListRun {
 public:
  ListRun(Tx& tx, internal::MatchCache& matches, const ListQuery& query, const ListOrder& order,
          const core::TaskFilter& filter, const std::optional<ListMatch>& match)
      : tx_(tx),
        matches_(matches),
        query_(query),
        order_(order),
        filter_(filter),
        match_(match),
        offset_(std::max<int64_t>(filter.offset, 0)),
        limit_(filter.limit > 0 ? filter.limit : -1),
        value_(filter.archived.value_or(false)),
        by_creation_(order.nulls_by.empty() && order.order_by.starts_with("t.created_at ")),
        oldest_first_(order.order_by.starts_with("t.created_at ASC")),
        alone_(match && match->exact && query.conds.empty()),
        conds_(query.conds),
        args_(query.args) {}

  // Page is a TaskPage, or an IDPage when only the tasks' ids are wanted.
  template <class Page>
  core::Result<void> Fill(Page& page) {
    // 1. The archived flag, once the task counts tell whether it leaves anything out.
    if (auto r = LimitArchived(); !r) return r;
    // 2. A search's matches, gathered once and kept while the searched texts stay as they were.
    if (match_) {
      auto any = LimitToMatches();
      if (!any) return core::Fail(any.error());
      if (!*any) return {};
    }
    // 3. The parts the order is read in.
    SplitParts();
    // 4. The total, from the counts or the matches where they know it.
    auto total = CountTotal();
    if (!total) return core::Fail(total.error());
    page.total = *total;
    if (page.total == 0 || offset_ >= page.total) return {};
    // 5. The page's row numbers first, so that sorting and skipping move only the sort columns,
    // never the JSON of rows outside the page.
    if (auto r = SeekDeepPage(); !r) return r;
    if (auto r = CutFromCreationOrder(); !r) return r;
    if (auto r = PickRows(); !r) return r;
    // 6. Their tasks (or ids), in the page's order.
    return ReadRows(page);
  }

 private:
  using Created = internal::MatchCache::Matches::Created;
  struct Part {
    std::string where, order_by;
  };

  core::Result<void> LimitArchived() {
    if (!filter_.archived) return {};
    by_archived_ = true;
    auto st = tx_.Prepare("SELECT archived, SUM(n) FROM task_counts GROUP BY archived");
    if (!st) return core::Fail(st.error());
    auto counted = st->Each([&](const Stmt& row) -> core::Result<void> {
      archived_rows_[row.Int(0) != 0 ? 1 : 0] = row.Int(1);
      return {};
    });
    if (!counted) return counted;
    // No row holds the other value: the condition would leave nothing out.
    if (archived_rows_[1 - value_] == 0) {
      by_archived_ = false;
      return {};
    }
    // Few rows hold the value: the archived index finds them. Many: the list's index holds the
    // flag too and skips the others as it is walked. With statuses the status index is kept.
    bool seek = archived_rows_[value_] <= kListLookupMatches && filter_.statuses.empty();
    conds_.push_back(seek ? "t.archived = ?" : "+t.archived = ?");
    args_.emplace_back(value_);
    return {};
  }

  // The matches' row numbers give the total and the rows a page may hold, so the match is not
  // evaluated again for either. False when nothing matches.
  core::Result<bool> LimitToMatches() {
    auto version = tx_.Query("SELECT n FROM search_version WHERE id = 1");
    if (!version) return core::Fail(version.error());
    if (auto read = version->Step(); !read) return core::Fail(read.error());
    std::string key = fmt::format("{}\n{}", match_->table, match_->expr);
    const int64_t at = version->Int(0);
    if (auto older = matches_.Older(key, at); older && older->through.load() < at) {
      auto holds = StillHold(*older, at);
      if (!holds) return core::Fail(holds.error());
      if (*holds) internal::MatchCache::HoldThrough(*older, at);
    }
    found_ = matches_.Find(key, at);
    if (!found_) {
      auto made = std::make_shared<internal::MatchCache::Matches>();
      made->version = at;
      made->through.store(at);
      auto expr = ExactWords(tx_, *match_);
      if (!expr) return core::Fail(expr.error());
      auto st =
          tx_.Query(fmt::format("SELECT COUNT(row_set_add(?, rowid)) FROM {0} WHERE {0} MATCH ?",
                                match_->table),
                    made->hits.Gather(), *expr);
      if (!st) return core::Fail(st.error());
      if (auto read = st->Step(); !read) return core::Fail(read.error());
      made->hits.Index();
      found_ = made;
      matches_.Put(std::move(key), std::move(made));
    }
    const internal::RowSet& hits = found_->hits;
    matched_ = hits.size();
    if (matched_ == 0) return false;
    if (matched_ <= kListLookupMatches) {
      // Few matches: each is looked up by its row number.
      conds_.push_back("t.seq IN (SELECT value FROM json_each(?))");
      args_.emplace_back(hits.JsonList());
      return true;
    }
    // Many: the list's index is walked in order and each row is looked for among them, so a page
    // stops as soon as it is full.
    conds_.push_back("row_set_has(?, t.seq)");
    args_.emplace_back(hits.Arg());
    if (by_creation_) {
      if (auto r = StartAtFirstHit(); !r) return core::Fail(r.error());
    }
    return true;
  }

  // Whether kept matches hold at version `at` too: the rows behind every raise since they were
  // last known to hold are still recorded, and none of them matched then or matches now. A task
  // that changes while a search is polled is mostly not one it finds.
  core::Result<bool> StillHold(const internal::MatchCache::Matches& m, int64_t at) {
    const int64_t since = m.through.load();
    auto recorded = tx_.Query("SELECT COUNT(*) FROM search_changes WHERE n > ? AND n <= ?",
                              since, at);
    if (!recorded) return core::Fail(recorded.error());
    if (auto read = recorded->Step(); !read) return core::Fail(read.error());
    if (recorded->Int(0) != at - since) return false;
    auto rows = tx_.Query("SELECT DISTINCT seq FROM search_changes WHERE n > ? AND n <= ?", since,
                          at);
    if (!rows) return core::Fail(rows.error());
    core::Json seqs = core::Json::array();
    bool matched = false;
    auto each = rows->Each([&](const Stmt& row) -> core::Result<void> {
      matched = matched || m.hits.Has(row.Int(0));
      seqs.push_back(row.Int(0));
      return {};
    });
    if (!each) return core::Fail(each.error());
    if (matched) return false;
    auto any = MatchesAny(seqs);
    if (!any) return core::Fail(any.error());
    return !*any;
  }

  // Whether any of the rows (row numbers as a JSON array) matches now. Asked of a copy of their
  // texts in a table of their own: in the stored index a prefix (7*) or a common word costs the
  // whole of its entries however few rows are asked for. False too when the copy cannot answer,
  // which only costs the matches being read again.
  core::Result<bool> MatchesAny(const core::Json& seqs) {
    struct Copy {
      std::string_view table, columns, tokenize, texts;
    };
    constexpr Copy kCopies[] = {
        {"tasks_fts", "name, url, tags, domain", "unicode61 remove_diacritics 2",
         "name, url, tags, domain"},
        {"tasks_trigram", "name, url, tags, domain", "trigram", "name, url, tags, domain"},
        {"tasks_short", "text", "trigram case_sensitive 1",
         "short_grams(name, url, tags, domain)"},
    };
    const Copy* copy = nullptr;
    for (const auto& c : kCopies) {
      if (c.table == match_->table) copy = &c;
    }
    if (copy == nullptr) return true;
    std::vector<std::vector<std::string>> rows;
    auto read = tx_.Query(
        "SELECT seq, name, url, tags, domain FROM tasks WHERE seq IN (SELECT value FROM "
        "json_each(?))",
        core::DumpJson(seqs));
    if (!read) return core::Fail(read.error());
    auto each = read->Each([&](const Stmt& row) -> core::Result<void> {
      rows.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)});
      return {};
    });
    if (!each) return core::Fail(each.error());
    if (rows.empty()) return false;
    auto scratch = Conn::Open(":memory:", false);
    if (!scratch) return true;
    if (!scratch->Exec(fmt::format("CREATE TABLE tasks (seq INTEGER PRIMARY KEY, name TEXT, url "
                                   "TEXT, tags TEXT, domain TEXT); CREATE VIRTUAL TABLE {} USING "
                                   "fts5({}, tokenize='{}')",
                                   copy->table, copy->columns, copy->tokenize))) {
      return true;
    }
    for (const auto& r : rows) {
      if (!scratch->Run("INSERT INTO tasks VALUES (?, ?, ?, ?, ?)", std::string_view(r[0]), r[1],
                        r[2], r[3], r[4])) {
        return true;
      }
    }
    if (!scratch->Exec(fmt::format("INSERT INTO {}(rowid, {}) SELECT seq, {} FROM tasks",
                                   copy->table, copy->columns, copy->texts))) {
      return true;
    }
    auto now = scratch->Query(
        fmt::format("SELECT EXISTS(SELECT 1 FROM {0} WHERE {0} MATCH ?)", copy->table),
        match_->expr);
    if (!now) return true;
    auto step = now->Step();
    return !step || now->Int(0) != 0;
  }

  // By creation time the walk starts at the first hit in that order, not at the list's top.
  core::Result<void> StartAtFirstHit() {
    auto& bound = oldest_first_ ? found_->oldest : found_->newest;
    int64_t at = bound.load();
    if (at == internal::MatchCache::Matches::kUnknown) {
      auto st =
          tx_.Query(fmt::format("SELECT created_at FROM tasks WHERE row_set_has(?, seq) ORDER BY "
                                "created_at {} LIMIT 1",
                                oldest_first_ ? "ASC" : "DESC"),
                    found_->hits.Arg());
      if (!st) return core::Fail(st.error());
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (*row) {
        at = st->Int(0);
        bound.store(at);
      }
    }
    if (at != internal::MatchCache::Matches::kUnknown) {
      conds_.push_back(oldest_first_ ? "t.created_at >= ?" : "t.created_at <= ?");
      args_.emplace_back(at);
    }
    return {};
  }

  void SplitParts() {
    for (size_t i = 0; i < conds_.size(); ++i) where_ += (i ? " AND " : " WHERE ") + conds_[i];
    if (order_.nulls_by.empty()) {
      parts_.push_back({where_, order_.order_by});
      return;
    }
    auto also = where_.empty() ? " WHERE " : " AND ";
    parts_.push_back({where_ + also + "t.completed_at IS NOT NULL", order_.order_by});
    parts_.push_back({where_ + also + "t.completed_at IS NULL", order_.nulls_by});
  }

  core::Result<int64_t> CountTotal() {
    if (alone_) {
      if (!by_archived_) return matched_;
      int64_t archived = found_->archived.load();
      if (archived < 0) {
        auto counted = ArchivedHits(tx_, found_->hits, archived_rows_);
        if (!counted) return core::Fail(counted.error());
        archived = *counted;
        found_->archived.store(archived);
      }
      return value_ != 0 ? archived : matched_ - archived;
    }
    if (match_ || !query_.by_status) return Count(where_);
    // The statuses alone (whose names are then the only arguments) and the archived flag.
    std::string sql = "SELECT COALESCE(SUM(n), 0) FROM task_counts";
    std::string_view also = " WHERE ";
    if (!query_.conds.empty()) {
      sql += " WHERE status IN (";
      for (size_t i = 0; i < query_.args.size(); ++i) sql += i ? ", ?" : "?";
      sql += ")";
      also = " AND ";
    }
    if (by_archived_) {
      sql += also;
      sql += "archived = ?";
    }
    auto st = tx_.Prepare(sql);
    if (!st) return core::Fail(st.error());
    Bind(*st);
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    return st->Int(0);
  }

  // A deep page by creation time or status skips whole spans of creation time by their counts
  // and walks only the rows of the span its offset falls in.
  core::Result<void> SeekDeepPage() {
    if (match_ || !query_.by_status || !order_.nulls_by.empty() || offset_ < kSpanSeekOffset) {
      return {};
    }
    auto seek = SeekSpan(tx_, order_.order_by, query_.args,
                         by_archived_ ? std::optional<int64_t>(value_) : std::nullopt, offset_);
    if (!seek) return core::Fail(seek.error());
    if (!*seek) return {};
    auto also = where_.empty() ? " WHERE " : " AND ";
    parts_.clear();
    for (const auto& cut : (*seek)->parts) parts_.push_back({where_ + also + cut, order_.order_by});
    skip_ = (*seek)->skip;
    return {};
  }

  // A few hits of a search alone, by creation time: the page is cut from their kept order.
  core::Result<void> CutFromCreationOrder() {
    if (!alone_ || matched_ > kListLookupMatches || !by_creation_) return {};
    auto order = CreationOrder(tx_, *found_);
    if (!order) return core::Fail(order.error());
    const auto& rows = **order;
    // Whether to go on after the row.
    auto take = [&](const Created& c) {
      if (by_archived_ && c.archived != (value_ != 0)) return true;
      if (skip_ > 0) {
        --skip_;
        return true;
      }
      seqs_.push_back(c.seq);
      if (want_ > 0) --want_;
      return want_ != 0;
    };
    if (!oldest_first_) {
      for (const auto& c : rows) {
        if (!take(c)) break;
      }
    } else {
      // Oldest first, ties still by id: the runs of one creation time from the end, each as kept.
      bool more = true;
      for (size_t end = rows.size(); end > 0 && more;) {
        size_t begin = end - 1;
        while (begin > 0 && rows[begin - 1].created_at == rows[end - 1].created_at) --begin;
        for (size_t i = begin; i < end && more; ++i) more = take(rows[i]);
        end = begin;
      }
    }
    parts_.clear();
    return {};
  }

  // A sort column's value, as read from a row and bound again.
  using Value = std::variant<int64_t, double, std::string>;

  static Value ValueAt(const Stmt& row, int col) {
    if (row.IsInt(col)) return row.Int(col);
    if (row.IsNumber(col)) return row.Real(col);
    return std::string(row.TextView(col));
  }

  // The rows of a part ordered by its column ascending, ties newest first and by id: the column's
  // index, which holds ties oldest first and by id descending, is read forwards and each run of
  // one value is turned around; the run the page starts in and the one it ends in are read
  // backwards on their own, in the order the page wants, as far as the page reaches into them.
  core::Result<void> PickAscending(const Part& part, std::string_view column) {
    const bool by_creation = column == "t.created_at";
    const std::string forward =
        fmt::format("{} ASC, {}t.id DESC", column, by_creation ? "" : "t.created_at ASC, ");
    const std::string within = by_creation ? "t.id ASC" : "t.created_at DESC, t.id ASC";
    const std::string_view also = part.where.empty() ? " WHERE " : " AND ";
    auto query = [&](std::string_view cond, std::string_view order, const Value* v, int64_t limit,
                     int64_t offset) -> core::Result<Stmt> {
      auto st = tx_.Prepare(
          order.empty()
              ? fmt::format("SELECT COUNT(*) FROM tasks t{}{}{}", part.where, also, cond)
              : fmt::format("SELECT {}, t.seq FROM tasks t{}{}{} ORDER BY {} LIMIT ? OFFSET ?",
                            column, part.where, cond.empty() ? "" : also, cond, order));
      if (!st) return core::Fail(st.error());
      int next = Bind(*st);
      if (v != nullptr) std::visit([&](const auto& x) { st->Bind(next++, x); }, *v);
      if (!order.empty()) st->Bind(next, limit).Bind(next + 1, offset);
      return st;
    };
    // The value at the offset, and where in its run the page starts.
    auto first = query("", forward, nullptr, 1, skip_);
    if (!first) return core::Fail(first.error());
    auto row = first->Step();
    if (!row) return core::Fail(row.error());
    if (!*row) {
      auto n = Count(part.where);
      if (!n) return core::Fail(n.error());
      skip_ -= std::min(*n, skip_);
      return {};
    }
    Value v = ValueAt(*first, 0);
    int64_t in_run = 0;
    if (skip_ > 0) {
      auto before = query(fmt::format("{} < ?", column), "", &v, 0, 0);
      if (!before) return core::Fail(before.error());
      auto counted = before->Step();
      if (!counted) return core::Fail(counted.error());
      in_run = skip_ - before->Int(0);
    }
    skip_ = 0;
    auto take = [&](Stmt& st) {
      return st.Each([&](const Stmt& r) -> core::Result<void> {
        seqs_.push_back(r.Int(1));
        if (want_ > 0) --want_;
        return {};
      });
    };
    const std::string equal = fmt::format("{} = ?", column);
    auto run = query(equal, within, &v, want_, in_run);
    if (!run) return core::Fail(run.error());
    if (auto r = take(*run); !r) return r;
    if (want_ == 0) return {};
    // The runs after it: whole ones turned around, the last as far as the page reaches.
    auto rest = query(fmt::format("{} > ?", column), forward, &v, want_, 0);
    if (!rest) return core::Fail(rest.error());
    std::vector<std::pair<Value, int64_t>> rows;
    auto read = rest->Each([&](const Stmt& r) -> core::Result<void> {
      rows.emplace_back(ValueAt(r, 0), r.Int(1));
      return {};
    });
    if (!read) return read;
    const bool cut = want_ > 0 && static_cast<int64_t>(rows.size()) == want_;
    for (size_t begin = 0; begin < rows.size();) {
      size_t end = begin + 1;
      while (end < rows.size() && rows[end].first == rows[begin].first) ++end;
      if (cut && end == rows.size()) {
        auto last = query(equal, within, &rows[begin].first, static_cast<int64_t>(end - begin), 0);
        if (!last) return core::Fail(last.error());
        if (auto r = take(*last); !r) return r;
      } else {
        for (size_t i = end; i > begin; --i) {
          seqs_.push_back(rows[i - 1].second);
          if (want_ > 0) --want_;
        }
      }
      begin = end;
    }
    return {};
  }

  // The column of an order that starts "<column> ASC", or empty.
  static std::string_view AscendingColumn(std::string_view order_by) {
    auto space = order_by.find(' ');
    if (space == std::string_view::npos) return {};
    auto dir = order_by.substr(space + 1);
    if (!dir.starts_with("ASC")) return {};
    return order_by.substr(0, space);
  }

  core::Result<void> PickRows() {
    for (size_t i = 0; i < parts_.size() && want_ != 0; ++i) {
      if (auto column = AscendingColumn(parts_[i].order_by); !column.empty()) {
        if (auto r = PickAscending(parts_[i], column); !r) return r;
        continue;
      }
      auto pick = tx_.Prepare("SELECT t.seq FROM tasks t" + parts_[i].where + " ORDER BY " +
                              parts_[i].order_by + " LIMIT ? OFFSET ?");
      if (!pick) return core::Fail(pick.error());
      int next = Bind(*pick);
      pick->Bind(next, want_).Bind(next + 1, skip_);
      int64_t got = 0;
      auto picked = pick->Each([&](const Stmt& row) -> core::Result<void> {
        seqs_.push_back(row.Int(0));
        ++got;
        if (want_ > 0) --want_;
        return {};
      });
      if (!picked) return picked;
      if (got > 0) {
        skip_ = 0;  // this part reached past the offset: the next one starts at its top
        continue;
      }
      // The offset lies beyond this part: only then is the part counted, to skip its rows.
      if (i + 1 < parts_.size()) {
        auto n = Count(parts_[i].where);
        if (!n) return core::Fail(n.error());
        skip_ -= std::min(*n, skip_);
      }
    }
    return {};
  }

  core::Result<void> ReadRows(IDPage& page) {
    auto st = tx_.Query(
        "SELECT t.id FROM json_each(?) p JOIN tasks t ON t.seq = p.value ORDER BY p.key",
        core::DumpJson(seqs_));
    if (!st) return core::Fail(st.error());
    page.tasks.reserve(seqs_.size());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      page.tasks.push_back(row.Text(0));
      return {};
    });
  }

  core::Result<void> ReadRows(core::TaskPage& page) {
    static const std::string kSQL = fmt::format(
        "SELECT t.data, EXISTS(SELECT 1 FROM task_secrets s WHERE s.task_id = t.id), {} "
        "FROM json_each(?) p JOIN tasks t ON t.seq = p.value ORDER BY p.key",
        internal::kHeldColumns);
    auto st = tx_.Query(kSQL, core::DumpJson(seqs_));
    if (!st) return core::Fail(st.error());
    page.tasks.reserve(seqs_.size());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      auto task = internal::DecodeJson<core::Task>(row.Text(0));
      if (!task) return core::Fail(core::Wrap(task.error(), "store: decode task"));
      internal::ReadHeldColumns(row, 2, *task);
      task->has_secrets = row.Int(1) != 0;
      page.tasks.push_back(std::move(*task));
      return {};
    });
  }

  // Binds the list's arguments from the first placeholder on; the next placeholder's number.
  int Bind(Stmt& st) const {
    int i = 1;
    for (const auto& a : args_) {
      std::visit([&](const auto& v) { st.Bind(i++, v); }, a);
    }
    return i;
  }

  core::Result<int64_t> Count(const std::string& where) {
    auto st = tx_.Prepare("SELECT COUNT(*) FROM tasks t" + where);
    if (!st) return core::Fail(st.error());
    Bind(*st);
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    return st->Int(0);
  }

  // Set at construction.
  Tx& tx_;
  internal::MatchCache& matches_;
  const ListQuery& query_;
  const ListOrder& order_;
  const core::TaskFilter& filter_;
  const std::optional<ListMatch>& match_;
  const int64_t offset_, limit_;
  const int64_t value_;  // of the archived flag asked for
  // A list by creation time (which holds no completion part): where a search's kept matches know
  // their place in it.
  const bool by_creation_, oldest_first_;
  // The match alone decides which rows are listed, the archived flag aside.
  const bool alone_;

  // The list's conditions and what they bind, in order.
  std::vector<std::string> conds_;
  std::vector<ListQuery::Arg> args_;
  bool by_archived_ = false;
  int64_t archived_rows_[2] = {0, 0};  // by value, from the task counts
  std::shared_ptr<const internal::MatchCache::Matches> found_;
  int64_t matched_ = 0;
  std::string where_;
  std::vector<Part> parts_;
  // The page's row numbers, and the rows still to skip and to take (-1: all).
  core::Json seqs_ = core::Json::array();
  int64_t skip_ = offset_, want_ = limit_;
};

template <class Page>
core::Result<Page> ListWith(internal::Connections& store, internal::MatchCache& matches,
                            const core::Context& ctx, const ListQuery& query,
                            const ListOrder& order, const core::TaskFilter& filter,
                            const std::optional<ListMatch>& match = std::nullopt) {
  Page page;
  auto r = store.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    return ListRun(tx, matches, query, order, filter, match).Fill(page);
  });
  if (!r) return core::Fail(r.error());
  return page;
}

// The list of a filter: its query chosen by whether and how it searches.
template <class Page>
core::Result<Page> ListFiltered(internal::Connections& store, internal::MatchCache& matches,
                                const core::Logger& logger, const core::Context& ctx,
                                const core::TaskFilter& filter) {
  auto order = OrderOf(filter);
  if (!order) return core::Fail(order.error());
  auto list = [&](const ListQuery& query, const std::optional<ListMatch>& match = std::nullopt) {
    return ListWith<Page>(store, matches, ctx, query, *order, filter, match);
  };
  ListQuery base;
  BaseFilter(filter, base);
  auto query = core::TrimSpace(filter.query);
  if (query.empty()) return list(base);

  if (auto expr = internal::FTSExpression(query)) {
    ListMatch fts{.table = "tasks_fts", .expr = *expr};
    if (!internal::IsAdvancedFTS(query)) {
      for (auto w : Words(query)) fts.words.emplace_back(w);
    }
    auto page = list(base, fts);
    if (page || ctx.IsDone() || core::Is(page.error(), core::ErrClosed)) return page;
    logger.Debug("store: full-text query rejected, using substring search",
                         {{"error", page.error()}});
  }
  ListQuery like = base;
  std::string trigrams, shorts;
  bool shorts_decide = true;  // every word is one the short index answers exactly
  for (auto w : Words(query)) {
    const std::string word = core::AsciiLower(w);
    // Built by appends: g++ 12 misreports "%" + text (-Wrestrict).
    std::string p(1, '%');
    p += internal::EscapeLike(word);
    p += '%';
    like.Add(
        "(lower(t.name) LIKE ? ESCAPE '\\' OR lower(t.url) LIKE ? ESCAPE '\\' OR lower(t.tags) "
        "LIKE ? ESCAPE '\\' OR t.domain LIKE ? ESCAPE '\\')",
        {p, p, p, p});
    // The trigram index finds words of three characters or more, the short index those of one or
    // two; the words neither answers are only checked by LIKE, on every row when none is indexed.
    if (CharCount(word) >= 3) {
      // The trigram index keeps no positions: rows holding every trigram of the word, which LIKE
      // then narrows to those holding the word.
      for (size_t at = 0; at < word.size();) {
        size_t end = at;
        for (int n = 0; n < 3 && end < word.size(); ++n) end += RuneLength(word, end);
        if (!trigrams.empty()) trigrams += ' ';
        trigrams += internal::QuotePhrase(std::string_view(word).substr(at, end - at));
        if (end >= word.size()) break;
        at += RuneLength(word, at);
      }
      shorts_decide = false;
    } else if (auto token = internal::ShortGramToken(word)) {
      if (!shorts.empty()) shorts += ' ';
      shorts += internal::QuotePhrase(*token);
    } else {
      shorts_decide = false;
    }
  }
  if (!trigrams.empty()) {
    return list(like, ListMatch{.table = "tasks_trigram", .expr = trigrams, .exact = false});
  }
  if (shorts.empty()) return list(like);
  // The short index holds a row exactly where LIKE finds the word: then it alone decides.
  return list(shorts_decide ? base : like,
              ListMatch{.table = "tasks_short", .expr = shorts, .exact = shorts_decide});
}

}  // namespace

core::Result<core::TaskPage> TaskStore::ListTasks(const core::Context& ctx,
                                                  const core::TaskFilter& filter) {
  return ListFiltered<core::TaskPage>(db_, db_.Matches(), db_.Logger(), ctx, filter);
}

core::Result<std::vector<core::TaskID>> TaskStore::ListTaskIDs(const core::Context& ctx,
                                                               const core::TaskFilter& filter) {
  auto page = ListFiltered<IDPage>(db_, db_.Matches(), db_.Logger(), ctx, filter);
  if (!page) return core::Fail(page.error());
  return std::move(page->tasks);
}

}  // namespace dovrik::store
