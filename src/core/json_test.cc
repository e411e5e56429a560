#include "core/json.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

struct Inner {
  std::string algo;
  int64_t n = 0;
  template <class V>
  void Fields(V& v) {
    v("algo", algo);
    v("n", n, kOmitEmpty);
  }
};

struct Outer {
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> patch_tags;
  std::map<std::string, Inner> by_name;
  std::map<int64_t, int> by_index;
  std::optional<Inner> inner;
  Bytes blob;
  bool flag = false;
  double ratio = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("tags", tags, kOmitEmpty);
    v("patchTags", patch_tags, kOmitEmpty);
    v("byName", by_name, kOmitEmpty);
    v("byIndex", by_index, kOmitEmpty);
    v("inner", inner, kOmitEmpty);
    v("blob", blob, kOmitEmpty);
    v("flag", flag);
    v("ratio", ratio, kOmitEmpty);
  }
};

TEST(Json, EncodesInDeclaredOrderAndOmitsEmptyMembers) {
  Outer o;
  o.name = "x";
  EXPECT_EQ(DumpJson(ToJson(o)), R"({"name":"x","flag":false})");
  o.patch_tags = std::vector<std::string>{};  // present but empty is not "no value"
  o.by_index = {{10, 1}, {2, 2}};
  o.blob = {'h', 'i'};
  o.inner = Inner{"sha256", 0};
  EXPECT_EQ(DumpJson(ToJson(o)),
            R"({"name":"x","patchTags":[],"byIndex":{"10":1,"2":2},"inner":{"algo":"sha256"},)"
            R"("blob":"aGk=","flag":false})");
}

TEST(Json, RoundTripAndAbsentVersusEmpty) {
  auto parsed = ParseJson(
      R"({"name":"n","tags":["a","b"],"patchTags":[],"byName":{"k":{"algo":"md5","n":3}},)"
      R"("byIndex":{"7":4},"blob":"aGk=","flag":true,"ratio":1.5})");
  ASSERT_TRUE(parsed);
  auto o = FromJson<Outer>(*parsed);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(o->patch_tags.has_value());
  EXPECT_TRUE(o->patch_tags->empty());
  EXPECT_EQ(o->by_name["k"].n, 3);
  EXPECT_EQ(o->by_index.at(7), 4);
  EXPECT_EQ(o->blob, (Bytes{'h', 'i'}));
  EXPECT_EQ(ToJson(*o), *parsed);

  auto absent = FromJson<Outer>(*ParseJson(R"({"name":"n","patchTags":null})"));
  ASSERT_TRUE(absent.has_value()) << absent.error().Message();
  EXPECT_FALSE(absent->patch_tags.has_value());
}

TEST(Json, DecodeErrorsNameTheMemberPath) {
  struct Row {
    std::string_view input;
    std::string_view message;
  } rows[] = {
      {R"({"name":5})", "name: expected string, got number"},
      {R"({"tags":["a",1]})", "tags[1]: expected string, got number"},
      {R"({"byName":{"k":{"algo":"a","n":"3"}}})",
       R"(byName["k"].n: expected integer, got string)"},
      {R"({"byName":{"k":{"algo":"a","n":1.5}}})",
       R"(byName["k"].n: expected integer, got number)"},
      {R"({"byIndex":{"x":1}})", R"(byIndex["x"]: key must be an integer)"},
      {R"({"blob":"***"})", "blob: illegal base64 data: length is not a multiple of 4"},
      {R"([1])", "body: expected object, got array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto o = FromJson<Outer>(*ParseJson(row.input));
    ASSERT_FALSE(o.has_value());
    EXPECT_NE(As<ValidationError>(o.error()), nullptr);
    EXPECT_EQ(o.error().Message(), row.message);
  }
}

TEST(Json, StrictDecodingRefusesUnknownMembersAtAnyDepth) {
  auto top = *ParseJson(R"({"name":"n","extra":1})");
  EXPECT_TRUE(FromJson<Outer>(top).has_value());
  auto strict = FromJson<Outer>(top, {.strict = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "extra: unknown field");
  auto nested =
      FromJson<Outer>(*ParseJson(R"({"inner":{"algo":"a","bogus":true}})"), {.strict = true});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "inner.bogus: unknown field");
}

TEST(Json, ParseAndDumpEdges) {
  EXPECT_FALSE(ParseJson("{\"a\":1} trailing"));
  EXPECT_FALSE(ParseJson(""));
  auto big = ParseJson("9223372036854775807");
  ASSERT_TRUE(big);
  auto v = FromJson<int64_t>(*big);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, INT64_MAX);
  auto small = FromJson<int32_t>(*big);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Message(), "body: number 9223372036854775807 out of range");
  // Invalid UTF-8 never throws; <, > and & stay as they are.
  EXPECT_EQ(DumpJson(Json(std::string("a<b>&\xff"))), "\"a<b>&\xef\xbf\xbd\"");
}

TEST(Json, ADocumentCutAtAnyByteIsAnErrorNeverAPartialTree) {
  const std::string doc =
      R"({"name":"caf\u00e9 \"x\"","parts":[1,-2.5e3,{"ok":true,"n":null}],"u":"\ud83d\ude00"})";
  ASSERT_TRUE(ParseJson(doc));
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(doc.substr(0, cut));
    auto got = ParseJson(std::string_view(doc).substr(0, cut));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Message().empty());
  }
}

}  // namespace
}  // namespace dovrik::core
