#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/internal/rows.h"
#include "store/sqlite.h"

namespace dovrik::store {
namespace {

// Dense row numbers are found through their bits, sparse and extreme ones by search; either way
// exactly the numbers added, in any order they came.
TEST(RowSet, HoldsExactlyWhatWasAdded) {
  struct Row {
    const char* name;
    std::vector<int64_t> seqs;
  } rows[] = {
      {"dense", {5, 6, 7, 63, 64, 65, 200, 4000}},
      {"unsorted", {900, 3, 77, 12, 500}},
      {"sparse", {1, 1'000'000'000, 2'000'000'000'000}},
      {"extremes", {INT64_MIN, -1, 0, INT64_MAX}},
      {"one", {42}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    internal::RowSet set;
    for (int64_t s : row.seqs) set.Add(s);
    set.Index();
    auto added = [&](int64_t n) {
      return std::find(row.seqs.begin(), row.seqs.end(), n) != row.seqs.end();
    };
    for (int64_t s : row.seqs) {
      EXPECT_TRUE(set.Has(s)) << s;
      if (s > INT64_MIN) {
        EXPECT_EQ(set.Has(s - 1), added(s - 1)) << s - 1;
      }
      if (s < INT64_MAX) {
        EXPECT_EQ(set.Has(s + 1), added(s + 1)) << s + 1;
      }
    }
    auto sorted = row.seqs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(set.JsonList(), fmt::format("[{}]", fmt::join(sorted, ",")));
    EXPECT_EQ(set.size(), static_cast<int64_t>(sorted.size()));
  }
  internal::RowSet empty;
  empty.Index();
  EXPECT_FALSE(empty.Has(0));
  EXPECT_EQ(empty.JsonList(), "[]");
}

// The functions take only a bound set: any other value is an error, not a pointer.
TEST(RowSet, FunctionsTakeOnlyABoundSet) {
  auto conn = Conn::Open(":memory:", false);
  ASSERT_TRUE(conn) << conn.error().Message();
  internal::RowSet set;
  auto add = conn->Query("SELECT COUNT(row_set_add(?, value)) FROM json_each('[3, 1, 2]')",
                         set.Gather());
  ASSERT_TRUE(add);
  ASSERT_TRUE(add->Step());
  set.Index();
  EXPECT_EQ(set.JsonList(), "[1,2,3]");
  auto has = conn->Query("SELECT row_set_has(?, 2), row_set_has(?, 4)", set.Arg(), set.Arg());
  ASSERT_TRUE(has);
  ASSERT_TRUE(has->Step());
  EXPECT_EQ(has->Int(0), 1);
  EXPECT_EQ(has->Int(1), 0);
  for (const char* sql : {"SELECT row_set_has(1, 2)", "SELECT row_set_add(NULL, 2)"}) {
    auto st = conn->Prepare(sql);
    ASSERT_TRUE(st) << sql;
    EXPECT_FALSE(st->Step()) << sql;
  }
  // An indexed set is only read: row_set_add refuses its lookup pointer, and row_set_has the
  // gathering one.
  auto refused = conn->Query("SELECT row_set_add(?, 9)", set.Arg());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Step());
  auto has_gather = conn->Query("SELECT row_set_has(?, 1)", set.Gather());
  ASSERT_TRUE(has_gather);
  EXPECT_FALSE(has_gather->Step());
  EXPECT_EQ(set.JsonList(), "[1,2,3]");
}

}  // namespace
}  // namespace dovrik::store
