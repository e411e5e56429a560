/*
 * Checks what listing tasks returns: filters, sort orders, pages, totals and text search. A
 * typical test builds its own StoreFixture, saves seeded tasks and compares ids and totals with a
 * literal list, with an order worked out in memory, or with rows read by plain SQL through
 * testing::Raw on the fixture's path. Seeds place creation times relative to kT0, because the
 * default order is newest first and the expected lists depend on it. Tests that compute answers
 * from their own vector of tasks must apply every save and delete to that vector too, or the
 * expectation drifts away from the store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "store/internal/rows.h"
#include "store/schema.h"
#include "store/fixture_testing.h"

namespace dovrik::store {
namespace {

using testing::IDs;
using testing::kT0;
using testing::MakeTask;
using testing::StoreFixture;
using namespace std::chrono_literals;

// Reports a failed listing without stopping the test, then returns the single entry "<error>"
// instead of an empty list, so that a failure cannot pass for a filter that rightly matches
// nothing. Only ids and their order are returned; tests that care about the total call ListTasks
// themselves.
std::vector<std::string> List(Store& s, const core::TaskFilter& f) {
  auto page = s.Tasks().ListTasks(core::Context::Background(), f);
  // The streamed message is evaluated only when the expectation fails, so error() is read only on
  // a page that holds one.
  EXPECT_TRUE(page) << page.error().Message();
  return page ? IDs(page->tasks) : std::vector<std::string>{"<error>"};
}

// Four tasks whose every sort column differs, ties aside.
void SaveSortSet(Store& s) {
  struct Seed {
    const char* id;
    const char* name;
    int64_t size, downloaded;
    core::Status status;
    int priority;
    int created, updated, completed;  // seconds after kT0; completed 0: none
  };
  // Progress comes out as a 150/300 = 0.5, b 100/100 = 1 and c 20/200 = 0.1; d has the unknown
  // size -1 and counts as 1 through its completed status. Update times run b, d, c, a while
  // creation runs a, b, c, d, so sorting by the wrong time column shows up. Several tests below
  // hard-code orders and totals taken from these rows, so a changed value here reaches all of
  // them.
  const Seed seeds[] = {
      {"a", "Beta.zip", 300, 150, core::Status::kActive, 2, 1, 40, 0},
      {"b", "alpha.iso", 100, 100, core::Status::kCompleted, 0, 2, 10, 20},
      {"c", "Gamma.tar.gz", 200, 20, core::Status::kPaused, 3, 3, 30, 0},
      {"d", "delta.bin", -1, 5, core::Status::kCompleted, 1, 4, 20, 50},
  };
  std::vector<core::Task> tasks;
  for (const auto& sp : seeds) {
    auto t = MakeTask(sp.id);
    t.name = sp.name;
    t.size = sp.size;
    t.downloaded = sp.downloaded;
    t.status = sp.status;
    t.priority = sp.priority;
    t.created_at = kT0 + std::chrono::seconds(sp.created);
    t.updated_at = kT0 + std::chrono::seconds(sp.updated);
    // Zero leaves completed_at unset rather than equal to kT0. The completion order puts tasks
    // without a time in a part of their own, so a and c must really have none.
    if (sp.completed) t.completed_at = kT0 + std::chrono::seconds(sp.completed);
    tasks.push_back(std::move(t));
  }
  // ASSERT_TRUE returns from this helper only. The calling test goes on with whatever the store
  // holds and fails at its own comparisons.
  ASSERT_TRUE(s.Tasks().SaveTasks(core::Context::Background(), tasks));
}

TEST(ListTasks, EmptyFilterListsNewestFirstWithIdTiesAscending) {
  StoreFixture f;
  std::vector<core::Task> tasks;
  // Saved in the order t2, t0, t1 with one shared creation time, so neither insertion order nor
  // its reverse gives the expected t0, t1, t2.
  for (auto id : {"t2", "t0", "t1"}) {
    auto t = MakeTask(id);
    t.created_at = kT0;
    tasks.push_back(t);
  }
  auto newer = MakeTask("new");
  newer.created_at = kT0 + 1s;
  tasks.push_back(newer);
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  // The empty filter sets no sort, order, offset or limit, so this fixes the defaults: newest
  // first, ids ascending within a tie, and all rows on one page.
  auto page = f.s->Tasks().ListTasks(core::Context::Background(), {});
  ASSERT_TRUE(page);
  EXPECT_EQ(IDs(page->tasks), (std::vector<std::string>{"new", "t0", "t1", "t2"}));
  EXPECT_EQ(page->total, 4);
}

TEST(ListTasks, EverySortKeyInBothDirections) {
  StoreFixture f;
  SaveSortSet(*f.s);
  using V = std::vector<std::string>;
  struct Row {
    const char* sort;
    const char* order;
    V want;
  };
  // An empty sort means createdAt and an empty order means descending. The order is accepted in
  // capitals. The keys speed and eta give the same lists as createdAt in the same direction. Where
  // two tasks share a value, as b and d do for progress and status, the tie stays newest first
  // even when the sort ascends: status ascending ends in d, b, not b, d.
  const Row rows[] = {
      {"", "", {"d", "c", "b", "a"}},
      {"createdAt", "asc", {"a", "b", "c", "d"}},
      {"createdAt", "DESC", {"d", "c", "b", "a"}},
      {"speed", "asc", {"a", "b", "c", "d"}},
      {"eta", "", {"d", "c", "b", "a"}},
      // Without completion time last in both directions, among themselves newest first.
      {"completedAt", "desc", {"d", "b", "c", "a"}},
      {"completedAt", "asc", {"b", "d", "c", "a"}},
      {"name", "asc", {"b", "a", "d", "c"}},
      {"name", "desc", {"c", "d", "a", "b"}},
      {"size", "asc", {"d", "b", "c", "a"}},
      {"size", "desc", {"a", "c", "b", "d"}},
      // d has no size but is completed: progress 1, like b.
      {"progress", "asc", {"c", "a", "d", "b"}},
      {"progress", "desc", {"d", "b", "a", "c"}},
      // b and d share the completed rank: the newer first in both directions.
      {"status", "asc", {"a", "c", "d", "b"}},
      {"status", "desc", {"d", "b", "c", "a"}},
      {"priority", "asc", {"b", "d", "a", "c"}},
      {"priority", "desc", {"c", "a", "d", "b"}},
      {"updatedAt", "asc", {"b", "d", "c", "a"}},
      {"updatedAt", "desc", {"a", "c", "d", "b"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.sort) + " " + row.order);
    EXPECT_EQ(List(*f.s, {.sort = row.sort, .order = row.order}), row.want);
  }
}

// Many ties on every sort column and on the creation time: every page, in both directions and
// with archived tasks left out, is the slice of the whole order sorted here, ties newest first and
// then by id.
TEST(ListTasks, EveryPageKeepsTiesNewestFirstThenByIdInBothDirections) {
  StoreFixture f;
  const char* names[] = {"same.bin", "Same.bin", "other.iso"};
  const core::Status statuses[] = {core::Status::kCompleted, core::Status::kPaused,
                                   core::Status::kQueued};
  struct Row {
    // name_key holds the lowercased name, so "same.bin" and "Same.bin" are equal for the name sort
    // and fall through to the tie rules.
    std::string id, name_key;
    int64_t size, created, updated, rank, priority;
    double progress;
    std::optional<int64_t> completed;
    bool archived;
  };
  std::vector<Row> rows;
  std::vector<core::Task> tasks;
  for (int i = 0; i < 60; ++i) {
    // Ids out of creation order, so that id and creation order disagree.
    auto t = MakeTask(fmt::format("t{:02}", (i * 37) % 60));
    t.name = names[i % 3];
    // Three kinds of size appear: -1 when i is a multiple of 4, otherwise 0, 100 or 200. For
    // example i = 8 gives -1, i = 3 gives 0 and i = 5 gives 200. Both -1 and 0 leave progress
    // without a usable divisor.
    t.size = i % 4 == 0 ? -1 : 100 * (i % 3);
    t.downloaded = t.size > 0 ? 50 : 0;
    // Multiples of 3 are completed; the others take i % 5 % 3, so i = 1 is paused, i = 2 queued
    // and i = 5 completed again.
    t.status = statuses[i % 3 == 0 ? 0 : i % 5 % 3];
    t.priority = i % 2;
    t.archived = i % 6 == 1;
    t.created_at = kT0 + std::chrono::seconds(i % 7);
    t.updated_at = kT0 + std::chrono::seconds(i % 4);
    // Only completed tasks with an even i get a completion time, so some completed tasks have
    // none. The completion sort must go by the time itself and not by the status.
    if (t.status == core::Status::kCompleted && i % 2 == 0) {
      t.completed_at = kT0 + std::chrono::seconds(100 + i % 3);
    }
    // The progress the sort is expected to use: 50/100 = 0.5 or 50/200 = 0.25 with a positive
    // size, 1 for a completed task without one, and -1 for the rest, which places them below every
    // known progress.
    const double progress = t.size > 0 ? 50.0 / static_cast<double>(t.size)
                            : t.status == core::Status::kCompleted ? 1.0
                                                                   : -1.0;
    std::optional<int64_t> completed;
    if (t.completed_at) completed = core::UnixNanos(*t.completed_at);
    // Copies every sort column before the task is moved into the vector below; after that move t
    // must not be read.
    rows.push_back({t.id, core::AsciiLower(t.name), t.size, core::UnixNanos(t.created_at),
                    core::UnixNanos(t.updated_at), StatusRank(core::ToString(t.status)), t.priority,
                    progress, completed, t.archived});
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  using Key = std::function<std::variant<int64_t, double, std::string>(const Row&)>;
  // Each key yields the same variant alternative for every row, so comparing two keys compares
  // their values and never just their types.
  const std::pair<const char*, Key> keys[] = {
      {"createdAt", [](const Row& r) { return r.created; }},
      {"name", [](const Row& r) { return r.name_key; }},
      {"size", [](const Row& r) { return r.size; }},
      {"progress", [](const Row& r) { return r.progress; }},
      {"status", [](const Row& r) { return r.rank; }},
      {"priority", [](const Row& r) { return r.priority; }},
      {"updatedAt", [](const Row& r) { return r.updated; }},
      {"completedAt", [](const Row& r) { return r.completed.value_or(0); }},
  };
  // Pairs of offset and limit, where limit 0 means no limit. With 60 rows, {41, 0} gives the last
  // 19 and {58, 5} only 2; with the 50 unarchived rows, {58, 5} is already past the end. {70, 3}
  // is empty in both cases.
  const std::pair<int64_t, int64_t> pages[] = {{0, 0},   {0, 5},  {3, 4},  {7, 10}, {13, 1},
                                               {19, 30}, {41, 0}, {58, 5}, {70, 3}};
  for (const auto& [sort, key] : keys) {
    for (bool asc : {false, true}) {
      // An unset archived flag lists both kinds, while false is a real condition that leaves the
      // archived ones out.
      for (std::optional<bool> archived : {std::optional<bool>(), std::optional<bool>(false)}) {
        std::vector<Row> want;
        for (const auto& r : rows) {
          if (!archived || r.archived == *archived) want.push_back(r);
        }
        // This comparator spells out the listing's ordering rule: the sort key follows the
        // direction, while ties always go by creation time descending and then by id ascending.
        // Because ids are unique the order is total, so std::sort has no freedom left and every
        // page is determined.
        std::sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
          if (std::string_view(sort) == "completedAt" &&
              a.completed.has_value() != b.completed.has_value()) {
            // Decided before the direction is looked at, which keeps tasks without a completion
            // time last in ascending order too. Below this point both rows have a time or both
            // lack one; in the latter case value_or(0) makes the keys equal and the tie rules
            // decide.
            return a.completed.has_value();
          }
          auto ka = key(a), kb = key(b);
          if (ka != kb) return asc ? ka < kb : kb < ka;
          if (a.created != b.created) return a.created > b.created;
          return a.id < b.id;
        });
        for (auto [offset, limit] : pages) {
          SCOPED_TRACE(fmt::format("{} {} {} offset {} limit {}", sort, asc ? "asc" : "desc",
                                   archived ? "unarchived" : "all", offset, limit));
          std::vector<std::string> ids;
          // An offset at or past the end leaves ids empty, which is the page the store must then
          // give as well.
          for (int64_t i = offset; i < static_cast<int64_t>(want.size()); ++i) {
            if (limit > 0 && i >= offset + limit) break;
            ids.push_back(want[static_cast<size_t>(i)].id);
          }
          EXPECT_EQ(List(*f.s, {.archived = archived,
                                .sort = sort,
                                .order = asc ? "asc" : "desc",
                                .offset = offset,
                                .limit = limit}),
                    ids);
        }
      }
    }
  }
}

// The ids-only form lists what the listing lists, in its order: by filters, sorts, pages and
// each kind of search.
TEST(ListTaskIDs, SameTasksInTheListingsOrder) {
  StoreFixture f;
  SaveSortSet(*f.s);
  // The fifth task joins the four of SaveSortSet, so unfiltered rows expect 5 matches while the
  // completed status still has 2.
  auto odd = MakeTask("e");
  odd.name = "title:beta 50%_off.zip";  // found only by substrings: as three or two characters
  odd.status = core::Status::kPaused;
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), odd));
  struct Row {
    const char* name;
    core::TaskFilter filter;
    // A fixed count beside the comparison of the two calls: without it both could leave out the
    // same task, or return nothing at all, and still agree.
    size_t matches;
  };
  const Row rows[] = {
      {"everything", {}, 5},
      {"statuses", {.statuses = {core::Status::kCompleted}}, 2},
      {"by size ascending, paged", {.sort = "size", .order = "asc", .offset = 1, .limit = 2}, 2},
      {"by completion", {.sort = "completedAt", .order = "desc"}, 5},
      {"full-text words", {.query = "alpha"}, 1},
      {"refused by full-text, trigrams", {.query = "title:beta"}, 1},
      {"short substrings", {.query = "%_"}, 1},
      {"nothing", {.statuses = {core::Status::kFailed}}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ids = f.s->Tasks().ListTaskIDs(core::Context::Background(), row.filter);
    ASSERT_TRUE(ids) << ids.error().Message();
    auto listed = List(*f.s, row.filter);
    // Compares order as well as membership. The paged row starts at offset 1 of the size order, so
    // the ids-only call has to apply sort, offset and limit just as the listing does.
    EXPECT_EQ(*ids, listed);
    EXPECT_EQ(ids->size(), row.matches);
  }
}

// Sort keys are case sensitive, so "Name" is refused although "name" is valid; the order is not,
// since "DESC" is accepted above. A refusal is a ValidationError whose field names the offending
// filter member, and its message is compared in full, so rewording it breaks this test.
TEST(ListTasks, RefusesUnknownSortKeysAndOrders) {
  StoreFixture f;
  struct Row {
    const char* name;
    core::TaskFilter filter;
    const char* field;
    const char* message;
  };
  const Row rows[] = {
      {"wrong case", {.sort = "Name"}, "sort", "unsupported sort key \"Name\""},
      {"unknown", {.sort = "random"}, "sort", "unsupported sort key \"random\""},
      {"order", {.order = "up"}, "order", "order must be asc or desc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = f.s->Tasks().ListTasks(core::Context::Background(), row.filter);
    ASSERT_FALSE(page);
    auto v = core::As<core::ValidationError>(page.error());
    // Stops here if the error is of another type, because the next lines read through the pointer.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, row.field);
    EXPECT_EQ(v->message, row.message);
  }
}

TEST(ListTasks, Filters) {
  StoreFixture f;
  struct Seed {
    const char* id;
    const char* url;
    const char* name;
    core::Status status;
    const char* queue;
    const char* group;
    const char* category;
    const char* source;
    int64_t size;
    bool favorite, archived, error;
  };
  // The hosts are chosen around a.b: a.b itself, its subdomain x.a.b, then xa.b and a.b.c, which a
  // plain suffix or prefix match would wrongly take in. Sizes are 500, -1, 100 and 2000, so the
  // bounds of 500 fall exactly on one task.
  const Seed seeds[] = {
      {"host", "https://a.b/file.zip", "file.zip", core::Status::kCompleted, "main", "g1",
       "archives", "abc", 500, true, false, false},
      {"sub", "https://x.a.b/movie.tar.gz", "movie.tar.gz", core::Status::kFailed, "scheduled", "",
       "archives", "abd", -1, false, true, true},
      {"xa", "ftp://xa.b/doc.pdf", "doc.pdf", core::Status::kPaused, "main", "", "documents", "xyz",
       100, false, false, false},
      {"abc", "http://a.b.c/img.png", "img.png", core::Status::kActive, "main", "g1", "images", "",
       2000, false, false, false},
  };
  std::vector<core::Task> tasks;
  int n = 0;
  for (const auto& sp : seeds) {
    auto t = MakeTask(sp.id, sp.url);
    t.kind = std::string_view(sp.url).starts_with("ftp") ? core::Kind::kFTP : core::Kind::kHTTP;
    t.name = sp.name;
    t.status = sp.status;
    t.queue_id = sp.queue;
    t.group_id = sp.group;
    t.category = sp.category;
    t.source = sp.source;
    t.size = sp.size;
    t.favorite = sp.favorite;
    t.archived = sp.archived;
    if (sp.error) t.error = core::NewError(core::ErrorKind::kNetwork, "get", "reset");
    // Creation times run from 1 to 4 seconds after kT0 in seed order, so every unsorted result
    // reads abc, xa, sub, host with the filtered tasks left out.
    t.created_at = kT0 + std::chrono::seconds(++n);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));

  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    core::TaskFilter filter;
    V want;
  };
  // An empty or blank condition filters nothing: " . " as domain, extensions made only of blanks
  // and dots, and source "*" all return the four tasks. Both size bounds are inclusive. The time
  // range is half open: with kT0 + 2s, since includes sub, created at that very second, and until
  // excludes it. In the combined row sub passes status, category and domain but fails min_size 1
  // with its size of -1.
  const Row rows[] = {
      {"ids", {.ids = {"sub", "xa", "nope"}}, {"xa", "sub"}},
      {"statuses",
       {.statuses = {core::Status::kCompleted, core::Status::kFailed}},
       {"sub", "host"}},
      {"statuses repeated, not archived",
       {.statuses = {core::Status::kFailed, core::Status::kPaused, core::Status::kFailed},
        .archived = false},
       {"xa"}},
      {"kinds", {.kinds = {core::Kind::kFTP}}, {"xa"}},
      {"queue", {.queue_id = "scheduled"}, {"sub"}},
      {"group", {.group_id = "g1"}, {"abc", "host"}},
      {"category", {.category = "archives"}, {"sub", "host"}},
      {"favorite", {.favorite = true}, {"host"}},
      {"not favorite", {.favorite = false}, {"abc", "xa", "sub"}},
      {"archived", {.archived = true}, {"sub"}},
      {"has error", {.has_error = true}, {"sub"}},
      {"no error", {.has_error = false}, {"abc", "xa", "host"}},
      // The domain and its subdomains, not xa.b nor a.b.c.
      {"domain star caps dot", {.domain = " *.A.B. "}, {"sub", "host"}},
      {"domain exact", {.domain = "a.b.c"}, {"abc"}},
      {"domain blank", {.domain = " . "}, {"abc", "xa", "sub", "host"}},
      {"exts", {.exts = {".ZIP", " ", "tar.gz"}}, {"sub", "host"}},
      {"last ext", {.exts = {"gz"}}, {"sub"}},
      {"blank exts", {.exts = {" ", "."}}, {"abc", "xa", "sub", "host"}},
      {"min size", {.min_size = 500}, {"abc", "host"}},
      // An unknown (negative) size is never within a maximum.
      {"max size", {.max_size = 500}, {"xa", "host"}},
      {"since", {.since = kT0 + 2s}, {"abc", "xa", "sub"}},
      {"until", {.until = kT0 + 2s}, {"host"}},
      {"source prefix", {.source = "ab*"}, {"sub", "host"}},
      {"source star", {.source = "*"}, {"abc", "xa", "sub", "host"}},
      {"source exact", {.source = "abc"}, {"host"}},
      {"source no star", {.source = "ab"}, {}},
      {"combined",
       {.statuses = {core::Status::kCompleted, core::Status::kFailed},
        .category = "archives",
        .domain = "a.b",
        .min_size = 1},
       {"host"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = f.s->Tasks().ListTasks(core::Context::Background(), row.filter);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(IDs(page->tasks), row.want);
    // None of these filters pages, so the total must equal the number of listed tasks.
    EXPECT_EQ(page->total, static_cast<int64_t>(row.want.size()));
  }
}

// Plain words are searched as prefixes over name, URL, tags and domain, and all words of a query
// must match, though not in the same column. Queries the full-text engine refuses, and those with
// a word that has no letter or digit, are matched as substrings instead.
TEST(ListTasks, SearchUsesWordPrefixesAndFallsBackToSubstrings) {
  StoreFixture f;
  struct Seed {
    const char* id;
    const char* name;
    const char* url;
    std::vector<std::string> tags;
  };
  // The tags of "tagged" hold longer words, reporting and 20245, so it is found by "report 2024"
  // only if both words act as prefixes. "by domain" has an empty name and can be found only
  // through its URL and domain.
  const Seed seeds[] = {
      {"quarterly", "Quarterly Report 2024.pdf", "https://files.example.com/q.pdf", {}},
      {"tagged", "misc.bin", "https://files.example.com/m.bin", {"reporting", "20245"}},
      {"by domain", "", "https://report.example/2024/file", {}},
      {"no year", "report.txt", "https://files.example.com/r.txt", {}},
      {"accents", "Résumé ÉTÉ.docx", "https://files.example.com/cv.docx", {}},
      {"colon", "Title:Report notes.txt", "https://files.example.com/n.txt", {}},
      {"dashes", "a--b.txt", "https://files.example.com/d.txt", {}},
      {"percent underscore", "50%_off.txt", "https://files.example.com/p.txt", {}},
      {"percent apart", "50%off_x.txt", "https://files.example.com/o.txt", {}},
      {"done", "100_done.log", "https://files.example.com/l.log", {}},
  };
  std::vector<core::Task> tasks;
  int n = 0;
  for (const auto& sp : seeds) {
    auto t = MakeTask(sp.id, sp.url);
    t.name = sp.name;
    t.tags = sp.tags;
    t.created_at = kT0 + std::chrono::seconds(++n);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));

  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    const char* query;
    V want;
    // How many rejections the query is expected to log. Only a query the engine really refused
    // logs one; " -- " and "%_" go to the substring search without being tried as full text, so
    // they expect 0.
    size_t fallback_logs;
  };
  const Row rows[] = {
      {"prefix words in name, tags, url, domain",
       "report 2024",
       {"by domain", "tagged", "quarterly"},
       0},
      {"case and diacritics", "RESUME ete", {"accents"}, 0},
      {"user syntax", "report NOT 2024", {"colon", "no year"}, 0},
      // FTS5 has no column title: the query is matched as a substring instead.
      {"refused by FTS5", "title:report", {"colon"}, 1},
      {"punctuation only", " -- ", {"dashes"}, 0},
      // Escaped: only a percent sign directly followed by an underscore.
      {"like wildcards", "%_", {"percent underscore"}, 0},
      // Not advanced: the phrase of the tokens 100 and done*.
      {"percent inside a word", "100%_done", {"done"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log keeps counting across the rows of this loop, so each row compares the increase and
    // not the absolute count.
    size_t before = f.log.Count("full-text query rejected");
    auto page = f.s->Tasks().ListTasks(core::Context::Background(), {.query = row.query});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(IDs(page->tasks), row.want);
    EXPECT_EQ(page->total, static_cast<int64_t>(row.want.size()));
    EXPECT_EQ(f.log.Count("full-text query rejected") - before, row.fallback_logs);
  }
  // The query narrows the other filters.
  EXPECT_EQ(List(*f.s, {.ids = {"quarterly", "no year"}, .query = "report"}),
            (V{"no year", "quarterly"}));
}

// A plain word that no longer term begins with is asked for as that term alone: the rows are
// those of its prefix, through words that begin others or none, case, digits and a word that is
// no term, and again after a rename and a delete have changed which terms begin with it.
TEST(ListTasks, WordsAskedForAsTermsFindWhatTheirPrefixesFind) {
  StoreFixture f;
  const char* names[] = {"movie night.mkv", "Movies 2024.zip", "MOVIE 20245.iso", "moviegoer.txt",
                         "film 2024.mp4",   "night shift.avi", "invoice 7.pdf"};
  std::vector<core::Task> tasks;
  for (int i = 0; i < 7; ++i) {
    auto t = MakeTask(fmt::format("t{}", i), fmt::format("https://files.example/{}", i));
    t.name = names[i];
    t.created_at = kT0 + std::chrono::seconds(i);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  // Reads the same database directly, past the store's own query building.
  auto raw = testing::Raw(f.path);
  // The rows of the words' prefix phrases, newest first.
  auto prefixes = [&](const std::vector<std::string>& words) {
    // Each word becomes a quoted phrase with a star: night and movie give "night"* "movie"*.
    // Phrases set side by side are joined with AND in FTS5, which matches the rule that every word
    // must be found.
    std::string expr;
    for (const auto& w : words) expr += (expr.empty() ? "\"" : " \"") + w + "\"*";
    std::vector<std::string> out;
    // The full-text row ids are the seq values of tasks, hence the lookup through t.seq. The order
    // repeats the listing's default, newest first and then by id.
    auto st = raw.Prepare(
        "SELECT t.id FROM tasks t WHERE t.seq IN (SELECT rowid FROM tasks_fts WHERE tasks_fts "
        "MATCH ?) ORDER BY t.created_at DESC, t.id");
    EXPECT_TRUE(st);
    st->Bind(1, expr);
    while (st->Step().value_or(false)) out.push_back(std::string(st->Text(0)));
    return out;
  };
  // The words cover each relation to the indexed terms: movie also begins movies and moviegoer,
  // 2024 also begins 20245, night and moviegoer begin only themselves, mov begins terms without
  // being one, and nothing begins none.
  const std::vector<std::vector<std::string>> queries = {
      {"movie"}, {"MOVIES"}, {"moviegoer"}, {"night"}, {"night", "movie"}, {"2024"}, {"20245"},
      {"invoice", "7"}, {"nothing"}, {"mov"}};
  auto check = [&] {
    for (const auto& words : queries) {
      std::string query;
      for (const auto& w : words) query += (query.empty() ? "" : " ") + w;
      SCOPED_TRACE(query);
      auto want = prefixes(words);
      auto page = f.s->Tasks().ListTasks(core::Context::Background(), {.query = query});
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(IDs(page->tasks), want);
      EXPECT_EQ(page->total, static_cast<int64_t>(want.size()));
    }
  };
  check();
  // Literal lists beside the computed ones, so that two equally wrong or empty answers cannot
  // agree unnoticed.
  EXPECT_EQ(List(*f.s, {.query = "movie"}), (std::vector<std::string>{"t3", "t2", "t1", "t0"}));
  // Once t3 is renamed and t1 and t2 are deleted, movies and moviegoer are gone and movie begins
  // no term but itself. The second check therefore asks for the same word in the opposite
  // situation.
  tasks[3].name = "movie.txt";
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), tasks[3]));
  ASSERT_TRUE(f.s->Tasks().DeleteTask(core::Context::Background(), "t1"));
  ASSERT_TRUE(f.s->Tasks().DeleteTask(core::Context::Background(), "t2"));
  check();
  EXPECT_EQ(List(*f.s, {.query = "movie"}), (std::vector<std::string>{"t3", "t0"}));
}

// Words of one or two characters come from their own index, which must hold a row exactly where
// LIKE finds the word: the same pages and totals as the LIKE conditions over every row, for texts
// where Unicode case folding, the index's own separators, broken UTF-8 and a NUL could tell them
// apart, and again after renames and deletes have changed the index.
TEST(ListTasks, ShortSubstringsFindWhatLikeFinds) {
  StoreFixture f;
  struct Seed {
    const char* name;
    const char* url;
    std::vector<std::string> tags;
  };
  const Seed seeds[] = {
      {"Ab.TXT", "https://X.example/a", {}},
      {"ÉTÉ été.txt", "https://files.example/e", {"Zz"}},
      {"\u212Aelvin.bin", "https://files.example/k", {}},  // the Kelvin sign folds to k elsewhere
      {"50%_off", "https://files.example/p", {}},
      {"back\\slash", "https://files.example/b", {}},
      {"x\x01y and e\u0301", "https://files.example/m", {"q\nr"}},
      {"", "https://files.example/empty", {}},
  };
  std::vector<core::Task> tasks;
  for (size_t i = 0; i < std::size(seeds); ++i) {
    auto t = MakeTask(fmt::format("t{}", i), seeds[i].url);
    t.name = seeds[i].name;
    t.tags = seeds[i].tags;
    // Archives t1 and t4, so the unarchived listings differ from the full ones.
    t.archived = i % 3 == 1;
    t.created_at = kT0 + std::chrono::seconds(i);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  auto raw = testing::Raw(f.path);
  // Bytes no task's JSON can hold, written to the searched columns directly: a lead byte without
  // its continuation, a stray continuation byte, an overlong slash, a NUL that ends what LIKE reads.
  ASSERT_TRUE(raw.Exec("UPDATE tasks SET name = CAST(x'41c32880c0af00787a' AS TEXT) WHERE id = 't6'"));

  // The substring search's conditions, one per word, over every row.
  auto like = [&](const std::vector<std::string>& words, std::optional<bool> archived) {
    // The constant 1 lets every condition start with AND, whatever the number of words.
    std::string sql = "SELECT id FROM tasks t WHERE 1";
    for (size_t i = 0; i < words.size(); ++i) {
      // One numbered parameter serves all four columns of a word, starting at ?1 because SQLite
      // counts parameters from 1. SQLite's built-in lower() and LIKE fold ASCII letters only, so é
      // and É remain different here and must remain so in the index.
      sql += fmt::format(
          " AND (lower(t.name) LIKE ?{0} ESCAPE '\\' OR lower(t.url) LIKE ?{0} ESCAPE '\\' OR "
          "lower(t.tags) LIKE ?{0} ESCAPE '\\' OR t.domain LIKE ?{0} ESCAPE '\\')",
          i + 1);
    }
    if (archived) sql += fmt::format(" AND t.archived = {}", *archived ? 1 : 0);
    sql += " ORDER BY t.created_at DESC, t.id ASC";
    auto st = raw.Prepare(sql);
    EXPECT_TRUE(st) << st.error().Message();
    std::vector<std::string> ids;
    if (!st) return ids;
    for (size_t i = 0; i < words.size(); ++i) {
      // Wraps the word for a match anywhere in the text, with its own wildcards escaped: the word
      // %_ becomes %\%\_%. Without the escaping it would match any text that has at least one
      // character.
      std::string p(1, '%');
      p += internal::EscapeLike(core::AsciiLower(words[i]));
      p += '%';
      st->Bind(static_cast<int>(i + 1), p);
    }
    while (st->Step().value_or(false)) ids.emplace_back(st->Text(0));
    return ids;
  };
  using W = std::vector<std::string>;
  const W queries[] = {
      {"a"},       {"A"},     {"é"},      {"É"},    {"k"},     {"%"},    {"_"},
      {"%_"},      {"\\"},    {"\x01"},   {"x\x01"}, {"t"},    {"."},    {"\xc3"},
      {"\x80"},    {"\xef\xbf\xbd"},     {"z"},    {"zz"},    {"xz"},   {"r"},
      {"e\u0301"}, {"a", "t"}, {"é", "x"}, {"/", "p"}, {"%", "zz"}, {"q"},
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Takes each word list by value, because a word is added to it and the table is used again by
    // the second check.
    for (auto words : queries) {
      // A word without letter or digit sends the whole query to the substring search.
      words.push_back("/");
      std::string query;
      for (const auto& w : words) query += (query.empty() ? "" : " ") + w;
      SCOPED_TRACE(core::Quote(query));
      for (std::optional<bool> archived : {std::optional<bool>(), std::optional<bool>(false)}) {
        auto want = like(words, archived);
        auto page = f.s->Tasks().ListTasks(core::Context::Background(),
                                           {.archived = archived, .query = query});
        ASSERT_TRUE(page) << page.error().Message();
        EXPECT_EQ(IDs(page->tasks), want);
        EXPECT_EQ(page->total, static_cast<int64_t>(want.size()));
        // A second page of one task needs at least two matches. It checks that offset and limit
        // apply to the sorted matches while the full listing above has already checked the total.
        if (want.size() < 2) continue;
        auto second =
            f.s->Tasks().ListTasks(core::Context::Background(),
                                   {.archived = archived, .query = query, .offset = 1, .limit = 1});
        ASSERT_TRUE(second) << second.error().Message();
        EXPECT_EQ(IDs(second->tasks), W{want[1]});
      }
    }
  };
  check("as saved");
  // Moves texts between rows: "zz" was found through the tag of t1, which is deleted, and is now
  // found through the new URL of t3. Entries left behind in the index, or not added to it, would
  // show as a difference from LIKE. t6 is not saved again, so the bytes written to it directly
  // stay in place.
  tasks[0].name = "renamed.bin";
  tasks[3].url = "https://zz.example/%_";
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), {tasks[0], tasks[3]}));
  ASSERT_TRUE(f.s->Tasks().DeleteTask(core::Context::Background(), "t1"));
  check("after renames and a delete");
}

// Covers the pure functions behind the search, without a store.
TEST(ListTasks, SearchHelpers) {
  struct Row {
    const char* query;
    bool advanced;
    std::optional<std::string> expr;
  };
  // A query counts as advanced when it uses quotes, capital OR, NEAR, a caret or a plus sign, and
  // is then handed on unchanged; lowercase or is an ordinary word. The expression is nullopt when
  // the query is blank or when one of its words has no letter or digit, as in "ok --", which drops
  // the usable word too and leaves the whole query to the substring search.
  const Row rows[] = {
      {"report", false, "\"report\"*"},
      {"say \"hi\"", true, "say \"hi\""},
      {"a OR b", true, "a OR b"},
      {"a or b", false, "\"a\"* \"or\"* \"b\"*"},
      {"NEAR(a b)", true, "NEAR(a b)"},
      {"x^y", true, "x^y"},
      {"c++", true, "c++"},
      {"--", false, std::nullopt},
      {"ok --", false, std::nullopt},
      {"été", false, "\"été\"*"},
      {"   ", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(internal::IsAdvancedFTS(row.query), row.advanced);
    EXPECT_EQ(internal::FTSExpression(row.query), row.expr);
  }
  // The backslash must be escaped along with the two wildcards, since it is the escape character
  // of the LIKE patterns.
  EXPECT_EQ(internal::EscapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  EXPECT_EQ(internal::CleanDomain(" *.Sub.Example.COM.. "), "sub.example.com");
  // Only one leading "*." is removed, so a second one stays part of the domain.
  EXPECT_EQ(internal::CleanDomain("*.*.x"), "*.x");
}

TEST(ListTasks, PagesComeFromOneCount) {
  StoreFixture f;
  SaveSortSet(*f.s);
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    core::TaskFilter filter;
    V want;
    int64_t total;
  };
  // The total counts the filtered tasks before paging, so it remains 4 even for a page past the
  // end. A negative or zero limit means no limit and a negative offset counts as 0. With
  // completedAt, the offset runs on across the seam between completed tasks and the others: offset
  // 1 and limit 2 give b from the first part and c from the second.
  const Row rows[] = {
      {"middle page", {.offset = 1, .limit = 2}, {"c", "b"}, 4},
      {"no limit", {.offset = 1}, {"c", "b", "a"}, 4},
      {"negative limit", {.offset = 3, .limit = -5}, {"a"}, 4},
      {"negative offset", {.offset = -3, .limit = 1}, {"d"}, 4},
      {"beyond the end", {.offset = 10, .limit = 2}, {}, 4},
      {"at the end", {.offset = 4}, {}, 4},
      // Completion order d b, then the tasks without completion time: c a.
      {"completed part", {.sort = "completedAt", .offset = 1, .limit = 1}, {"b"}, 4},
      {"across the parts", {.sort = "completedAt", .offset = 1, .limit = 2}, {"b", "c"}, 4},
      {"in the second part", {.sort = "completedAt", .offset = 3}, {"a"}, 4},
      {"ascending across",
       {.sort = "completedAt", .order = "asc", .offset = 1},
       {"d", "c", "a"},
       4},
      {"with a filter",
       {.statuses = {core::Status::kCompleted, core::Status::kPaused}, .sort = "completedAt"},
       {"d", "b", "c"},
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = f.s->Tasks().ListTasks(core::Context::Background(), row.filter);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(IDs(page->tasks), row.want);
    EXPECT_EQ(page->total, row.total);
  }
}

// Past a few thousand matches a search walks the sort's index instead of looking each match up:
// the same pages and totals, with and without other conditions, for the full-text index and for
// the substring search's trigram index. Archived rows are few (the archived index finds them) and
// the others many (the sort's index skips the archived ones as it is walked).
// What the rows say of a page in the order of before (stable, so rows it does not tell apart keep
// the order of tasks): its ids and the total.
template <class Keep, class Before>
std::pair<std::vector<std::string>, int64_t> OrderedPage(const std::vector<core::Task>& tasks,
                                                         Keep keep, Before before, size_t offset,
                                                         size_t n) {
  // Holds pointers into tasks to avoid copying them, so tasks must not grow or shrink while this
  // runs.
  std::vector<const core::Task*> kept;
  for (const auto& t : tasks) {
    if (keep(t)) kept.push_back(&t);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const core::Task* a, const core::Task* b) { return before(*a, *b); });
  std::vector<std::string> ids;
  // The upper bound is cut to the number of kept rows, so an offset past the end gives no ids,
  // while the total still counts all of them.
  for (size_t i = offset; i < std::min(kept.size(), offset + n); ++i) ids.push_back(kept[i]->id);
  return {ids, static_cast<int64_t>(kept.size())};
}

// By size ascending, then newest first.
bool SizeFirst(const core::Task& a, const core::Task& b) {
  if (a.size != b.size) return a.size < b.size;
  return a.created_at > b.created_at;
}

template <class Keep>
std::pair<std::vector<std::string>, int64_t> SizeOrderedPage(const std::vector<core::Task>& tasks,
                                                             Keep keep, size_t offset, size_t n) {
  return OrderedPage(tasks, keep, SizeFirst, offset, n);
}

// Each query has to land on an offset inside its own matches to say anything about order, so the
// offsets below are tied to the counts of the seed: 2,080 common tasks, 1,783 of them unarchived,
// and 520 others, 445 of them unarchived. Changing the seed means choosing the offsets again.
TEST(ListTasks, SearchesWithManyMatchesGiveTheSamePages) {
  StoreFixture f;
  std::vector<core::Task> tasks;
  for (int i = 0; i < 2600; ++i) {  // 2,080 of them common
    auto t = MakeTask(fmt::format("t{:04}", i));
    t.name = fmt::format("{}:{}.bin", i % 5 != 0 ? "common" : "other", i);
    // Sizes repeat every 1,000 tasks, so t0000, t1000 and t2000 all have size 0. Ascending by size
    // they must come out newest first: t2000, t1000, t0000. Creation times are distinct, so no id
    // is needed to settle a tie.
    t.size = (i * 37) % 1000;
    t.status = i % 3 == 0 ? core::Status::kFailed : core::Status::kCompleted;
    t.archived = i % 7 == 0;  // 372 of them
    t.created_at = kT0 + std::chrono::seconds(i);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  auto want = [&](auto keep, size_t offset, size_t n) {
    return SizeOrderedPage(tasks, keep, offset, n);
  };
  auto common = [](const core::Task& t) { return t.name.starts_with("common"); };
  auto failed_common = [](const core::Task& t) {
    return t.name.starts_with("common") && t.status == core::Status::kFailed;
  };
  // The expected pages are computed as the table is built, from the same tasks that were saved.
  // "ommo:" matches nothing because a name has an n before its colon, which makes any offset give
  // an empty page and the total 0. "OMMON:1" keeps 889 names. "archived alone" at offset 360 of
  // 372 gives a short last page of 12 tasks.
  struct Row {
    const char* name;
    core::TaskFilter filter;
    std::pair<std::vector<std::string>, int64_t> want;
  } rows[] = {
      {"full text",
       {.query = "common", .sort = "size", .order = "asc", .offset = 1200, .limit = 5},
       want(common, 1200, 5)},
      {"full text and a status",
       {.statuses = {core::Status::kFailed},
        .query = "common",
        .sort = "size",
        .order = "asc",
        .offset = 10,
        .limit = 5},
       want(failed_common, 10, 5)},
      {"substring",
       {.query = "ommo:", .sort = "size", .order = "asc", .offset = 7, .limit = 3},
       want([](const core::Task&) { return false; }, 0, 3)},
      {"substring of many",
       {.query = "OMMON:", .sort = "size", .order = "asc", .offset = 1900, .limit = 4},
       want(common, 1900, 4)},
      {"substring of some",
       {.query = "OMMON:1", .sort = "size", .order = "asc", .offset = 300, .limit = 4},
       want([](const core::Task& t) { return t.name.find("common:1") != std::string::npos; }, 300,
            4)},
      {"full text, not archived",
       {.archived = false, .query = "common", .sort = "size", .order = "asc", .offset = 1000,
        .limit = 5},
       want([&](const core::Task& t) { return common(t) && !t.archived; }, 1000, 5)},
      {"full text, archived",
       {.archived = true, .query = "common", .sort = "size", .order = "asc", .offset = 10,
        .limit = 5},
       want([&](const core::Task& t) { return common(t) && t.archived; }, 10, 5)},
      {"few matches, not archived",
       {.archived = false, .query = "other", .sort = "size", .order = "asc", .offset = 400,
        .limit = 5},
       want([](const core::Task& t) { return !t.name.starts_with("common") && !t.archived; }, 400,
            5)},
      {"substring, not archived",
       {.archived = false, .query = "OMMON:", .sort = "size", .order = "asc", .offset = 1500,
        .limit = 4},
       want([&](const core::Task& t) { return common(t) && !t.archived; }, 1500, 4)},
      {"status, not archived",
       {.statuses = {core::Status::kFailed}, .archived = false, .sort = "size", .order = "asc",
        .offset = 600, .limit = 4},
       want([](const core::Task& t) { return t.status == core::Status::kFailed && !t.archived; },
            600, 4)},
      {"archived alone",
       {.archived = true, .sort = "size", .order = "asc", .offset = 360, .limit = 20},
       want([](const core::Task& t) { return t.archived; }, 360, 20)},
      {"not archived, deep",
       {.archived = false, .sort = "size", .order = "asc", .offset = 2200, .limit = 20},
       want([](const core::Task& t) { return !t.archived; }, 2200, 20)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = f.s->Tasks().ListTasks(core::Context::Background(), row.filter);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(IDs(page->tasks), row.want.first);
    EXPECT_EQ(page->total, row.want.second);
  }
}

// A search's matches are kept between lists only while nothing they depend on changes: every
// search answers as the rows say after each kind of change, asked twice (the second time from
// what the first kept), and the number they are kept under moves with texts, the archived flag,
// creation times, additions and removals, not with progress or status.
TEST(ListTasks, KeptSearchesFollowEveryChange) {
  StoreFixture f;
  const auto bg = core::Context::Background();
  std::vector<core::Task> tasks;
  for (int i = 0; i < 2600; ++i) {
    auto t = MakeTask(fmt::format("t{:04}", i));
    t.name = fmt::format("{}:{}.bin", i % 5 != 0 ? "common" : "other", i);
    t.size = (i * 37) % 1000;
    t.status = i % 3 == 0 ? core::Status::kFailed : core::Status::kCompleted;
    t.archived = i % 7 == 0;
    t.created_at = kT0 + std::chrono::seconds(i);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(bg, tasks));
  auto raw = testing::Raw(f.path);
  // Reads the counter from the database directly. An unchanged value means that matches kept so
  // far may still be used, and a higher one that something a search depends on has moved.
  auto version = [&] { return testing::QueryInt(raw, "SELECT n FROM search_version"); };
  // Mirrors the search for these seeds only: a word counts when it occurs in the name or equals a
  // tag. URLs are left out, so a task whose URL contained one of the words would make the
  // expectation wrong.
  auto has = [](const core::Task& t, std::string_view word) {
    return t.name.find(word) != std::string::npos ||
           std::find(t.tags.begin(), t.tags.end(), word) != t.tags.end();
  };
  using Keep = std::function<bool(const core::Task&)>;
  using Before = std::function<bool(const core::Task&, const core::Task&)>;
  // Ties by id in both directions.
  const Before newest = [](const core::Task& a, const core::Task& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  };
  const Before oldest = [](const core::Task& a, const core::Task& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  };
  struct Search {
    const char* name;
    core::TaskFilter filter;
    Keep keep;
    // Searches that name no order of their own are the ones sorted by size ascending; the others
    // pass newest or oldest to match their filter.
    Before before = SizeFirst;
  };
  const Search searches[] = {
      {"many, newest first", {.query = "common", .offset = 2, .limit = 4},
       [&](const core::Task& t) { return has(t, "common"); }, newest},
      {"many, oldest first, not archived",
       {.archived = false, .query = "common", .order = "asc", .limit = 4},
       [&](const core::Task& t) { return has(t, "common") && !t.archived; }, oldest},
      {"many, newest first, failed",
       {.statuses = {core::Status::kFailed}, .query = "common", .limit = 4},
       [&](const core::Task& t) { return has(t, "common") && t.status == core::Status::kFailed; },
       newest},
      {"many", {.query = "common", .sort = "size", .order = "asc", .offset = 900, .limit = 5},
       [&](const core::Task& t) { return has(t, "common"); }},
      {"many, not archived",
       {.archived = false, .query = "common", .sort = "size", .order = "asc", .offset = 30,
        .limit = 5},
       [&](const core::Task& t) { return has(t, "common") && !t.archived; }},
      {"many, archived",
       {.archived = true, .query = "common", .sort = "size", .order = "asc", .limit = 5},
       [&](const core::Task& t) { return has(t, "common") && t.archived; }},
      {"many, failed",
       {.statuses = {core::Status::kFailed}, .query = "common", .sort = "size", .order = "asc",
        .limit = 5},
       [&](const core::Task& t) { return has(t, "common") && t.status == core::Status::kFailed; }},
      {"few, newest first, not archived",
       {.archived = false, .query = "other", .offset = 3, .limit = 5},
       [&](const core::Task& t) { return has(t, "other") && !t.archived; }, newest},
      {"few, oldest first", {.query = "other", .order = "asc", .limit = 3},
       [&](const core::Task& t) { return has(t, "other"); }, oldest},
      {"few, all of them oldest first, archived",
       {.archived = true, .query = "other", .order = "asc"},
       [&](const core::Task& t) { return has(t, "other") && t.archived; }, oldest},
      {"few, not archived",
       {.archived = false, .query = "other", .sort = "size", .order = "asc", .offset = 3,
        .limit = 5},
       [&](const core::Task& t) { return has(t, "other") && !t.archived; }},
      {"substring, not archived",
       {.archived = false, .query = "OMMON:", .sort = "size", .order = "asc", .offset = 40,
        .limit = 4},
       [&](const core::Task& t) { return t.name.starts_with("common:") && !t.archived; }},
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const auto& q : searches) {
      SCOPED_TRACE(q.name);
      // SIZE_MAX stands for no limit. The one search without a limit also has offset 0, so the sum
      // of offset and n cannot wrap around in OrderedPage; a new unlimited search with an offset
      // would.
      auto want = OrderedPage(tasks, q.keep, q.before, static_cast<size_t>(q.filter.offset),
                              q.filter.limit > 0 ? static_cast<size_t>(q.filter.limit) : SIZE_MAX);
      // The first round may have to search afresh and keep its matches; the second can answer from
      // them. Both must give the same page and total.
      for (int again = 0; again < 2; ++again) {
        auto page = f.s->Tasks().ListTasks(bg, q.filter);
        ASSERT_TRUE(page) << page.error().Message();
        EXPECT_EQ(IDs(page->tasks), want.first);
        EXPECT_EQ(page->total, want.second);
      }
    }
  };
  auto save = [&](core::Task& t) { ASSERT_TRUE(f.s->Tasks().SaveTask(bg, t)); };
  check("as saved");

  int64_t before = version();
  // Tasks 2 and 4 were completed and become failed, so the searches limited to failed tasks gain
  // two matches although the counter does not move. Status must therefore be read from the rows at
  // each listing and not be kept along with the matches.
  for (int i : {2, 4, 6}) {  // progress and status alone
    tasks[i].downloaded = 77;
    tasks[i].status = core::Status::kFailed;
    save(tasks[i]);
  }
  EXPECT_EQ(version(), before);
  check("progress and status");

  // Each change below reaches the searches' answers.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"renamed out",
       [&] {
         tasks[1].name = "other:1.bin";
         save(tasks[1]);
       }},
      {"renamed in",
       [&] {
         tasks[5].name = "common:5.bin";
         save(tasks[5]);
       }},
      {"tagged",
       [&] {
         // The name still begins with other, so from here on this task is found by both words.
         tasks[10].tags = {"common"};
         save(tasks[10]);
       }},
      {"archived",
       [&] {
         tasks[3].archived = true;
         save(tasks[3]);
       }},
      {"created later",
       [&] {
         // Two hours is 7,200 seconds, past the last seeded creation time of 2,599, so the task
         // moves to the very front of the newest-first order. The next change moves another one
         // before all the rest.
         tasks[1301].created_at = kT0 + 2h;
         save(tasks[1301]);
       }},
      {"created earlier",
       [&] {
         tasks[1302].created_at = kT0 - 1h;
         save(tasks[1302]);
       }},
      {"unarchived",
       [&] {
         tasks[14].archived = false;
         save(tasks[14]);
       }},
      {"deleted",
       [&] {
         ASSERT_TRUE(f.s->Tasks().DeleteTask(bg, tasks[8].id));
         // Shifts the index of every later task by one. The steps that address tasks beyond
         // position 8 by number have to run before this one; those after it only append.
         tasks.erase(tasks.begin() + 8);
       }},
      {"added",
       [&] {
         auto t = MakeTask("t9999");
         t.name = "common:9999.bin";
         t.size = 0;
         t.created_at = kT0 + 1h;
         save(t);
         tasks.push_back(t);
       }},
      {"added at one instant, newest and oldest",
       [&] {
         // Saved out of id order, in two pairs with equal times: t9997 and t9998 three hours after
         // kT0, t9995 and t9996 three hours before. Within a pair the id decides in both
         // directions, and t9996 is the only archived one.
         for (const char* id : {"t9998", "t9996", "t9997", "t9995"}) {
           auto t = MakeTask(id);
           t.name = fmt::format("other:{}.bin", id);
           t.archived = id[4] == '6';
           // The fifth character is the last digit of the id, so 7 and 8 become the newest tasks
           // and 5 and 6 the oldest.
           t.created_at = id[4] >= '7' ? kT0 + 3h : kT0 - 3h;
           save(t);
           tasks.push_back(t);
         }
       }},
  };
  for (const auto& [step, change] : changes) {
    // Taken anew for each step, since the steps before it have already raised the counter.
    before = version();
    change();
    EXPECT_GT(version(), before) << step;
    check(step);
  }
}

// Changes to tasks a search neither found nor finds keep its matches, a few or more than the
// store records one by one; a change to one it finds, or to one it then finds, reaches it.
TEST(ListTasks, KeptSearchesOutliveChangesToOtherTasks) {
  StoreFixture f;
  const auto bg = core::Context::Background();
  std::vector<core::Task> tasks;
  for (int i = 0; i < 40; ++i) {
    auto t = MakeTask(fmt::format("t{:02}", i));
    t.name = fmt::format("{}:{}.bin", i % 4 == 0 ? "movie" : "other", i);
    t.archived = i == 8;
    t.created_at = kT0 + std::chrono::seconds(i);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(bg, tasks));
  const core::TaskFilter listed{.archived = false, .query = "movie", .limit = 3};
  const core::TaskFilter trigrams{.query = "ovie:3", .order = "asc"};
  using V = std::vector<std::string>;
  // Appends the total as a last string, so one comparison covers page and count: t36, t32, t28 and
  // "9" mean three listed tasks out of nine.
  auto list = [&](const core::TaskFilter& filter) {
    auto page = f.s->Tasks().ListTasks(bg, filter);
    EXPECT_TRUE(page) << page.error().Message();
    V out = page ? IDs(page->tasks) : V{"<error>"};
    out.push_back(page ? std::to_string(page->total) : "");
    return out;
  };
  auto rename = [&](int i, std::string name) {
    tasks[static_cast<size_t>(i)].name = std::move(name);
    ASSERT_TRUE(f.s->Tasks().SaveTask(bg, tasks[static_cast<size_t>(i)]));
  };
  EXPECT_EQ(list(listed), (V{"t36", "t32", "t28", "9"}));
  EXPECT_EQ(list(trigrams), (V{"t32", "t36", "2"}));
  rename(1, "other:again.bin");
  EXPECT_EQ(list(listed), (V{"t36", "t32", "t28", "9"}));
  EXPECT_EQ(list(trigrams), (V{"t32", "t36", "2"}));
  // 300 saves of tasks that neither search finds, more than the 256 recorded changes allowed
  // below. The record must stay bounded, and the answers must still be right once single changes
  // can no longer all be told apart.
  for (int round = 0; round < 100; ++round) {
    for (int i : {1, 2, 3}) rename(i, fmt::format("other:{}:{}.bin", i, round));
  }
  auto raw = testing::Raw(f.path);
  EXPECT_LE(testing::QueryInt(raw, "SELECT COUNT(*) FROM search_changes"), 256);
  EXPECT_EQ(list(listed), (V{"t36", "t32", "t28", "9"}));
  // Enters both searches at once: newest of the unarchived movies, raising the total to 10, and
  // third of the names with "ovie:3".
  rename(39, "movie:39.bin");
  EXPECT_EQ(list(listed), (V{"t39", "t36", "t32", "10"}));
  EXPECT_EQ(list(trigrams), (V{"t32", "t36", "t39", "3"}));
  // The rename of t36 takes a match away, while the rename of t05 touches a task neither search
  // finds. The lists must show the first and be unaffected by the second.
  rename(36, "other:36.bin");
  rename(5, "other:5.bin");
  EXPECT_EQ(list(listed), (V{"t39", "t32", "t28", "9"}));
  EXPECT_EQ(list(trigrams), (V{"t32", "t39", "2"}));
  ASSERT_TRUE(f.s->Tasks().DeleteTask(bg, "t32"));
  EXPECT_EQ(list(listed), (V{"t39", "t28", "t24", "8"}));
  EXPECT_EQ(list(trigrams), (V{"t39", "1"}));
  // Kept, not read again from the index: a match taken out of the index behind the store's back
  // is still listed after a change elsewhere.
  ASSERT_TRUE(raw.Exec("INSERT INTO tasks_fts(tasks_fts, rowid, name, url, tags, domain) SELECT "
                       "'delete', seq, name, url, tags, domain FROM tasks WHERE id = 't39'"));
  // This change concerns a task outside the search. If it caused a new reading of the index, t39
  // would be missing from the next list, since its entry has just been removed.
  rename(2, "other:2.bin");
  EXPECT_EQ(list(listed), (V{"t39", "t28", "t24", "8"}));
  ASSERT_TRUE(raw.Exec("INSERT INTO tasks_fts(rowid, name, url, tags, domain) SELECT seq, name, "
                       "url, tags, domain FROM tasks WHERE id = 't39'"));
}

// A search of many matches ordered by completion time lists the completed ones first and the
// others after them: pages across and after that seam, as the rows give them.
TEST(ListTasks, ManyMatchesByCompletionTimeCrossTheSeam) {
  StoreFixture f;
  std::vector<core::Task> tasks;
  for (int i = 0; i < 2600; ++i) {
    // 7919 and 2600 share no factor, so the ids are all different and do not follow creation
    // order. Three tasks share each creation second, which leaves ties for the id to settle.
    auto t = MakeTask(fmt::format("t{:04}", (i * 7919) % 2600));
    t.name = fmt::format("{} {}.bin", i % 5 != 0 ? "common" : "other", i);
    t.archived = i % 7 == 0;
    t.created_at = kT0 + std::chrono::seconds(i / 3);
    if (i % 3 != 0) t.completed_at = kT0 + std::chrono::seconds((i * 37) % 500);
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  auto want = [&](bool listed, size_t offset, size_t n) {
    std::vector<const core::Task*> kept;
    for (const auto& t : tasks) {
      if (t.name.starts_with("common") && !(listed && t.archived)) kept.push_back(&t);
    }
    std::sort(kept.begin(), kept.end(), [](const core::Task* a, const core::Task* b) {
      if (a->completed_at.has_value() != b->completed_at.has_value()) {
        return a->completed_at.has_value();
      }
      // Both times are set or both are missing here. Two missing ones compare equal, so the values
      // are read only when they exist.
      if (a->completed_at != b->completed_at) return *a->completed_at > *b->completed_at;
      if (a->created_at != b->created_at) return a->created_at > b->created_at;
      return a->id < b->id;
    });
    std::vector<std::string> ids;
    for (size_t i = offset; i < std::min(kept.size(), offset + n); ++i) ids.push_back(kept[i]->id);
    return std::make_pair(ids, static_cast<int64_t>(kept.size()));
  };
  // 1,387 of the 2,080 matches are completed (1,189 of the 1,783 listed ones).
  for (bool listed : {false, true}) {
    // With pages of 10, offset 1183 takes 6 completed listed tasks and 4 others, and 1382 does the
    // same across the seam of the full search with 5 and 5. Offsets 1189 and 1387 begin exactly on
    // a seam. At 2075 the full search has 5 rows left, while the listed one has only 1,783, so its
    // page is empty and just the total counts.
    for (int64_t offset : {0, 1183, 1189, 1382, 1387, 1390, 2075}) {
      SCOPED_TRACE(fmt::format("listed {} offset {}", listed, offset));
      core::TaskFilter filter{.query = "common", .sort = "completedAt", .offset = offset,
                              .limit = 10};
      if (listed) filter.archived = false;
      auto page = f.s->Tasks().ListTasks(core::Context::Background(), filter);
      ASSERT_TRUE(page) << page.error().Message();
      auto [ids, total] = want(listed, static_cast<size_t>(offset), 10);
      EXPECT_EQ(IDs(page->tasks), ids);
      EXPECT_EQ(page->total, total);
    }
  }
}

// Deep pages by creation time or status start from the counts per creation span: their pages and
// totals are those of the order's own LIMIT and OFFSET over the rows, ties in creation time
// included, across sparse and dense spans, and after status, archived and creation time changes
// and deletes.
TEST(ListTasks, DeepPagesByCreationOrStatusAreTheRowsOwnPages) {
  StoreFixture f;
  const core::Status statuses[] = {core::Status::kCompleted, core::Status::kFailed,
                                   core::Status::kPaused, core::Status::kQueued,
                                   core::Status::kActive};
  std::vector<core::Task> tasks;
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 3000 share no factor, so no id repeats and id order differs from creation order
    // within a tie.
    auto t = MakeTask(fmt::format("t{:04}", (i * 7919) % 3000));
    t.status = statuses[i % 5];
    t.archived = i % 9 == 4;
    // Seven tasks to a creation time, about two to a span, and one in fifty years back in sparse
    // spans of their own.
    t.created_at = i % 50 == 0 ? kT0 - std::chrono::hours(24 * i) : kT0 + (i / 7) * 600s;
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  auto raw = testing::Raw(f.path);
  // The rows' own page, then their total.
  auto want = [&](std::string_view where, std::string_view order, int64_t offset) {
    std::vector<std::string> out;
    auto st = raw.Prepare(fmt::format(
        "SELECT id FROM tasks WHERE {} ORDER BY {} LIMIT 100 OFFSET {}", where, order, offset));
    EXPECT_TRUE(st) << st.error().Message();
    while (st && st->Step().value_or(false)) out.push_back(std::string(st->Text(0)));
    // The total goes last in the list, as it does in got below, so one comparison covers both.
    out.push_back(std::to_string(
        testing::QueryInt(raw, fmt::format("SELECT COUNT(*) FROM tasks WHERE {}", where))));
    return out;
  };
  // Each row pairs a sort request with the SQL order it must equal. The status order keeps
  // created_at descending in both directions, while the creation order turns around with the
  // request; the id ascends in all four.
  struct Order {
    const char* sort;
    const char* order;
    const char* sql;
  } orders[] = {
      {"createdAt", "desc", "created_at DESC, id"},
      {"createdAt", "asc", "created_at ASC, id"},
      {"status", "desc", "status_rank DESC, created_at DESC, id"},
      {"status", "asc", "status_rank ASC, created_at DESC, id"},
  };
  struct Filter {
    const char* name;
    core::TaskFilter filter;
    const char* where;
  } filters[] = {
      {"all", {}, "1"},
      {"listed", {.archived = false}, "archived = 0"},
      {"archived", {.archived = true}, "archived = 1"},
      {"two statuses, listed",
       {.statuses = {core::Status::kFailed, core::Status::kActive}, .archived = false},
       "status IN ('failed', 'active') AND archived = 0"},
  };
  auto check = [&] {
    for (const auto& o : orders) {
      for (const auto& fl : filters) {
        // Of the 3,000 tasks 2,667 are unarchived, so offset 2650 leaves them a page of 17. The
        // archived filter matches 333 and the two statuses fewer than 2,000, so at these depths
        // those filters give empty pages and check the total alone.
        for (int64_t offset : {2000, 2001, 2345, 2650, 2899, 2950}) {
          SCOPED_TRACE(fmt::format("{} {} {} at {}", o.sort, o.order, fl.name, offset));
          auto filter = fl.filter;
          filter.sort = o.sort;
          filter.order = o.order;
          filter.offset = offset;
          filter.limit = 100;
          auto page = f.s->Tasks().ListTasks(core::Context::Background(), filter);
          ASSERT_TRUE(page) << page.error().Message();
          auto got = IDs(page->tasks);
          got.push_back(std::to_string(page->total));
          EXPECT_EQ(got, want(fl.where, o.sql, offset));
        }
      }
    }
  };
  check();
  // Statuses, flags and creation times change, and rows go.
  for (int i = 0; i < 3000; i += 13) {
    // Reassigns the status by i / 13, so task 13 goes from queued to failed while task 0 stays
    // completed. The archived flag flips in both directions.
    auto& t = tasks[i];
    t.status = statuses[(i / 13) % 5];
    t.archived = !t.archived;
    // Thirty hours is 180 steps of ten minutes, so a moved task leaves its old span and can share
    // its new time with tasks already there.
    if (i % 2 == 0) t.created_at += std::chrono::hours(30);
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  // Removes 104 tasks and leaves 2,896, so in the second check offset 2899 lies just past the end
  // of the full list.
  for (int i = 1; i < 3000; i += 29)
    ASSERT_TRUE(f.s->Tasks().DeleteTask(core::Context::Background(), tasks[i].id));
  check();
}

// Totals without conditions, or by status alone, come from the counts the rows keep.
TEST(ListTasks, TotalsFollowAddsStatusChangesAndDeletes) {
  StoreFixture f;
  const auto bg = core::Context::Background();
  // Returns -1 when the listing fails, a number no expected total equals.
  auto total = [&](core::TaskFilter filter) {
    auto page = f.s->Tasks().ListTasks(bg, filter);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->total : -1;
  };
  SaveSortSet(*f.s);  // a active, b completed, c paused, d completed
  const core::TaskFilter completed{.statuses = {core::Status::kCompleted}};
  const core::TaskFilter two{.statuses = {core::Status::kPaused, core::Status::kActive}};
  EXPECT_EQ(total({}), 4);
  EXPECT_EQ(total(completed), 2);
  EXPECT_EQ(total(two), 2);
  auto a = f.s->Tasks().GetTask(bg, "a");
  ASSERT_TRUE(a);
  a->status = core::Status::kCompleted;
  // The task was read back from the store before the change, so it is saved with its other fields
  // as they were. It moves one count from active to completed: 3 completed, and only c left among
  // paused and active.
  ASSERT_TRUE(f.s->Tasks().SaveTask(bg, *a));
  ASSERT_TRUE(f.s->Tasks().SaveTask(bg, *a));  // unchanged status: no count moves
  EXPECT_EQ(total(completed), 3);
  EXPECT_EQ(total(two), 1);
  ASSERT_TRUE(f.s->Tasks().DeleteTask(bg, "b"));
  // Left are a and d, both completed, and the paused c.
  EXPECT_EQ(total({}), 3);
  EXPECT_EQ(total(completed), 2);
  EXPECT_EQ(total({.statuses = {core::Status::kFailed}}), 0);

  // Archiving moves a task between the counts of the two lists; so do un-archiving and deleting.
  const core::TaskFilter listed{.archived = false};
  const core::TaskFilter history{.archived = true};
  EXPECT_EQ(total(listed), 3);
  EXPECT_EQ(total(history), 0);
  auto d = f.s->Tasks().GetTask(bg, "d");
  ASSERT_TRUE(d);
  d->archived = true;
  ASSERT_TRUE(f.s->Tasks().SaveTask(bg, *d));
  EXPECT_EQ(total(listed), 2);
  EXPECT_EQ(total(history), 1);
  // Status and archived flag are counted together: d is the archived completed task and a the
  // unarchived one, while the search by status alone still finds both.
  EXPECT_EQ(total({.statuses = {core::Status::kCompleted}, .archived = true}), 1);
  EXPECT_EQ(total({.statuses = {core::Status::kCompleted}, .archived = false}), 1);
  EXPECT_EQ(total(completed), 2);
  d->archived = false;
  d->status = core::Status::kFailed;  // both at once
  // One save moves d out of the archived list and from completed to failed. Each count has to
  // change exactly once, so the old status and the old flag must be taken off as a pair.
  ASSERT_TRUE(f.s->Tasks().SaveTask(bg, *d));
  EXPECT_EQ(total(history), 0);
  EXPECT_EQ(total({.statuses = {core::Status::kFailed}, .archived = false}), 1);
  d->archived = true;
  ASSERT_TRUE(f.s->Tasks().SaveTask(bg, *d));
  // Deleted while archived, so the removal has to come off the archived count; the listed total of
  // 2, a and c, does not move.
  ASSERT_TRUE(f.s->Tasks().DeleteTask(bg, "d"));
  EXPECT_EQ(total(history), 0);
  EXPECT_EQ(total(listed), 2);
  EXPECT_EQ(total({}), 2);
}

// A listing tells whether a task has secrets but leaves out the secrets and the download segments.
// Code that needs either cannot take it from a listed task, and saving a listed task back would
// offer the store one without them.
TEST(ListTasks, ListedTasksCarryTheSecretsFlagOnly) {
  StoreFixture f;
  auto t = MakeTask("sealed");
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->cookies = "sid=1";
  t.segments = {{.index = 0, .start = 0, .end = 99}};
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), t));
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), MakeTask("plain")));
  auto page =
      f.s->Tasks().ListTasks(core::Context::Background(), {.sort = "createdAt", .order = "asc"});
  ASSERT_TRUE(page);
  // Without the exact size an empty page would pass, as the loop would then check nothing.
  ASSERT_EQ(page->tasks.size(), 2u);
  for (const auto& task : page->tasks) {
    SCOPED_TRACE(task.id);
    EXPECT_EQ(task.has_secrets, task.id == "sealed");
    EXPECT_EQ(task.secrets, nullptr);
    EXPECT_TRUE(task.segments.empty());
  }
}

TEST(ListTasks, ClosedStoreIsNotASearchFailure) {
  StoreFixture f;
  ASSERT_TRUE(f.s->Close());
  // The three queries stand for a listing without search, a full-text search and one the engine
  // would refuse. Each must report ErrClosed, and none may be logged as a rejected query, which
  // would blame the user's words for a closed store.
  for (auto q : {"", "report", "title:x"}) {
    SCOPED_TRACE(q);
    auto page = f.s->Tasks().ListTasks(core::Context::Background(), {.query = q});
    ASSERT_FALSE(page);
    EXPECT_TRUE(core::Is(page.error(), core::ErrClosed));
  }
  EXPECT_EQ(f.log.Count("full-text query rejected"), 0u);
}

TEST(ListTasks, EndedContextIsNotRetriedAsSubstrings) {
  StoreFixture f;
  SaveSortSet(*f.s);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the listing starts, so the call must fail even though the store is open and
  // has tasks. In a live context a query of this form logs one rejection and goes on to
  // substrings; here the count must remain 0.
  cancel();
  // Refused by FTS5; with the caller gone there is no second query.
  auto page = f.s->Tasks().ListTasks(ctx, {.query = "title:alpha"});
  ASSERT_FALSE(page);
  EXPECT_EQ(f.log.Count("full-text query rejected"), 0u);
}

}  // namespace
}  // namespace dovrik::store
