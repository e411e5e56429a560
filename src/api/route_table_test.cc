/*
 * Tests RouteTable through its public interface. One test looks up many method and path pairs in a
 * fixed set of patterns; the other registers short lists of patterns and compares the error text
 * of the last one.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

namespace dovrik::api {
namespace {

// The order of registration fixes the expected indexes: the first pattern is 0 and "HEAD
// /api/v1/health" is 4. The literal batch path exists for POST alone, so GET on it falls to the
// wildcard at index 0 with id "batch".
TEST(RouteTable, MatchesBySpecificityMethodAndSegment) {
  RouteTable t;
  for (const char* p : {"GET /api/v1/tasks/{id}", "POST /api/v1/tasks/batch", "GET /api/v1/health",
                        "POST /api/v1/tasks/{id}/start", "HEAD /api/v1/health", "DELETE /api/v1/tasks/{id}"}) {
    ASSERT_TRUE(t.Register(p).has_value()) << p;
  }
  using O = RouteTable::Outcome;
  struct Row {
    const char* method;
    const char* path;
    O outcome;
    size_t index;
    std::string id;
    std::string allow;
  } rows[] = {
      {"GET", "/api/v1/tasks/batch", O::kMatch, 0, "batch", ""},
      {"POST", "/api/v1/tasks/batch", O::kMatch, 1, "", ""},
      {"HEAD", "/api/v1/tasks/7", O::kMatch, 0, "7", ""},      // GET answers HEAD
      {"HEAD", "/api/v1/health", O::kMatch, 4, "", ""},        // its own HEAD pattern first
      {"POST", "/api/v1/tasks/a%20b/start", O::kMatch, 3, "a b", ""},
      {"GET", "/api/v1/tasks/a%2Fb", O::kMatch, 0, "a/b", ""},  // an escaped slash stays inside
      {"PUT", "/api/v1/tasks/7", O::kMethodNotAllowed, 0, "", "DELETE, GET, HEAD"},
      {"DELETE", "/api/v1/health", O::kMethodNotAllowed, 0, "", "GET, HEAD"},
      {"GET", "/api/v1/tasks/", O::kNotFound, 0, "", ""},      // empty segments match nothing
      {"GET", "/api/v1/tasks/7/start/x", O::kNotFound, 0, "", ""},
      {"GET", "/api/v1", O::kNotFound, 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    auto found = t.Find(row.method, row.path);
    EXPECT_EQ(found.outcome, row.outcome);
    EXPECT_EQ(found.allow, row.allow);
    // The index and the wildcard values count for a match only, so the zeros in the other rows are
    // not compared.
    if (row.outcome == O::kMatch) {
      EXPECT_EQ(found.index, row.index);
      auto it = found.values.find("id");
      EXPECT_EQ(it == found.values.end() ? "" : it->second, row.id);
    }
  }
}

TEST(RouteTable, RefusesConflictsAndMalformedPatterns) {
  struct Row {
    std::vector<const char*> patterns;
    std::string error;  // of the last one
  } rows[] = {
      {{"GET /a/{x}/c", "GET /a/b/{y}"}, "pattern GET /a/b/{y} conflicts with pattern GET /a/{x}/c"},
      {{"GET /a/{x}", "GET /a/{y}"}, "pattern GET /a/{y} conflicts with pattern GET /a/{x}"},
      {{"GET /a/{x}", "POST /a/{y}"}, ""},
      {{"GET /a/{x}", "GET /a/b"}, ""},
      {{"GET /a/{x}/{x}"}, "duplicate wildcard x"},
      {{"GET /a/{x"}, "bad wildcard {x"},
      {{"GET /a//b"}, "empty path segment"},
      {{"GET a"}, "path must begin with /"},
      {{"GET"}, "missing method or path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.patterns.back());
    // A new table for each row, so that patterns of one row cannot conflict with those of another.
    RouteTable t;
    core::Result<void> last;
    // Each Register overwrites the result before it, which is why a row puts the pattern under
    // test last. An empty error text stands for success.
    for (const char* p : row.patterns) last = t.Register(p);
    EXPECT_EQ(core::ErrorText(last), row.error);
  }
}

}  // namespace
}  // namespace dovrik::api
