#include "plugin/json_node.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sized_input.h"

namespace dovrik::plugin {
namespace {

using testsupport::Repeated;

std::string Members(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":[1]";
  return out + "}";
}

// A plugin's message nested past the bound is refused before the tree grows deeper; wide ones
// are read whole, members in order, and written back unchanged.
TEST(PluginJson, DeepMessagesAreRefusedAndWideOnesRead) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"100,000 levels", Repeated("[", 100'000) + Repeated("]", 100'000), false},
      {"100,000 levels of objects", Repeated("{\"a\":", 100'000) + "1" + Repeated("}", 100'000),
       false},
      {"257 levels", Repeated("[", 257) + Repeated("]", 257), false},
      {"256 levels", Repeated("[", 256) + Repeated("]", 256), true},
      {"an object of 100,000 members", Members(100'000), true},
      {"an array of 200,000 items", "[" + Repeated("1,", 199'999) + "1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonReadError err;
    auto node = ReadJson(c.text, &err);
    if (!c.read) {
      ASSERT_FALSE(node);
      EXPECT_EQ(err.fault, JsonFault::kSyntax);
      EXPECT_EQ(err.message, "nesting deeper than 256 levels");
      continue;
    }
    ASSERT_TRUE(node) << err.message;
    EXPECT_EQ(DumpJson(*node), c.text);
  }
}

}  // namespace
}  // namespace dovrik::plugin
