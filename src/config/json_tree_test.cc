#include "config/json_tree.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace dovrik::config {
namespace {

// A settings file cut short (a crash during a write, a full disk) must be refused, never read as
// a smaller document: every cut of a document that holds every kind of value fails.
TEST(ParseJsonTree, EveryTruncationOfADocumentFails) {
  const std::string doc =
      R"({"a":[1,-2.50e+3,true,false,null],"b":{"c":"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","d":{}},)"
      R"("e":[],"f":"ünï","g":12345678901234567890})";
  auto whole = ParseJsonTree(doc);
  ASSERT_TRUE(whole) << whole.error().Message();
  ASSERT_TRUE(whole->is_object());
  EXPECT_EQ(whole->Find("g")->text, "12345678901234567890");
  EXPECT_EQ(whole->Find("a")->array.at(1).text, "-2.50e+3");
  EXPECT_EQ(whole->Find("b")->Find("c")->text, "x\"\\/\b\f\n\r\t\u00e9\U0001F600");
  auto again = ParseJsonTree(DumpJsonTree(*whole));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *whole);

  for (size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy of exactly the prefix, so that reading past its end is caught by the sanitizer.
    const std::string prefix = doc.substr(0, cut);
    auto part = ParseJsonTree(prefix);
    ASSERT_FALSE(part) << "accepted " << prefix;
    EXPECT_FALSE(part.error().Message().empty());
  }
}

}  // namespace
}  // namespace dovrik::config
