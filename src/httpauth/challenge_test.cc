#include "httpauth/challenge.h"

#include <gtest/gtest.h>

namespace dovrik::httpauth {
namespace {

using Params = std::map<std::string, std::string>;

struct Row {
  const char* name;
  std::vector<std::string> values;
  std::vector<Challenge> want;
};

TEST(ParseChallengesTest, Table) {
  const Row rows[] = {
      {"basic and digest in one value",
       {R"(Basic realm="a", Digest realm="b", nonce="n1", qop="auth,auth-int")"},
       {{"basic", {{"realm", "a"}}},
        {"digest", {{"realm", "b"}, {"nonce", "n1"}, {"qop", "auth,auth-int"}}}}},
      {"bearer token68 alone", {"Bearer abc.DEF-_~+/=="}, {{"bearer", {}}}},
      {"token68 then another challenge",
       {"Negotiate YWJj=, Basic realm=x"},
       {{"negotiate", {}}, {"basic", {{"realm", "x"}}}}},
      {"scheme case folded, names lowered",
       {"DIGEST Realm=\"R\", NONCE=abc"},
       {{"digest", {{"realm", "R"}, {"nonce", "abc"}}}}},
      {"repeated parameter keeps the first",
       {"Basic realm=one, realm=two"},
       {{"basic", {{"realm", "one"}}}}},
      {"parameter before any scheme dropped",
       {"realm=x, Basic charset=UTF-8"},
       {{"basic", {{"charset", "UTF-8"}}}}},
      {"quoted comma and escapes",
       {R"(Digest realm="a, \"b\" \\ c", nonce = "n")"},
       {{"digest", {{"realm", R"(a, "b" \ c)"}, {"nonce", "n"}}}}},
      {"unquoted value trimmed",
       {"Basic realm=abc  \t, charset=utf-8"},
       {{"basic", {{"realm", "abc"}, {"charset", "utf-8"}}}}},
      {"unterminated quote takes the rest",
       {R"(Digest nonce="abc, realm=x)"},
       {{"digest", {{"nonce", "abc, realm=x"}}}}},
      {"backslash at the very end stays",
       {"Digest nonce=\"ab\\"},
       {{"digest", {{"nonce", "ab\\"}}}}},
      {"garbage element skipped",
       {R"(Basic realm=a, "junk, still", @@@, Digest nonce=n)"},
       {{"basic", {{"realm", "a"}}}, {"digest", {{"nonce", "n"}}}}},
      {"parameters stay within their value",
       {"Basic realm=a", "nonce=n, Digest realm=b"},
       {{"basic", {{"realm", "a"}}}, {"digest", {{"realm", "b"}}}}},
      {"empty and blank values", {"", " , ,\t"}, {}},
      {"empty parameter values",
       {"Digest nonce=\"\", opaque=, realm=x"},
       {{"digest", {{"opaque", ""}, {"nonce", ""}, {"realm", "x"}}}}},
      // A lone "name=" right after the scheme has the form of a token68.
      {"token68 look-alike", {"Digest opaque=, realm=x"}, {{"digest", {{"realm", "x"}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseChallenges(row.values);
    ASSERT_EQ(got.size(), row.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].scheme, row.want[i].scheme);
      EXPECT_EQ(got[i].params, row.want[i].params);
    }
  }
}

// A challenge cut anywhere (a proxy that truncates a long header) keeps every parameter that was
// complete before the cut and never reads past the text.
TEST(ParseChallengesTest, EveryCutKeepsTheCompleteParameters) {
  struct Piece {
    std::string text;  // as written, with the separator before it
    std::string name;  // the parameter it completes; empty for the scheme
    std::string value;
  };
  const Piece pieces[] = {
      {.text = "Digest"},
      {.text = R"( realm="api, \"v2\"")", .name = "realm", .value = R"(api, "v2")"},
      {.text = R"(, nonce="dcd98b7102dd2f0e")", .name = "nonce", .value = "dcd98b7102dd2f0e"},
      {.text = R"(, qop="auth,auth-int")", .name = "qop", .value = "auth,auth-int"},
      {.text = ", algorithm=SHA-256,", .name = "algorithm", .value = "SHA-256"},
      {.text = R"( opaque="5ccc")", .name = "opaque", .value = "5ccc"},
  };
  std::string value;
  std::vector<std::pair<size_t, const Piece*>> ends;
  for (const Piece& p : pieces) {
    value += p.text;
    ends.emplace_back(value.size(), &p);
  }
  for (size_t cut = 0; cut <= value.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto got = ParseChallenges({value.substr(0, cut)});
    if (cut < ends[0].first) continue;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].scheme, "digest");
    for (const auto& [end, piece] : ends) {
      if (piece->name.empty() || end > cut) continue;
      auto it = got[0].params.find(piece->name);
      ASSERT_NE(it, got[0].params.end()) << piece->name;
      EXPECT_EQ(it->second, piece->value) << piece->name;
    }
  }
}

TEST(ParseChallengesTest, OffersAndParams) {
  auto ch = ParseChallenges({"Basic realm=a", "Bearer"});
  EXPECT_TRUE(Offers(ch, "basic"));
  EXPECT_TRUE(Offers(ch, "bearer"));
  EXPECT_FALSE(Offers(ch, "digest"));

  EXPECT_EQ(ParseParams(R"(nextnonce="abc", qop=auth, rspauth="x", nextnonce="zzz")"),
            (Params{{"nextnonce", "abc"}, {"qop", "auth"}, {"rspauth", "x"}}));
}

}  // namespace
}  // namespace dovrik::httpauth
