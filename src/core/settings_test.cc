/*
 * Builds default settings trees and passes them through the JSON codecs to pin three things: the
 * values DefaultSettings fills in, the difference between an absent and an empty List, and a round
 * trip that loses nothing that is written. Every test builds its own objects, so they can run in
 * any order.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace dovrik::core {
namespace {

TEST(DefaultSettings, HoldsTheDocumentedDefaults) {
  Settings s = DefaultSettings("/home/u/Downloads");
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(s.general.theme, "light");
  EXPECT_EQ(s.downloads.default_dir, "/home/u/Downloads");
  EXPECT_EQ(s.network.proxy.mode, "system");
  EXPECT_TRUE(s.network.proxy.url.empty());
  EXPECT_EQ(s.downloads.retry.retry_on_http.vec(),
            (std::vector<int64_t>{408, 425, 429, 500, 502, 503, 504}));
  // The assertion ends the test on a wrong size, because the next lines index up to entry 8, the
  // last of nine.
  ASSERT_EQ(s.organize.categories.size(), 9u);
  EXPECT_EQ(s.organize.categories[0].id, "video");
  EXPECT_EQ(s.organize.categories[8].id, "general");
  EXPECT_EQ(s.browser.file_types.size(), 47u);
  EXPECT_EQ(s.browser.file_types.back(), "appimage");
  EXPECT_EQ(s.security.allowed_schemes.size(), 11u);
  EXPECT_EQ(s.automation.off_peak.queue_ids.vec(), std::vector<std::string>{"scheduled"});
  EXPECT_TRUE(s.organize.rules.absent());
  EXPECT_TRUE(s.ui.empty());
  // The argument is taken as given, not cleaned.
  EXPECT_EQ(DefaultSettings(" rel/x/ ").downloads.default_dir, " rel/x/ ");
}

TEST(DefaultSettings, EveryCallBuildsNewLists) {
  Settings a = DefaultSettings("");
  // If calls shared their lists, b would show 48 file types and 15 extensions instead of 47 and
  // 14.
  a.browser.file_types.push_back("xyz");
  a.organize.categories[0].extensions.push_back("xyz");
  Settings b = DefaultSettings("");
  EXPECT_EQ(b.browser.file_types.size(), 47u);
  EXPECT_EQ(b.organize.categories[0].extensions.size(), 14u);
}

TEST(List, AbsentDiffersFromEmptyInJson) {
  // Built directly rather than by DefaultSettings, so the list has not been filled and is still
  // absent.
  BrowserSettings b;
  EXPECT_TRUE(b.file_types.absent());
  EXPECT_TRUE(ToJson(b)["fileTypes"].is_null());
  b.file_types = List<std::string>::Empty();
  EXPECT_FALSE(b.file_types.absent());
  EXPECT_EQ(DumpJson(ToJson(b)["fileTypes"]), "[]");

  auto empty = FromJson<BrowserSettings>(ParseJson(R"({"fileTypes":[]})").value());
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_FALSE(empty->file_types.absent());
  auto null = FromJson<BrowserSettings>(ParseJson(R"({"fileTypes":null})").value());
  ASSERT_TRUE(null.has_value()) << null.error().Message();
  EXPECT_TRUE(null->file_types.absent());
  // Equality keeps the two states apart as well, so trees that differ only in this compare
  // unequal.
  EXPECT_NE(List<std::string>(), List<std::string>::Empty());
}

TEST(Settings, JsonRoundTripKeepsTheTree) {
  Settings s = DefaultSettings("/d");
  s.ui["layout"] = RawJson{R"({"cols":[1,2]})"};
  s.organize.rules.push_back(Rule{.id = "r1"});
  s.organize.rules[0].actions.priority = 2;
  auto back = FromJson<Settings>(ToJson(s), {.strict = true});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Lists left out when empty come back absent, so compare what is written.
  EXPECT_EQ(DumpJson(ToJson(*back)), DumpJson(ToJson(s)));
  EXPECT_EQ(back->organize.rules[0].actions.priority, 2);
  // The layout is compared as text, so its spacing and key order count too.
  EXPECT_EQ(back->ui.at("layout").text, R"({"cols":[1,2]})");
}

}  // namespace
}  // namespace dovrik::core
