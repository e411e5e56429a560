/*
 * Tests the settings tree functions together with the codec they rest on: merge patches, parsing,
 * key paths, resets, unknown members, number text, copies and the round trip between typed
 * settings and tree. Most cases are small JSON documents parsed by Tree or MergePatch and compared
 * as compact text, whose sorted members make the comparison exact. Tests of typed settings start
 * from DefaultSettings with a fixed folder and change only the members they check. Several
 * expectations therefore depend on the default values.
 */
#include "config/settings_tree.h"

#include <gtest/gtest.h>

#include "config/tree_codec.h"
#include "config/validate.h"

namespace dovrik::config {
namespace {

// A parse failure is recorded with the text that caused it, and a null value is returned so that
// the calling test can go on.
JsonValue Tree(std::string_view text) {
  auto t = DecodeTree(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : JsonValue();
}

TEST(MergePatch, FollowsRfc7386) {
  struct Row {
    const char* name;
    const char* target;
    const char* patch;
    const char* want;
  };
  // The big number is 2^53 + 1, which a double would round to 9007199254740992, so this row fails
  // if numbers stop being kept as their literal text. 1.50, 1E+2 and -0 guard the same rule for
  // spelling.
  const Row rows[] = {
      {"nested remove and add", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":null,"d":[3]}})",
       R"({"a":{"c":2,"d":[3]}})"},
      {"list replaces list", R"({"a":[1,2,3]})", R"({"a":[4]})", R"({"a":[4]})"},
      {"non-object patch replaces all", R"({"a":1})", "[1]", "[1]"},
      {"number patch", R"({"a":1})", "5", "5"},
      {"null for a missing member", R"({"a":1})", R"({"z":null})", R"({"a":1})"},
      {"object over a string", R"({"a":"s"})", R"({"a":{"x":1,"y":null}})", R"({"a":{"x":1}})"},
      {"literal numbers survive", R"({"big":9007199254740993,"d":1.50})", R"({"e":1E+2,"n":-0})",
       R"({"big":9007199254740993,"d":1.50,"e":1E+2,"n":-0})"},
      {"sorted compact output", "{ \"b\" : 1 ,\n \"a\" : { } }", "{}", R"({"a":{},"b":1})"},
      {"last duplicate wins", R"({"a":1,"a":2})", "{}", R"({"a":2})"},
      {"escapes", R"({"s":"<&>\u2028\"é"})", "{}", R"({"s":"\u003c\u0026\u003e\u2028\"é"})"},
  };
  // The assertion ends the test at the first row that fails to merge, because the comparison after
  // it reads the result.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = MergePatch(row.target, row.patch);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, row.want);
  }
}

// The other document is valid in both calls, so the prefix can only come from the one that is
// broken.
TEST(MergePatch, NamesTheDocumentThatFailed) {
  auto bad_target = MergePatch("{", "{}");
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().Message(), "merge patch: target: unexpected end of JSON input");
  auto bad_patch = MergePatch("{}", "{} x");
  ASSERT_FALSE(bad_patch);
  EXPECT_EQ(bad_patch.error().Message(),
            "merge patch: patch: unexpected data after the JSON value");
}

TEST(DecodeTree, AcceptsOneValueOnly) {
  for (const char* trailing : {"{} {}", "{\"a\":1} x"}) {
    auto r = DecodeTree(trailing);
    ASSERT_FALSE(r) << trailing;
    EXPECT_EQ(r.error().Message(), "unexpected data after the JSON value");
  }
  // White space after the value is no second value and is accepted.
  EXPECT_TRUE(DecodeTree("{\"a\":1}  \n"));
  for (const char* bad :
       {"", "   ", "{\"a\":}", "[1,]", "01", "1.", "\"\x01\"", "{'a':1}", "tru"}) {
    EXPECT_FALSE(DecodeTree(bad)) << bad;
  }
  // The brackets balance, so only the nesting depth of 5000 can make this text fail.
  EXPECT_FALSE(DecodeTree(std::string(5000, '[') + std::string(5000, ']')));  // too deep
  auto s = DecodeTree(R"("\ud83d\ude00\u00e9\ud800x")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBDx");
}

