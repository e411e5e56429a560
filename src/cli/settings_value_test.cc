/*
 * Checks how a dotted settings path and a typed value become a JSON patch, and how a settings tree
 * is read and printed. The names from the path parser feed both the patch builder and the lookup.
 * The lookup tests share a fixture whose tree is built from the default settings; a test may alter
 * that tree, because gtest makes a fresh fixture for each test. Error texts are compared whole, so
 * rewording a message means changing the rows here too.
 */
#include "cli/settings_value.h"

#include <gtest/gtest.h>

#include "cli/stream_testing.h"
#include "config/settings_tree.h"
#include "core/settings.h"

namespace dovrik::cli {
namespace {

using config::JsonValue;

TEST(ParseSettingsPath, SplitsDottedNamesAndRefusesTheRest) {
  // Outer spaces are trimmed; a space inside a name, as in "a.b c" below, is refused.
  auto ok = ParseSettingsPath("  downloads.retry.maxRetries ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"downloads", "retry", "maxRetries"}));

  // Blank input has its own message instead of the general one that quotes the path.
  EXPECT_EQ(ParseSettingsPath("  ").error().Message(), "empty settings path");
  for (const char* bad : {"a..b", ".a", "a.", "a[0]", "a.b c", "a.\"b\""}) {
    SCOPED_TRACE(bad);
    auto r = ParseSettingsPath(bad);
    ASSERT_FALSE(r);
    // The message shows quotes inside the path escaped, so a."b" is expected as a.\"b\" and the
    // other paths as they stand.
    EXPECT_EQ(r.error().Message(),
              fmt::format("invalid settings path \"{}\" (use dotted member names such as "
                          "downloads.maxActive)",
                          std::string(bad) == "a.\"b\"" ? "a.\\\"b\\\"" : bad));
  }
}

TEST(SettingsPatch, JsonValuesAsTheyAreOtherTextAsAString) {
  struct Row {
    const char* path;
    const char* value;
    const char* want;
  } rows[] = {
      {"downloads.maxActive", "6", R"({"downloads":{"maxActive":6}})"},
      {"general.language", "fr", R"({"general":{"language":"fr"}})"},
      {"general.language", " \"fr\" ", R"({"general":{"language":"fr"}})"},
      {"network.proxy.url", "a.b", R"({"network":{"proxy":{"url":"a.b"}}})"},
      // Not JSON: sent with its spaces.
      {"general.language", " f r ", R"({"general":{"language":" f r "}})"},
      {"downloads.maxActive", "null", R"({"downloads":{"maxActive":null}})"},
      {"browser.excludedSites", R"(["x.example"])",
       R"({"browser":{"excludedSites":["x.example"]}})"},
      {"downloads.maxActive", "-1", R"({"downloads":{"maxActive":-1}})"},
  };
  // Each path goes through the parser first, so a row covers both steps: "downloads.maxActive"
  // with "6" becomes two names, then nested objects around the number 6.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " = " + row.value);
    auto path = ParseSettingsPath(row.path);
    ASSERT_TRUE(path);
    auto patch = SettingsPatch(*path, row.value);
    ASSERT_TRUE(patch) << patch.error().Message();
    EXPECT_EQ(*patch, row.want);
  }
  // The names are passed in directly here. Taking "0" as a member name would put an object where
  // the setting holds an array.
  auto r = SettingsPatch({"browser", "excludedSites", "0"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "array elements cannot be set one by one (\"browser.excludedSites.0\"): set the whole "
            "array");
}

class SettingsWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Settings s = core::DefaultSettings("/downloads");
    s.browser.excluded_sites = {"a.example", "b.example"};
    auto t = config::ToTree(s);
    ASSERT_TRUE(t);
    tree_ = *t;
  }
  core::Result<JsonValue> Get(std::string_view path) {
    std::vector<std::string> names;
    // An empty path stands for the whole tree and skips the parser, which refuses blank text.
    // Other paths are dereferenced unchecked, so a test must pass one that parses.
    if (!path.empty()) names = *ParseSettingsPath(path);
    return SettingsValue(tree_, config::Describe<core::Settings>(), names);
  }
  JsonValue tree_;
};

TEST_F(SettingsWalk, ReadsMembersElementsAndLeftOutEmptyMembers) {
  EXPECT_EQ(Get("downloads.maxActive")->text, "4");
  EXPECT_EQ(Get("general.language")->text, "auto");
  EXPECT_TRUE(Get("network.proxy")->is_object());
  EXPECT_EQ(Get("browser.excludedSites.1")->text, "b.example");
  EXPECT_EQ(*Get(""), tree_);

  // ui is left out of the JSON while empty, and reads as an empty object.
  tree_.object.erase("ui");
  // The member is gone from the tree, so the empty object has to come from the described type of
  // Settings.
  EXPECT_EQ(*Get("ui"), JsonValue::MakeObject());
  tree_.object["browser"].object.erase("excludedSites");
  EXPECT_EQ(*Get("browser.excludedSites"), JsonValue::MakeArray());
}

// Member names are case-sensitive, and index 2 is the first one past the end of the two-element
// array.
TEST_F(SettingsWalk, UnknownMembersAndBadIndexes) {
  struct Row {
    const char* path;
    const char* want;
  } rows[] = {
      {"downloads.nosuch", "unknown setting \"downloads.nosuch\""},
      {"downloads.MaxActive", "unknown setting \"downloads.MaxActive\""},
      {"downloads.maxActive.x",
       "unknown setting \"downloads.maxActive.x\" (\"downloads.maxActive\" is not an object)"},
      {"browser.excludedSites.2",
       "\"browser.excludedSites\": no element \"2\" (the array has 2 elements)"},
      {"browser.excludedSites.x",
       "\"browser.excludedSites\": no element \"x\" (the array has 2 elements)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = Get(row.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), row.want);
  }
}

TEST(PrintSettingsValue, BareScalarsIndentedTrees) {
  // Members are added as url, port, list but expected as list, port, url: they print in sorted
  // order.
  JsonValue obj = JsonValue::MakeObject();
  obj.object["url"] = JsonValue::String("http://p.example:3128");
  // A number keeps its text: 1.50 must print with its trailing zero, which a round trip through a
  // double would lose.
  obj.object["port"] = JsonValue::Number("1.50");
  obj.object["list"] = JsonValue::MakeArray();
  struct Row {
    JsonValue value;
    bool json;
    std::string want;
  } rows[] = {
      {JsonValue::String("fr"), false, "fr\n"},
      {JsonValue::String("fr"), true, "\"fr\"\n"},
      {JsonValue::Number("6"), false, "6\n"},
      {JsonValue::Null(), false, "null\n"},
      {JsonValue::Bool(true), false, "true\n"},
      {obj, false,
       "{\n  \"list\": [],\n  \"port\": 1.50,\n  \"url\": \"http://p.example:3128\"\n}\n"},
  };
  for (const auto& row : rows) {
    CapturedStream out;
    ASSERT_TRUE(PrintSettingsValue(out.get(), row.value, row.json));
    EXPECT_EQ(out.Text(), row.want);
  }
}

}  // namespace
}  // namespace dovrik::cli
