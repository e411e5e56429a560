#include "core/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrik::core {
namespace {

TEST(JsonShape, CountsDepthAndMembersOutsideStrings) {
  struct Case {
    std::string text;
    size_t depth, members;
  } cases[] = {
      {"7", 0, 0},
      {R"({"a":[1,{"b":2,"c":3}],"d":{}})", 3, 2},
      {R"(["{[", "\"}{", {"k:":"v:"}])", 2, 1},  // brackets and colons inside strings
      {"[[[", 3, 0},                             // malformed: left to the parser
      {std::string(100'000, '['), 11, 0},        // stops once past the bound
      {"[1,x,[[[[[[[[[[[[]]]]]]]]]]]]]", 1, 0},  // stops at the first byte that is not JSON
      {"[\"\xff\\ud800\",{\"a\":[]}]", 3, 1},    // strings as leniently as any parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    JsonShape s = JsonShapeOf(c.text, 10, 10);
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_EQ(s.members, c.members);
  }
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}";
  EXPECT_EQ(JsonShapeOf(wide, 10, 10).members, 11u);
  EXPECT_TRUE(JsonWithin(wide, 1, 1000));
  EXPECT_FALSE(JsonWithin(wide, 1, 999));
  EXPECT_FALSE(JsonWithin("[[]]", 1, 10));
}

}  // namespace
}  // namespace dovrik::core
