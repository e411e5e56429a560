/*
 * Runs the body and query readers against in-memory requests. WithBody and WithQuery build the
 * requests, while ErrorOf and Refusal reduce a result to the field and message that the tables
 * list. The body tests choose how many bytes a read hands out, and check consumed() to see how far
 * reading went. Some errors also pass through ErrorResponse, which ties the refusals to the status
 * a client gets.
 */
#include "apiutil/request.h"

#include <gtest/gtest.h>

#include "apiutil/error_body.h"
#include "apiutil/testing/http_testing.h"
#include "core/errors.h"

namespace dovrik::apiutil {
namespace {

// Fields lists the members that DecodeJSON fills and ToJson writes. A member not listed there
// counts as unknown, which strict decoding refuses.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("count", count, core::kOmitEmpty);
    v("tags", tags, core::kOmitEmpty);
  }
};

// chunk is the most that one read of the body hands out; the default equals the size of the
// reader's own buffer.
MemoryRequest WithBody(std::string body, size_t chunk = 64 * 1024) {
  MemoryRequest r;
  r.method = "POST";
  r.body.emplace(std::move(body), chunk);
  return r;
}

template <class T>
core::Error ErrorOf(const core::Result<T>& r) {
  return r ? core::Error() : r.error();
}

// The refusal as its validation error: field and message.
std::pair<std::string, std::string> Refusal(const core::Error& err) {
  auto invalid = core::As<core::ValidationError>(err);
  // An error of another type gives a placeholder as the field, so it cannot pass for a refusal of
  // "body" or of a parameter.
  if (!invalid) return {"<not a validation error>", err.Message()};
  return {invalid->field, invalid->message};
}