TEST(PathKeys, DropsPositionsAndOuterDots) {
  EXPECT_EQ(PathKeys(".a.b."), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(PathKeys("a[0]"), std::vector<std::string>{"a"});
  // Nothing stands before the bracket, so there are no keys at all, not one empty key.
  EXPECT_TRUE(PathKeys("[3]").empty());
  EXPECT_EQ(PathKeys("organize.categories[2].extensions"),
            (std::vector<std::string>{"organize", "categories"}));
  // Only the outer dots are trimmed; two dots inside the path leave an empty name between them.
  EXPECT_EQ(PathKeys("a..b"), (std::vector<std::string>{"a", "", "b"}));
}

class TreeResetTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can read defaults_ without
  // checking it.
  void SetUp() override {
    auto d = ToTree(core::DefaultSettings("/d"));
    ASSERT_TRUE(d);
    defaults_ = *d;
  }
  JsonValue defaults_;
};

TEST_F(TreeResetTest, ResetsTheNamedOrDeepestExistingMember) {
  // Here retry is a number although the keys lead into it, so it is reset whole to the default
  // object, while its neighbour maxActive keeps 9.
  JsonValue tree = Tree(R"({"downloads":{"retry":5,"maxActive":9}})");
  EXPECT_TRUE(ResetExact(tree, defaults_, {"downloads", "retry", "maxRetries"}));
  EXPECT_EQ(*tree.Find("downloads")->Find("retry"), *defaults_.Find("downloads")->Find("retry"));
  EXPECT_EQ(tree.Find("downloads")->Find("maxActive")->text, "9");

  // ResetExact stops at the absent foo and changes nothing. ResetPath then tries three keys, two
  // keys and finally downloads alone, which also loses the 9 of maxActive.
  JsonValue missing = Tree(R"({"downloads":{"maxActive":9}})");
  EXPECT_FALSE(ResetExact(missing, defaults_, {"downloads", "foo", "bar"}));
  EXPECT_TRUE(ResetPath(missing, defaults_, {"downloads", "foo", "bar"}));
  EXPECT_EQ(*missing.Find("downloads"), *defaults_.Find("downloads"));

  // The defaults hold no plugin x, so the reset removes the member and leaves its parent as an
  // empty object.
  JsonValue plugin = Tree(R"({"plugins":{"enabled":{"x":true}}})");
  EXPECT_TRUE(ResetExact(plugin, defaults_, {"plugins", "enabled", "x"}));
  EXPECT_EQ(DumpJsonTree(plugin), R"({"plugins":{"enabled":{}}})");
  EXPECT_FALSE(ResetPath(plugin, defaults_, {}));
  EXPECT_FALSE(ResetPath(plugin, defaults_, {"nothing"}));
}

