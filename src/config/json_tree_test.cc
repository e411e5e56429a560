/*
 * Checks ParseJsonTree against literal results: with default options, with tight options and a
 * caller's own wording, and with broken surrogate escapes. Failures are compared as text through
 * ErrorText, where an empty string stands for success.
 */
#include "config/json_tree.h"

#include <gtest/gtest.h>

namespace dovrik::config {
namespace {

TEST(ParseJsonTree, DefaultsKeepLaterMembersAndDeepTrees) {
  // The zero at the end of 2.50 shows two things at once: the later member won, and its literal
  // was not reformatted.
  auto tree = ParseJsonTree(R"({"a":1,"a":2.50})");
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(DumpJsonTree(*tree), R"({"a":2.50})");
  std::string deep = std::string(1001, '[') + std::string(1001, ']');  // depths 0 to 1000
  EXPECT_TRUE(ParseJsonTree(deep));
  // One more pair of brackets puts the innermost array at depth 1001, just past the default limit.
  EXPECT_EQ(ErrorText(ParseJsonTree("[" + deep + "]")), "exceeded max depth");
}

TEST(ParseJsonTree, FaultsAsTheCallerWordsThem) {
  // Each kind of fault gets a short tag of its own, and only syntax and duplicate faults carry the
  // detail, so a row's text shows which fault was raised.
  JsonTreeOptions options{.max_depth = 2,
                          .refuse_duplicates = true,
                          .word = [](JsonTreeFault fault, std::string_view detail) {
                            switch (fault) {
                              case JsonTreeFault::kSyntax:
                                return core::Error::New("syntax: " + std::string(detail));
                              case JsonTreeFault::kEndOfInput:
                                return core::Error::New("eof");
                              case JsonTreeFault::kTooDeep:
                                return core::Error::New("deep");
                              case JsonTreeFault::kDuplicate:
                                return core::Error::New("dup " + std::string(detail));
                              case JsonTreeFault::kTrailingData:
                                return core::Error::New("trailing");
                            }
                            return core::Error::New("?");
                          }};
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  };
  // Depth counts values, not just containers: in {"a":{"b":[1]}} the root is 0, a is 1, b is 2 and
  // the number 3, one too deep. A literal cut short, as in tr, is an end of input, while the
  // complete but wrong trux is a syntax error.
  const Row rows[] = {
      {"depth 2 of any kind", R"({"a":{"b":1},"c":[[]]})", ""},
      {"a number at depth 3", R"({"a":{"b":[1]}})", "deep"},
      {"an empty array at depth 3", R"([[[[]]]])", "deep"},
      {"duplicate in one object", R"({"a":1,"b":{"a":1},"a":2})", "dup a"},
      {"the same name in two objects", R"({"a":{"a":1}})", ""},
      {"empty", "  ", "eof"},
      {"cut in a string", R"({"a":"x)", "eof"},
      {"cut in a literal", R"({"a":tr)", "eof"},
      {"cut in an escape", R"(["\u12)", "eof"},
      {"cut after a member", R"({"a":1,)", "eof"},
      {"a wrong literal", R"([trux])", R"(syntax: invalid character "t" in literal (offset 1))"},
      {"trailing", "{} {}", "trailing"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, as one loop runs them all.
    SCOPED_TRACE(row.name);
    auto got = ParseJsonTree(row.text, options);
    EXPECT_EQ(ErrorText(got), row.want);
  }
}

TEST(ParseJsonTree, LoneSurrogatesBecomeReplacementCharacters) {
  // The raw string hands the escapes to the parser undecoded. In the last element a lone high half
  // stands before a whole pair and must not use up the pair's first half.
  auto tree = ParseJsonTree(R"(["\ud800x","\udc00","\ud83d\ude00","\ud800\ud83d\ude00"])");
  ASSERT_TRUE(tree) << tree.error().Message();
  // Stops the test here on a wrong size, since the lines below index four elements.
  ASSERT_EQ(tree->array.size(), 4u);
  EXPECT_EQ(tree->array[0].text, "\xef\xbf\xbdx");
  EXPECT_EQ(tree->array[1].text, "\xef\xbf\xbd");
  EXPECT_EQ(tree->array[2].text, "\xf0\x9f\x98\x80");
  EXPECT_EQ(tree->array[3].text, "\xef\xbf\xbd\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace dovrik::config
