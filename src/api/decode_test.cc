/*
 * Feeds in-memory requests to the functions that read route input and compares each refusal as one
 * "field: message" string, so both the field named and the exact wording are pinned. Refusals sit
 * in tables with one input per row, and SCOPED_TRACE tells which row failed. Target and Inner give
 * Decode a shape with a string, a boolean, an array, an object and a number to mismatch.
 */
#include "api/decode.h"

#include <gtest/gtest.h>

#include "apiutil/testing/http_testing.h"

namespace dovrik::api {
namespace {

// The second level lets a refusal carry a dotted path, such as inner.count.
struct Inner {
  int64_t count = 0;
  // The names passed to v are the JSON member names, and under strict they are also the whole list
  // accepted: "x" beside "count" is refused as inner.x.
  template <class V>
  void Fields(V& v) {
    v("count", count);
  }
};
struct Target {
  std::string name;
  bool on = false;
  std::vector<std::string> tags;
  Inner inner;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("on", on);
    v("tags", tags);
    v("inner", inner);
  }
};

// With nullopt the request has no body at all, which is refused as missing; a blank string still
// sets a body, which is refused as empty.
apiutil::MemoryRequest WithBody(std::optional<std::string> body) {
  apiutil::MemoryRequest r;
  r.method = "POST";
  if (body) r.body.emplace(*body, 3);  // small reads: the decoder must join them
  return r;
}

TEST(Decode, RefusalsNameTheirField) {
  struct Row {
    const char* name;
    std::optional<std::string> body;
    bool strict;
    bool optional;
    std::string want;  // "" for success
  } rows[] = {
      {"good", R"({"name":"a","on":true,"tags":["x"],"inner":{"count":2}})", true, false, ""},
      {"missing", std::nullopt, true, false, "body: missing request body"},
      {"missing optional", std::nullopt, true, true, ""},
      {"blank", "   \n", true, false, "body: empty request body"},
      {"blank optional", "  ", true, true, ""},
      {"unknown", R"({"name":"a","extra":1})", true, false, "extra: unknown field"},
      {"unknown nested", R"({"inner":{"count":1,"x":2}})", true, false, "inner.x: unknown field"},
      {"unknown lax", R"({"extra":1})", false, false, ""},
      {"string wanted", R"({"name":5})", true, false, "name: expected a JSON string"},
      {"number wanted", R"({"inner":{"count":"x"}})", true, false,
       "inner.count: expected a JSON number"},
      {"boolean wanted", R"({"on":"yes"})", true, false, "on: expected a JSON boolean"},
      {"array wanted", R"({"tags":{}})", true, false, "tags: expected a JSON array"},
      {"object wanted", R"({"inner":[]})", true, false, "inner: expected a JSON object"},
      {"two values", R"({"name":"a"} {"name":"b"})", true, false,
       "body: unexpected data after the JSON value"},
      {"stray letter", R"({"name":"a"}x)", true, false, "body: unexpected data after the JSON value"},
      {"syntax", R"({"name":)", true, false, "body: invalid JSON: "},
      {"top level array", "[1]", true, false, "body: invalid JSON: expected object, got array"},
      {"deep", std::string(2000, '[') + std::string(2000, ']'), false, false,
       "body: invalid JSON: nesting deeper than 1000 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = WithBody(row.body);
    // A new target for each row, so nothing decoded by one row is left for the next.
    Target t;
    auto done = Decode(r, t, row.strict, row.optional);
    // A default Error tests false, so success turns into the empty text that want uses for it.
    core::Error e = done ? core::Error() : done.error();
    std::string text = e ? e.Message() : "";
    // A want ending in ": " is compared as a prefix because the parser's own reason follows.
    // "body: invalid JSON: " thus accepts whatever reason the parser gives, while the "top level
    // array" row spells its reason out and must match in full.
    if (row.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(row.want)) << text;
    } else {
      EXPECT_EQ(text, row.want);
    }
  }
}

TEST(Decode, BodyOverTheLimitKeepsItsIdentity) {
  apiutil::MemoryRequest r;
  // The text stops inside an object and the read then fails with ErrBodyTooLarge. Decode has to
  // hand on that error, not the syntax error the eight bytes alone would give, since the 413
  // answer depends on its identity.
  r.body.emplace("{\"name\":", 64, ErrBodyTooLarge);
  Target t;
  auto done = Decode(r, t, true, false);
  core::Error e = done ? core::Error() : done.error();
  EXPECT_TRUE(core::Is(e, ErrBodyTooLarge));
  apiutil::MemoryRequest empty;
  // A body that is present but holds zero bytes counts as empty, not as missing.
  empty.body.emplace("");
  EXPECT_EQ(core::ErrorText(ReadBody(empty)), "body: empty request body");
}

TEST(QueryValues, IntBoolIDAndURL) {
  apiutil::MemoryRequest r;
  r.query = {{"n", " 42 "}, {"big", "5000"}, {"neg", "-1"}, {"bad", "4x"},
             {"b", " On "}, {"nb", "maybe"}};
  EXPECT_EQ(QueryInt(r, "n", 7, 0, 100, false).value(), 42);
  EXPECT_EQ(QueryInt(r, "absent", 7, 0, 100, false).value(), 7);
  // Clamping works only at the top: 5000 becomes 1000 here, the same value is refused without
  // clamp, and -1 is refused even with it.
  EXPECT_EQ(QueryInt(r, "big", 7, 0, 1000, true).value(), 1000);
  EXPECT_EQ(core::ErrorText(QueryInt(r, "big", 7, 0, 1000, false)), "big: must be between 0 and 1000");
  EXPECT_EQ(core::ErrorText(QueryInt(r, "neg", 7, 0, 1000, true)), "neg: must be between 0 and 1000");
  EXPECT_EQ(core::ErrorText(QueryInt(r, "bad", 7, 0, 1000, true)), "bad: must be an integer");
  EXPECT_TRUE(QueryBool(r, "b", false).value());
  EXPECT_TRUE(QueryBool(r, "absent", true).value());
  EXPECT_EQ(core::ErrorText(QueryBool(r, "nb", false)), "nb: must be true or false");

  // 128 characters is the longest identifier accepted; the next loop starts with 129.
  for (std::string id : {std::string(128, 'a'), std::string("a-b_c.d:e")}) {
    r.path_values["id"] = id;
    EXPECT_EQ(PathID(r).value(), id);
  }
  for (std::string id : {std::string(129, 'a'), std::string("a/b"), std::string("a b"), std::string()}) {
    r.path_values["id"] = id;
    EXPECT_EQ(core::ErrorText(PathID(r)), "id: invalid identifier") << id;
  }

  // The limit is inclusive: 16384 bytes pass and one more is refused.
  EXPECT_TRUE(CheckURLSanity("url", std::string(kMaxURLBytes, 'u')));
  EXPECT_EQ(core::ErrorText(CheckURLSanity("url", std::string(kMaxURLBytes + 1, 'u'))),
            "url: URL longer than 16384 bytes");
  // The tab is byte 9, below 32. The field is repeated as the caller gave it, so a path into a
  // list works too.
  EXPECT_EQ(core::ErrorText(CheckURLSanity("items[0].url", "http://a/\tb")),
            "items[0].url: URL contains control characters");
  EXPECT_TRUE(CheckURLSanity("url", ""));
}

TEST(TaskFilter, FromTheQuery) {
  apiutil::MemoryRequest r;
  // Repeated status parameters and comma lists join in query order. An extension loses its leading
  // dot and its capitals, and the empty piece between two commas is skipped. A maxSize of 0 sets
  // no upper bound, so it does not clash with minSize 10 as the 5 in the table below does.
  r.query = {{"status", "Active, PAUSED"}, {"status", "failed"}, {"ext", ".ZIP,,mp4"},
             {"domain", "Example.COM."}, {"archived", "ALL"}, {"limit", "5000"},
             {"order", "DESC"}, {"sort", "name"}, {"minSize", "10"}, {"maxSize", "0"}};
  auto f = ParseTaskFilter(r, false).value();
  EXPECT_EQ(f.statuses, (std::vector<core::Status>{core::Status::kActive, core::Status::kPaused,
                                                   core::Status::kFailed}));
  EXPECT_EQ(f.exts, (std::vector<std::string>{"zip", "mp4"}));
  EXPECT_EQ(f.domain, "example.com");
  // No value means archived and unarchived tasks alike: "ALL" gives that here, as does leaving the
  // parameter out for the history, while the plain task list gets false.
  EXPECT_FALSE(f.archived.has_value());
  EXPECT_EQ(f.limit, 1000);
  EXPECT_EQ(f.order, "desc");
  EXPECT_EQ(f.min_size, 10);

  apiutil::MemoryRequest plain;
  auto list = ParseTaskFilter(plain, false).value();
  EXPECT_EQ(list.archived, std::optional<bool>(false));
  EXPECT_EQ(list.limit, 100);
  EXPECT_EQ(list.offset, 0);
  EXPECT_FALSE(ParseTaskFilter(plain, true).value().archived.has_value());

  // Each row but the last breaks one rule. Equal since and until are refused, so until must be
  // strictly later. Sort names are case-sensitive, "Name" failing where "name" passed above,
  // though order took "DESC". The last row shows that limit 0 and an empty offset are accepted.
  struct Row {
    std::vector<std::pair<std::string, std::string>> query;
    std::string want;
  } rows[] = {
      {{{"status", "running"}}, "status: unknown status \"running\""},
      {{{"kind", "gopher"}}, "kind: unknown kind \"gopher\""},
      {{{"queue", std::string(1025, 'q')}}, "queue: too long"},
      {{{"ext", std::string(33, 'e')}}, "ext: invalid extension \"" + std::string(33, 'e') + "\""},
      {{{"ext", "a/b"}}, "ext: invalid extension \"a/b\""},
      {{{"favorite", "sure"}}, "favorite: must be true or false"},
      {{{"archived", "maybe"}}, "archived: must be true, false or all"},
      {{{"minSize", "-1"}}, "minSize: must be a non-negative integer (bytes)"},
      {{{"minSize", "10"}, {"maxSize", "5"}}, "maxSize: must not be smaller than minSize"},
      {{{"since", "yesterday"}}, "since: must be an RFC 3339 time"},
      {{{"since", "2024-01-01T00:00:00Z"}, {"until", "2024-01-01T00:00:00Z"}},
       "until: must be after since"},
      {{{"sort", "Name"}}, "sort: unknown sort \"Name\""},
      {{{"order", "up"}}, "order: must be asc or desc"},
      {{{"limit", "-1"}}, "limit: must be a non-negative integer"},
      {{{"offset", "x"}}, "offset: must be a non-negative integer"},
      {{{"limit", "0"}, {"offset", ""}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    apiutil::MemoryRequest q;
    q.query = row.query;
    EXPECT_EQ(core::ErrorText(ParseTaskFilter(q, false)), row.want);
  }
}

}  // namespace
}  // namespace dovrik::api
