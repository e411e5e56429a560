/*
 * Runs the rule grammar and its helpers from sentence to result, and compares whole rules,
 * explanations and error messages with expected ones. The broad coverage comes from a JSON table
 * whose rows pass through RuleFromText, with SettingsNamed supplying the settings, TesterHome the
 * home folder and ErrorText the comparable form of a failure. Folder, queue and word handling are
 * also called directly with rows in the code, where null lists, NUL bytes and failing home lookups
 * are easier to express. A last test feeds malformed sentences to both the search and the rule
 * grammar.
 */
#include "assistant/rule.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/matcher.h"
#include "assistant/query.h"
#include "core/id.h"
#include "core/json.h"
#include "support/tree_paths.h"

namespace dovrik::assistant {
namespace {

// Base of relative folders in the expected results: "Documents/Papers" must come out as
// "/dl/Documents/Papers".
constexpr const char* kDownloads = "/dl";
constexpr const char* kHome = "/home/tester";

// Has the signature of HomeFolder, so it is passed as it is; the fixed answer keeps "~" rows
// independent of the account that runs the tests.
core::Result<std::string> TesterHome() { return std::string(kHome); }

// The settings the golden rows name: the defaults over /dl; without a download folder; without
// the built-in video category.
core::Settings SettingsNamed(const std::string& name) {
  // A name other than "nodir" and "novideo", a misspelt one included, gives the plain defaults
  // over kDownloads without complaint.
  core::Settings s = core::DefaultSettings(name == "nodir" ? "" : kDownloads);
  if (name == "novideo") {
    std::erase_if(s.organize.categories, [](const core::Category& c) { return c.id == "video"; });
  }
  return s;
}

// The message of a validation error starts with its field, as in "text: the folder ...", so
// comparing it checks the field too. Another kind of error gets a prefix that makes the comparison
// fail and still shows what came back.
std::string ErrorText(const core::Error& err) {
  auto invalid = core::As<core::ValidationError>(err);
  return invalid ? invalid->Message() : "not a validation error: " + err.Message();
}

TEST(RuleFromText, GoldenTable) {
  std::ifstream in(testsupport::SourcePath("src/assistant/testdata/rule_cases.json"));
  // Parsing with exceptions off turns a missing or malformed file into a discarded value, which
  // the is_array check below reports as a failure.
  const core::Json cases = core::Json::parse(in, nullptr, false);
  ASSERT_TRUE(cases.is_array());
  for (const core::Json& row : cases) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    std::string sentence = row.at("sentence").get<std::string>();
    // "repeat" builds a long sentence from a short unit: "ab" with 3 becomes "ababab". The row's
    // sentence must therefore carry its own separating space if one is wanted.
    if (row.contains("repeat")) {
      std::string unit = sentence;
      sentence.clear();
      for (int i = 0; i < row.at("repeat").get<int>(); ++i) sentence += unit;
    }
    // Keeps two cases apart: a row without "queues" passes null, so names are not compared with a
    // list, while "queues": [] passes an empty list in which no name can be found.
    std::optional<std::vector<core::Queue>> queues;
    if (row.contains("queues")) {
      queues.emplace();
      for (const core::Json& q : row.at("queues")) {
        queues->push_back(
            {.id = q.at("id").get<std::string>(), .name = q.at("name").get<std::string>()});
      }
    }
    const core::Settings settings = SettingsNamed(row.value("settings", "default"));
    auto got = RuleFromText(sentence, row.at("lang").get<std::string>(), settings,
                            queues ? &*queues : nullptr, TesterHome);
    if (row.contains("error")) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run, whereas a failed
      // EXPECT lets the loop go on. The streamed rule is read only when the assertion fails, that
      // is, when there is one.
      ASSERT_FALSE(got.has_value()) << core::ToJson(got->rule).dump();
      EXPECT_EQ(ErrorText(got.error()), row.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
    // The id differs from run to run, so only its form is checked: the five bytes of "rule-", then
    // a generated id. It is erased below because no golden row could predict it.
    ASSERT_TRUE(got->rule.id.starts_with("rule-")) << got->rule.id;
    EXPECT_TRUE(core::IsNewIDForm(got->rule.id.substr(5))) << got->rule.id;
    core::Json rule = core::ToJson(got->rule);
    rule.erase("id");
    // Reparsing both sides as nlohmann::json makes the order of object members irrelevant; the
    // order inside arrays still counts.
    EXPECT_EQ(nlohmann::json::parse(rule.dump()), nlohmann::json::parse(row.at("rule").dump()))
        << rule.dump();
    EXPECT_EQ(got->explanation, row.at("explanation").get<std::string>());
  }
}

TEST(RuleFromText, NameIsCutOnACharacterBoundary) {
  const core::Settings settings = SettingsNamed("default");
  // " → " and the folder follow the summary ".iso"; é is two bytes, so for some lengths byte 120
  // falls inside it.
  for (size_t pad = 100; pad < 112; ++pad) {
    // The é run starts at byte 9 + pad of the full name. With pad 100 it starts at 109, one é
    // occupies bytes 119 and 120, and only 119 bytes can be kept; with pad 101 a character ends
    // exactly at the limit and all 120 stay.
    std::string folder = std::string(pad, 'x') + "éééééééééé";
    auto got = RuleFromText("iso files into " + folder, "en", settings, nullptr, TesterHome);
    ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
    const std::string full = ".iso \u2192 " + folder;
    SCOPED_TRACE(pad);
    const std::string& name = got->rule.name;
    ASSERT_TRUE(name.ends_with("\u2026"));
    // The ellipsis takes three bytes in UTF-8 and is not counted in the 120, so a cut name can
    // reach 123 bytes.
    std::string kept = name.substr(0, name.size() - 3);
    EXPECT_TRUE(full.starts_with(kept));
    EXPECT_LE(kept.size(), 120u);
    EXPECT_GE(kept.size(), 119u);  // at most one byte of a two-byte character given up
    // The prefix check alone would accept half a character, since it compares bytes.
    EXPECT_TRUE(core::ValidUtf8(kept));
  }
  // Exactly 120 bytes stays whole: ".iso → " is 9 bytes.
  std::string folder(111, 'y');
  auto whole = RuleFromText("iso files into " + folder, "en", settings, nullptr, TesterHome);
  ASSERT_TRUE(whole.has_value());
  // Equality with the full text also proves that no ellipsis is added at the limit itself.
  EXPECT_EQ(whole->rule.name, ".iso \u2192 " + folder);
  EXPECT_EQ(whole->rule.name.size(), 120u);
}

TEST(ResolveRuleDir, FoldersAndTheirRefusals) {
  core::Settings settings = SettingsNamed("default");
  core::Settings no_dir = SettingsNamed("nodir");
  core::Settings relative_dir = SettingsNamed("default");
  relative_dir.downloads.default_dir = "dl";
  // One lookup fails and the other succeeds with a path that is not absolute; both must end in the
  // same "home folder is unknown" message.
  HomeFolder no_home = [] { return core::Result<std::string>(core::Fail(core::Error::New("x"))); };
  HomeFolder relative_home = [] { return core::Result<std::string>(std::string("home")); };
  // Shared by the rows that climb out of the base, the NUL row and the empty row: the refusal does
  // not tell these causes apart.
  const std::string leaves = "a relative folder must stay inside the download folder";
  // text is a std::string and not a C string so that the NUL row keeps the byte after its NUL. ok
  // decides whether want is compared with the folder or with the error.
  struct Row {
    const char* name;
    std::string text;
    const core::Settings* settings;
    HomeFolder home;
    const char* lang;
    std::string want;  // the folder, or the error message
    bool ok;
  } rows[] = {
      {"absolute, cleaned", "/srv//iso/./x/..", &settings, TesterHome, "en", "/srv/iso", true},
      {"home alone", "~", &settings, TesterHome, "en", kHome, true},
      {"home slash", "~/", &settings, TesterHome, "en", kHome, true},
      {"under home", "~/ISO/linux", &settings, TesterHome, "en", "/home/tester/ISO/linux", true},
      {"relative", "Documents/Papers", &settings, TesterHome, "en", "/dl/Documents/Papers", true},
      {"other user", "~bob/iso", &settings, TesterHome, "en",
       "text: the folder \"~bob/iso\" cannot be used: \"~user\" paths are not supported, use ~/ "
       "or an absolute path",
       false},
      {"other user in French", "~root", &settings, TesterHome, "fr",
       "text: le dossier « ~root » ne peut pas être utilisé : les chemins « ~utilisateur » ne sont "
       "pas pris en charge, utilisez ~/ ou un chemin absolu",
       false},
      {"out of home", "~/../x", &settings, TesterHome, "en",
       "text: the folder \"~/../x\" cannot be used: " + leaves, false},
      {"out of downloads", "../x", &settings, TesterHome, "en",
       "text: the folder \"../x\" cannot be used: " + leaves, false},
      {"two levels up", "../..", &settings, TesterHome, "en",
       "text: the folder \"../..\" cannot be used: " + leaves, false},
      {"NUL", std::string("a\0b", 3), &settings, TesterHome, "en",
       "text: the folder \"" + std::string("a\0b", 3) + "\" cannot be used: " + leaves, false},
      {"empty", "", &settings, TesterHome, "en", "text: the folder \"\" cannot be used: " + leaves,
       false},
      {"no home", "~/x", &settings, no_home, "en",
       "text: the folder \"~/x\" cannot be used: the home folder is unknown", false},
      {"relative home", "~", &settings, relative_home, "en",
       "text: the folder \"~\" cannot be used: the home folder is unknown", false},
      {"no download folder", "x", &no_dir, TesterHome, "en",
       "text: the folder \"x\" cannot be used: there is no download folder to place a relative "
       "folder in",
       false},
      {"relative download folder", "x", &relative_dir, TesterHome, "fr",
       "text: le dossier « x » ne peut pas être utilisé : il n'y a pas de dossier de "
       "téléchargement où placer un dossier relatif",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ResolveRuleDir(row.text, *row.settings, row.home, row.lang);
    if (row.ok) {
      ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(ErrorText(got.error()), row.want);
    }
  }
}

TEST(ResolveQueue, ListAbsentEmptyOrGiven) {
  const std::vector<core::Queue> none;
  // An alias resolves only if its target is listed: with this list "Défaut" gives "main", but
  // "scheduled" is not found.
  const std::vector<core::Queue> main_only = {{.id = "main", .name = "Main"}};
  const std::vector<core::Queue> several = {{.id = "main", .name = "Main"},
                                            {.id = "q1", .name = "Nuit tranquille"}};
  struct Row {
    const char* name;
    const char* queue;
    const std::vector<core::Queue>* list;
    const char* want;  // "" for queue not found
  } rows[] = {
      {"alias without list", "principale", nullptr, "main"},
      {"alias with main", "Défaut", &main_only, "main"},
      {"alias missing from list", "scheduled", &main_only, ""},
      {"alias with empty list", "principale", &none, ""},
      {"name without list", "night", nullptr, "night"},
      {"id ignoring case", "Q1", &several, "q1"},
      {"folded name", "nuit TRANQUILLE", &several, "q1"},
      {"unknown", "night", &several, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ResolveQueue(row.queue, row.list);
    // want is a C string, so its first character is tested; comparing the pointer with "" would
    // not compare text.
    if (*row.want != '\0') {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The sentinel must survive the wrapping, and the message must quote the name as it was
      // given, not its folded form.
      EXPECT_TRUE(core::Is(got.error(), core::ErrQueueNotFound));
      EXPECT_EQ(got.error().Message(), "queue not found: queue \"" + std::string(row.queue) + "\"");
    }
  }
}

TEST(RuleWords, PriorityAlternationAndNumbers) {
  EXPECT_EQ(PriorityWords().size(), 19u);
  // Longer words come first, and words of equal length are in alphabetical order. In a pattern
  // that takes the first alternative that fits, "bas" placed before "basse" would stop after three
  // letters. The words are folded, hence "elevee" without accents.
  EXPECT_EQ(AlternationOf(PriorityWords()),
            "critical|critique|maximale|minimale|normale|urgente|elevee|faible|normal|urgent|"
            "basse|haute|haut|high|bas|low|max|min|top");
  // Comma and point both serve as decimal mark, but only once: "1,5" passes and "1,5,6" does not.
  // "inf" and "nan" are refused although common number parsers accept them.
  for (const char* w : {"2024", "1,5", "1.5", "-3", "1e3", "0"}) EXPECT_TRUE(IsNumber(w)) << w;
  for (const char* w : {"", "iso", "1,5,6", "2024x", ".", "1 2", "inf", "nan"})
    EXPECT_FALSE(IsNumber(w)) << w;
}

// Odd input gives a search, and a rule or a validation error of the field "text", never a crash
// or a rule that the settings refuse.
TEST(SentenceGrammars, OddInputGivesAResultOrAValidationError) {
  using namespace std::string_literals;
  const core::Settings settings = SettingsNamed("default");
  // The s suffix keeps the bytes after an embedded NUL, which a plain literal would lose on
  // conversion. 1e400 lies beyond the range of a double, whose largest value is about 1.8e308.
  const std::string odd[] = {
      "\xff\xfe iso \xc3 into \x80"s,
      "iso\0 files into x\0"s,
      "\"\"\"\" iso \"",
      "site: http:// https://[ into ..",
      "iso into \"\" queue \"\" tagged",
      ". .. ... into ...",
      "exclude *. from *.",
      "limit to 1e400 mb/s iso",
      "iso with 0 connections",
      "iso into ~/\"a b\"",
      "\x1e\x1f iso into \x1f",
  };
  for (const std::string& sentence : odd) {
    SCOPED_TRACE(sentence);
    // The search side must accept every one of these sentences, while the rule side below may
    // refuse them. A default Time keeps the reference moment of relative dates fixed.
    auto search = ParseQuery(sentence, "fr", LocalTime(core::Time()), core::DefaultCategories());
    EXPECT_TRUE(search.has_value());
    auto got = RuleFromText(sentence, "en", settings, nullptr, TesterHome);
    if (got) {
      // Checks the proposed rule again on its own, against the same settings it was built from.
      EXPECT_TRUE(ValidateRule(settings, "en", got->rule).has_value());
      EXPECT_FALSE(got->explanation.empty());
    } else {
      auto invalid = core::As<core::ValidationError>(got.error());
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->field, "text");
    }
  }
}

}  // namespace
}  // namespace dovrik::assistant