TEST(UnknownField, ReportsTheFirstUndefinedMember) {
  const TypeDesc& settings = Describe<core::Settings>();
  struct Row {
    const char* doc;
    const char* want;
  };
  // In the first row aa is reported before zz, although zz is written first, because members are
  // visited in byte order. Names are case-sensitive, so Downloads is undefined. Values of the
  // wrong kind, such as 5 for downloads, are passed over, and the contents of ui and lastCheck are
  // not checked.
  const Row rows[] = {
      {R"({"downloads":{"maxActive":3,"zz":1,"aa":2}})", "downloads.aa"},
      {R"({"ui":{"anything":{"x":1}}})", ""},
      {R"({"downloads":5})", ""},
      {R"({"Downloads":{}})", "Downloads"},
      {R"({"colour":1,"general":{}})", "colour"},
      {R"({"organize":{"categories":[{"id":"a","colour":"red"}]}})",
       "organize.categories[0].colour"},
      {R"({"organize":{"rules":[{},{"actions":{"postActions":[{"type":"move","when":1}]}}]}})",
       "organize.rules[1].actions.postActions[0].when"},
      {R"({"plugins":{"granted":{"b":["x"],"a":5}}})", ""},
      {R"({"bandwidth":{"schedule":[{"id":"s","extra":true}]}})", "bandwidth.schedule[0].extra"},
      {R"({"updates":{"lastCheck":{"odd":1}}})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    EXPECT_EQ(UnknownField(settings, Tree(row.doc)), row.want);
  }
  EXPECT_EQ(JsonFields<core::RetrySettings>().size(), 5u);
  EXPECT_TRUE(JsonFields<core::Settings>().contains("ui"));
  ASSERT_NE(FindSettingsMember("downloads.retry.maxRetries"), nullptr);
  EXPECT_EQ(JsonTypeName(*FindSettingsMember("downloads.retry.maxRetries")), "number");
  // The key is cut at the bracket, so this asks for categories itself, a list, and not for the id
  // of one entry.
  EXPECT_EQ(JsonTypeName(*FindSettingsMember("organize.categories[1].id")), "array");
  EXPECT_EQ(FindSettingsMember("downloads.nope"), nullptr);
}

TEST(ToTree, WritesTheSettingsWithLiteralUiValues) {
  core::Settings s = core::DefaultSettings("/d");
  // The number is 2^64 + 1, too large for a 64-bit integer, and must come out digit for digit;
  // only the order of the members changes.
  s.ui["table"] = core::RawJson{R"({"w":1.50,"n":18446744073709551617})"};
  s.torrent.seed_ratio = 2.5;
  // Assigning {} makes the list absent, which the tree shows as null; a present empty list would
  // be written as [].
  s.browser.file_types = {};
  auto tree = ToTree(s);
  ASSERT_TRUE(tree);
  EXPECT_EQ(DumpJsonTree(*tree->Find("ui")), R"({"table":{"n":18446744073709551617,"w":1.50}})");
  EXPECT_EQ(tree->Find("torrent")->Find("seedRatio")->text, "2.5");
  EXPECT_EQ(tree->Find("version")->text, "2");
  EXPECT_TRUE(tree->Find("browser")->Find("fileTypes")->is_null());  // absent list
  EXPECT_EQ(tree->Find("network")->Find("customCaFile"), nullptr);   // left out when empty
  // A raw value that is not valid JSON makes the whole encoding fail.
  s.ui["bad"] = core::RawJson{"{"};
  EXPECT_FALSE(ToTree(s));
}

// The values lie on both sides of the change of notation: 1e16 and 1.5e-5 are written out in full,
// 1e21 and 1e-7 with an exponent. NaN has no JSON form and must give an error.
TEST(FormatJsonNumber, WritesShortestFixedText) {
  EXPECT_EQ(FormatJsonNumber(1.0).value(), "1");
  EXPECT_EQ(FormatJsonNumber(0.5).value(), "0.5");
  EXPECT_EQ(FormatJsonNumber(1e16).value(), "10000000000000000");
  EXPECT_EQ(FormatJsonNumber(1.5e-5).value(), "0.000015");
  EXPECT_EQ(FormatJsonNumber(1e21).value(), "1e+21");
  EXPECT_EQ(FormatJsonNumber(1e-7).value(), "1e-7");
  EXPECT_FALSE(FormatJsonNumber(std::nan("")));
}

TEST(CloneSettings, SharesNothingAndKeepsAbsentApartFromEmpty) {
  core::Settings s = core::DefaultSettings("/d");
  // One list is present and empty, the next absent; the copy must keep them apart because they are
  // encoded differently.
  s.browser.file_types = core::List<std::string>::Empty();
  s.media.subtitle_languages = {};
  s.plugins.granted["p"] = {"net"};
  s.organize.rules = {core::Rule{.id = "r"}};
  s.organize.rules[0].actions.priority = 1;
  core::Settings c = CloneSettings(s);
  EXPECT_EQ(c, s);
  EXPECT_FALSE(c.browser.file_types.absent());
  EXPECT_TRUE(c.media.subtitle_languages.absent());
  // The copy is changed at three depths, in a map's value, in a rule's actions and in a category's
  // list, so storage shared at one of them would show in the source.
  c.plugins.granted["p"].push_back("fs");
  c.organize.rules[0].actions.priority = 3;
  c.organize.categories[0].extensions.clear();
  EXPECT_EQ(s.plugins.granted["p"].size(), 1u);
  EXPECT_EQ(s.organize.rules[0].actions.priority, 1);
  // 14 is the length of the first default category's list, so a change to those default extensions
  // needs a new number here.
  EXPECT_EQ(s.organize.categories[0].extensions.size(), 14u);
}

TEST(FillNilSlices, MakesAbsentListsEmpty) {
  core::Settings s;
  s.organize.categories = {core::Category{.id = "x", .name = "X"}};
  // An absent list inside a record that is itself a list item, which is reached only if the fill
  // goes through the items.
  s.organize.categories[0].mime_types = core::List<std::string>();
  s.plugins.enabled = {};
  FillNilSlices(s);
  EXPECT_FALSE(s.browser.file_types.absent());
  EXPECT_FALSE(s.organize.categories[0].mime_types.absent());
  EXPECT_FALSE(s.organize.categories[0].extensions.absent());
  EXPECT_TRUE(s.plugins.granted.empty());
  auto tree = ToTree(s);
  ASSERT_TRUE(tree);
  EXPECT_EQ(DumpJsonTree(*tree->Find("browser")->Find("fileTypes")), "[]");
  // Present and empty does not mean written: fileTypes appears as [], while an empty mimeTypes is
  // left out, as is the empty granted map.
  EXPECT_EQ(tree->Find("organize")->Find("categories")->array[0].Find("mimeTypes"), nullptr);
  EXPECT_EQ(tree->Find("plugins")->Find("granted"), nullptr);
}

}  // namespace
}  // namespace dovrik::config