TEST(DecodeJSON, BodiesAndTheirRefusals) {
  struct Row {
    const char* name;
    // Keeps a request without a body apart from one with an empty body, since the two have
    // different messages.
    std::optional<std::string> body;  // none: no body at all
    bool disallow_unknown;
    std::string want_error;  // empty: decodes, and name is want_name
    std::string want_name = "x";
  };
  // The columns count from 1. In {"name":"x",} the closing brace is character 13; the cut text
  // {"name":"x has 10 characters, so its error is reported at column 11, just past the end. The
  // null row overrides want_name, because a default record has an empty name.
  const Row rows[] = {
      {"missing body", std::nullopt, false, "missing request body"},
      {"empty body", "", false, "empty request body"},
      {"white space only", " \r\n\t ", true, "empty request body"},
      {"object", R"({"name":"x","count":2})", true, ""},
      {"unknown member allowed", R"({"name":"x","a":1})", false, ""},
      {"unknown member refused", R"({"name":"x","a":1})", true, "invalid JSON: a: unknown field"},
      {"garbage after the value", R"({"name":"x"} trailing {"junk)", true, ""},
      {"second value after the first", R"({"name":"x"}{"name":"y"})", true, ""},
      {"null gives the default record", "null", true, "", ""},
      {"wrong member type", R"({"name":"x","count":"2"})", false,
       "invalid JSON: count: expected integer, got string"},
      {"not an object", R"(["x"])", false, "invalid JSON: expected object, got array"},
      {"syntax error", R"({"name":"x",})", false,
       "invalid JSON: parse error at line 1, column 13: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {"cut short", R"({"name":"x)", false,
       "invalid JSON: parse error at line 1, column 11: syntax error while parsing value - invalid "
       "string: missing closing quote; last read: '\"x'"},
      {"only garbage", "garbage", false,
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'g'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryRequest r;
    // With reads of 3 bytes, {"name":"x"} arrives as {"n, ame, ":" and x"}, so tokens are split
    // between reads. The white space row takes two reads, and neither may count as content.
    if (row.body) r.body.emplace(*row.body, 3);  // small reads cross every boundary
    auto s = DecodeJSON<Sample>(r, row.disallow_unknown);
    if (row.want_error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ(s->name, row.want_name);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Refusal(s.error()), std::make_pair(std::string("body"), row.want_error));
    // The same error must also reach the client as a 400 that names the body.
    ErrorAnswer answer = ErrorResponse(s.error());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.error, "invalid_input");
    EXPECT_EQ(answer.body.field, "body");
  }
}

TEST(DecodeJSON, OntoAValueKeepsWhatTheBodyLeavesOutAndChangesNothingOnARefusal) {
  // No member has its default value, so one that was reset instead of kept would show in the
  // comparison.
  const Sample start{.name = "kept", .count = 7, .tags = {"a"}};
  // The two refused rows carry a valid count of 9 beside the faulty member. Decoding straight into
  // target could leave that 9 behind; the expected value is start, unchanged.
  struct Row {
    const char* name;
    std::string body;
    Sample want;
    std::string error;
  } rows[] = {
      {"one member", R"({"count":9})", {.name = "kept", .count = 9, .tags = {"a"}}, ""},
      {"empty object", "{}", start, ""},
      {"unknown member", R"({"count":9,"x":1})", start, "invalid JSON: x: unknown field"},
      {"wrong type", R"({"count":9,"name":1})", start,
       "invalid JSON: name: expected string, got number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryRequest r = WithBody(row.body);
    Sample target = start;
    auto done = DecodeJSONOnto(r, target, /*disallow_unknown=*/true);
    core::Error e = done ? core::Error() : done.error();
    EXPECT_EQ(e ? Refusal(e).second : "", row.error);
    // Sample has no equality operator, so the two values are compared through their JSON text.
    EXPECT_EQ(core::ToJson(target), core::ToJson(row.want));
  }
}

TEST(DecodeJSON, ReadsAtMostEightMiB) {
  // A text value filling the limit exactly decodes.
  std::string exact = "\"" + std::string(kMaxJSONBody - 2, 'a') + "\"";
  // Two quotes and kMaxJSONBody - 2 letters make 8388608 bytes, so the closing quote is the last
  // byte that may be read.
  MemoryRequest at_limit = WithBody(exact);
  auto value = DecodeJSON<core::Json>(at_limit, false);
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  EXPECT_EQ(value->get_ref<const std::string&>().size(), kMaxJSONBody - 2);

  // One byte more and the value is cut at the limit.
  MemoryRequest over = WithBody("\"" + std::string(kMaxJSONBody - 1, 'a') + "\"");
  auto cut = DecodeJSON<core::Json>(over, false);
  ASSERT_FALSE(cut.has_value());
  auto [field, message] = Refusal(cut.error());
  EXPECT_EQ(field, "body");
  // The start and the reason are compared rather than the whole message, which quotes the text
  // read last, as the "cut short" row shows.
  EXPECT_TRUE(message.starts_with("invalid JSON: ")) << message;
  EXPECT_NE(message.find("missing closing quote"), std::string::npos) << message;
  // The body is one byte longer than the limit, and that byte, the closing quote, stays unread.
  EXPECT_EQ(over.body->consumed(), kMaxJSONBody);

  // A small value before much more data: the rest is not read.
  MemoryRequest big_tail = WithBody(R"({"name":"x"})" + std::string(9 << 20, ' '));
  auto s = DecodeJSON<Sample>(big_tail, true);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->name, "x");
  // The value lies within the first chunk of 64 KiB, so a second read is not needed.
  EXPECT_LE(big_tail.body->consumed(), 64u * 1024);
}

TEST(DecodeJSON, AFailingBodyKeepsItsError) {
  const core::Error too_large = core::Error::New("request body too large");
  MemoryRequest r;
  // The body fails with too_large after its last byte instead of ending. The JSON is cut there
  // too, so the parser has a complaint of its own, which must not hide the read error.
  r.body.emplace(R"({"name":"x","tags":["a",)", 4, too_large);
  core::Error err = ErrorOf(DecodeJSON<Sample>(r, false));
  EXPECT_TRUE(core::Is(err, too_large));
  // As a validation error it would be answered as invalid input, and the reader's error would lose
  // its own status.
  EXPECT_EQ(core::As<core::ValidationError>(err), nullptr);
  EXPECT_EQ(err.Message(), "read the request body: request body too large");

  MemoryRequest canceled;
  // Fails on the first read, before any content arrives, and must not be reported as an empty
  // body.
  canceled.body.emplace("", 1, core::ErrCanceled);
  err = ErrorOf(DecodeJSON<Sample>(canceled, false));
  EXPECT_EQ(ErrorResponse(err).status, 499);
}

TEST(DecodeJSON, RefusesVeryDeepNesting) {
  // One level more than the 1000 allowed; the array of exactly 1000 levels below still decodes.
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  MemoryRequest r = WithBody(deep);
  EXPECT_EQ(Refusal(ErrorOf(DecodeJSON<core::Json>(r, false))),
            std::make_pair(std::string("body"),
                           std::string("invalid JSON: nesting deeper than 1000 levels")));

  std::string fine(1000, '[');
  fine += std::string(1000, ']');
  MemoryRequest ok = WithBody(fine);
  EXPECT_TRUE(DecodeJSON<core::Json>(ok, false).has_value());
}

// A list of pairs rather than a map, so a name can be repeated and the order of its values is
// kept.
MemoryRequest WithQuery(std::vector<std::pair<std::string, std::string>> query) {
  MemoryRequest r;
  r.query = std::move(query);
  return r;
}

TEST(QueryInt, Values) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    int64_t want;  // when no error
    bool fails;
  };
  // The default of 50 passed below is no row's parsed number, so falling back cannot be mistaken
  // for parsing. In "first value counts" the second value would fail if it were read. The out of
  // range row is the largest value plus one.
  const Row rows[] = {
      {"absent gives the default", {{"other", "5"}}, 50, false},
      {"empty gives the default", {{"limit", ""}}, 50, false},
      {"number", {{"limit", "20"}}, 20, false},
      {"negative", {{"limit", "-3"}}, -3, false},
      {"plus sign", {{"limit", "+7"}}, 7, false},
      {"first value counts", {{"limit", "1"}, {"limit", "x"}}, 1, false},
      {"largest", {{"limit", "9223372036854775807"}}, INT64_MAX, false},
      {"letters after the digits", {{"limit", "12abc"}}, 0, true},
      {"out of range", {{"limit", "9223372036854775808"}}, 0, true},
      {"sign only", {{"limit", "-"}}, 0, true},
      {"two signs", {{"limit", "+-1"}}, 0, true},
      {"white space", {{"limit", " 1"}}, 0, true},
      {"decimal point", {{"limit", "1.5"}}, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = QueryInt(WithQuery(row.query), "limit", 50);
    if (row.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(Refusal(got.error()),
                std::make_pair(std::string("limit"), std::string("must be an integer")));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(QueryBool, Values) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    bool value;
    bool present;
  };
  // "on" and "false" give the same pair: the parameter counts as given, but its value is false. In
  // the last row a later "1" does not override the first "0".
  const Row rows[] = {
      {"absent", {}, false, false},
      {"empty", {{"all", ""}}, false, false},
      {"1", {{"all", "1"}}, true, true},
      {"true in capitals", {{"all", "TRUE"}}, true, true},
      {"yes", {{"all", "Yes"}}, true, true},
      {"on is no yes", {{"all", "on"}}, false, true},
      {"false", {{"all", "false"}}, false, true},
      {"first value counts", {{"all", "0"}, {"all", "1"}}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QueryFlag got = QueryBool(WithQuery(row.query), "all");
    EXPECT_EQ(got.value, row.value);
    EXPECT_EQ(got.present, row.present);
  }
}

TEST(QueryList, RepeatedAndCommaSeparated) {
  using List = std::vector<std::string>;
  // "a, b" gives a and b, the parameter x is passed over, and ",c," adds c without the empty
  // pieces on both sides.
  EXPECT_EQ(QueryList(WithQuery({{"tag", "a, b"}, {"x", "z"}, {"tag", ",c,"}}), "tag"),
            (List{"a", "b", "c"}));
  EXPECT_EQ(QueryList(WithQuery({{"tag", " , ,"}, {"tag", ""}}), "tag"), List{});
  EXPECT_EQ(QueryList(WithQuery({}), "tag"), List{});
  // A space inside a piece is kept, since the comma alone separates; the one before the comma is
  // trimmed.
  EXPECT_EQ(QueryList(WithQuery({{"tag", "a b ,a"}}), "tag"), (List{"a b", "a"}));
}

TEST(LanguageRanges, SplitAtCommasAndCutAtWeights) {
  // header is a std::string held by the row because the returned ranges are views into it and must
  // stay valid until they are compared. The third row splits into "en;q=0.1", "", ";q=0.5" and "
  // fr"; the middle two come out empty and are left out.
  struct Row {
    std::string header;
    std::vector<std::string_view> want;
  } rows[] = {
      {"de-DE,fr;q=0.8", {"de-DE", "fr"}},
      {" fr-CA ; q=1 , en ", {"fr-CA", "en"}},
      {"en;q=0.1,,;q=0.5, fr", {"en", "fr"}},
      {"", {}},
      {"*", {"*"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    EXPECT_EQ(LanguageRanges(row.header), row.want);
  }
}

}  // namespace
}  // namespace dovrik::apiutil