namespace dovrik::config {
namespace {

TEST(DecodeRecordTree, ReadsTheSettingsBackExactly) {
  core::Settings s = core::DefaultSettings("/d");
  s.ui["t"] = core::RawJson{R"({"n":18446744073709551617,"w":1.50})"};
  // The absent list is written as null and must be absent again after reading, not present and
  // empty.
  s.browser.file_types = {};
  s.organize.rules = {core::Rule{.id = "r"}};
  s.organize.rules[0].actions.start = false;
  s.updates.last_check = core::Time{} + std::chrono::seconds(1'700'000'000);
  auto tree = ToTree(s);
  ASSERT_TRUE(tree);
  auto back = DecodeRecordTree<core::Settings>(*tree);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->ui.at("t").text, R"({"n":18446744073709551617,"w":1.50})");
  EXPECT_TRUE(back->browser.file_types.absent());
  EXPECT_EQ(back->organize.rules[0].actions.start, false);
  EXPECT_EQ(back->updates.last_check, s.updates.last_check);
  // Encoding the result again compares every encoded member, beyond the few checked by name above.
  EXPECT_EQ(DumpJsonTree(*ToTree(*back)), DumpJsonTree(*tree));
}

TEST(DecodeRecordTree, ReportsTheFirstMismatchInDocumentOrder) {
  struct Row {
    const char* doc;
    const char* path;
    const char* field;
    const char* expected;
    const char* found;
  };
  // In path the list positions and map keys are dropped, while field keeps them:
  // organize.categories.name against organize.categories[1].name. 9223372036854775808 is one above
  // the largest signed 64-bit integer. When the kind is right but the value does not fit, found
  // carries the literal. In the row with two mismatches api.port comes first, since the tree holds
  // names sorted and not as typed.
  const Row rows[] = {
      {R"({"downloads":{"maxActive":"4"}})", "downloads.maxActive", "downloads.maxActive", "number",
       "string"},
      {R"({"downloads":{"maxActive":1.5}})", "downloads.maxActive", "downloads.maxActive", "number",
       "number 1.5"},
      {R"({"downloads":{"maxActive":9223372036854775808}})", "downloads.maxActive",
       "downloads.maxActive", "number", "number 9223372036854775808"},
      {R"({"organize":{"categories":[{"id":"a"},{"name":5}]}})", "organize.categories.name",
       "organize.categories[1].name", "string", "number"},
      {R"({"general":{"theme":true},"api":{"port":"x"}})", "api.port", "api.port", "number",
       "string"},
      {R"({"plugins":{"granted":{"p":"x"}}})", "plugins.granted", "plugins.granted[\"p\"]", "array",
       "string"},
      {R"({"downloads":5})", "downloads", "downloads", "object", "number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    auto out = DecodeRecordTree<core::Settings>(Tree(row.doc));
    ASSERT_FALSE(out.has_value());
    auto m = core::As<TreeTypeMismatch>(out.error());
    ASSERT_TRUE(m) << out.error().Message();
    EXPECT_EQ(m->path, row.path);
    EXPECT_EQ(m->field, row.field);
    EXPECT_EQ(m->expected, row.expected);
    EXPECT_EQ(m->found, row.found);
  }
  // A string is the right kind for a time, so text that is no time gives an error of another type
  // than TreeTypeMismatch.
  auto bad_time =
      DecodeRecordTree<core::Settings>(Tree(R"({"updates":{"lastCheck":"yesterday"}})"));
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_FALSE(core::As<TreeTypeMismatch>(bad_time.error()));
  // Decoding skips undefined members, which are for UnknownField to find, and a null leaves the
  // member at its initial value, here "light".
  auto lenient =
      DecodeRecordTree<core::Settings>(Tree(R"({"unknown":1,"general":{"theme":null}})"));
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
  EXPECT_EQ(lenient->general.theme, "light");
}

}  // namespace
}  // namespace dovrik::config
