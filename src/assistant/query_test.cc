/*
 * Checks ParseQuery against a table of sentences kept in a JSON file, then calls the word tables
 * and helpers behind it directly. GoldenTable runs the rows with a fixed clock and a category list
 * that the row names, and compares both the filter and the explanation, or the error message for a
 * refused sentence. The QueryWords tests cover domains, URL hosts, sentence length and category
 * labels without a full parse.
 */
#include "assistant/query.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/internal/query_words.h"
#include "core/json.h"
#include "core/settings.h"
#include "support/tree_paths.h"

namespace dovrik::assistant {
namespace {

core::Json LoadCases(const char* name) {
  std::ifstream in(testsupport::SourcePath(std::string("src/assistant/testdata/") + name));
  EXPECT_TRUE(in.good()) << name;
  // With exceptions turned off, unreadable JSON comes back as a discarded value instead of
  // throwing; the is_array check of the caller then fails the test.
  return core::Json::parse(in, nullptr, false);
}

// Members compared without regard to their order.
nlohmann::json Unordered(const core::Json& j) { return nlohmann::json::parse(j.dump()); }

// Wednesday 18 March 2026, 15:00 in Paris.
ZonedTime FixedNow() {
  // With now fixed, phrases such as last week give the same instants on each run; the named zone
  // keeps the machine's own time zone out of it.
  auto zone = platform::Zone::Named("Europe/Paris");
  EXPECT_TRUE(zone.has_value());
  core::CivilTime c;
  c.year = 2026;
  c.month = 3;
  c.day = 18;
  c.hour = 15;
  auto t = zone->FromCivil(c);
  return {t.value_or(core::Time()), *zone};
}

// The category lists the golden rows name: the built-in ones; the built-in ones and the user's
// own (one with an accent, one with regular-expression characters); the built-in ones without
// video.
std::vector<core::Category> CategorySet(const std::string& name) {
  std::vector<core::Category> list = core::DefaultCategories();
  if (name == "user") {
    list.push_back({.id = "games", .name = "Jeux vidéo", .extensions = {"nes", "gba"}});
    list.push_back({.id = "old", .name = "C++ (old)", .extensions = {"cpp"}});
    list.push_back({.id = "rd", .name = "R&D.v2", .extensions = {"rd"}});
  } else if (name == "novideo") {
    // With video gone from the list, a sentence about videos names an id that the user does not
    // have, and ParseQuery has to fall back to extensions.
    std::erase_if(list, [](const core::Category& c) { return c.id == "video"; });
  }
  return list;
}

TEST(ParseQuery, GoldenTable) {
  const core::Json cases = LoadCases("query_cases.json");
  ASSERT_TRUE(cases.is_array());
  const ZonedTime now = FixedNow();
  for (const core::Json& row : cases) {
    const std::string name = row.at("name").get<std::string>();
    SCOPED_TRACE(name);
    std::string sentence = row.at("sentence").get<std::string>();
    // Builds long sentences from a short row: ab with repeat 3 gives ababab.
    if (row.contains("repeat")) {
      std::string unit = sentence;
      sentence.clear();
      for (int i = 0; i < row.at("repeat").get<int>(); ++i) sentence += unit;
    }
    const auto categories = CategorySet(row.value("categories", "builtin"));
    auto got = ParseQuery(sentence, row.at("lang").get<std::string>(), now, categories);
    if (row.contains("error")) {
      ASSERT_FALSE(got.has_value());
      auto invalid = core::As<core::ValidationError>(got.error());
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->Message(), row.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Unordered(core::ToJson(got->filter)), Unordered(row.at("filter")))
        << core::ToJson(got->filter).dump();
    EXPECT_EQ(got->explanation, row.at("explanation").get<std::string>());
  }
}

TEST(QueryWords, TablesHaveTheirSizes) {
  // Adding or removing a stop word or an alias means updating these counts.
  EXPECT_EQ(StopWordCount(), 167u);
  EXPECT_EQ(SiteAliases().size(), 32u);
  for (const auto& [key, domain] : SiteAliases()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, core::AsciiLower(key));
    EXPECT_TRUE(DomainLike(domain, false));
  }
  for (const core::Category& c : core::DefaultCategories()) {
    for (const std::string& e : c.extensions) EXPECT_TRUE(KnownExtensions().contains(e)) << e;
  }
  for (const char* e : {"srt", "vtt", "ass", "m3u8", "mpd", "torrent", "metalink", "meta4", "html",
                        "htm", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"}) {
    EXPECT_TRUE(KnownExtensions().contains(e)) << e;
  }
  EXPECT_FALSE(KnownExtensions().contains("gz.tar"));
}

TEST(QueryWords, DomainLike) {
  // The flag loose is the second argument of DomainLike. It lets through files.zip and
  // mysite.local, which the strict form refuses, but not setup.exe, movie.mp4, an IPv4 address or
  // a name of one label.
  struct Row {
    const char* text;
    bool loose;
    bool want;
  } rows[] = {
      {"example.com", false, true},    {"a.b.co.uk", false, true},
      {"user.github.io", false, true},  // a suffix of two labels
      {"setup.exe", false, false},     {"setup.exe", true, false},
      {"movie.mp4", true, false},  // unlisted ending that is a known extension
      {"files.zip", false, false},     {"files.zip", true, true},  // a listed domain and extension
      {"mysite.local", false, false},  {"mysite.local", true, true},
      {"10.0.0.1", true, false},       {"*.example.org", false, true},
      {".example.org.", false, true},  {"example", true, false},
      {".com", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + (row.loose ? " loose" : ""));
    EXPECT_EQ(DomainLike(row.text, row.loose), row.want);
  }
}

TEST(QueryWords, UrlHost) {
  // The host comes back in lower case without its port, and an IPv6 host without its brackets. A
  // scheme such as ftp, or a URL with no host, gives an empty string.
  EXPECT_EQ(UrlHost("HTTPS://Example.COM:8443/a?b"), "example.com");
  EXPECT_EQ(UrlHost("http://[::1]:80/"), "::1");
  EXPECT_EQ(UrlHost("ftp://example.com/"), "");
  EXPECT_EQ(UrlHost("not a url"), "");
  EXPECT_EQ(UrlHost("https://"), "");
}

TEST(QueryWords, CheckSentenceCountsCodePoints) {
  const Text empty{"say something", "dites quelque chose"};
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "é";  // 1000 bytes, 500 characters
  auto ok = CheckSentence("text", "  " + accents + "\n", "en", empty);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, accents);
  // The limit counts characters after trimming: 500 accented letters pass although they take 1000
  // bytes, and one more letter makes 501 and fails.
  auto long_one = CheckSentence("text", accents + "e", "fr", empty);
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(core::As<core::ValidationError>(long_one.error())->Message(),
            "text: le texte est trop long (500 caractères au maximum)");
  auto blank = CheckSentence("text", " \t ", "fr", empty);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(core::As<core::ValidationError>(blank.error())->Message(), "text: dites quelque chose");
}

TEST(QueryWords, CategoryLabelPrefersTheUsersName) {
  std::vector<core::Category> list = core::DefaultCategories();
  // Relies on video being the first default category. A renamed category keeps the user's name
  // even in French, while an untouched one is translated and an unknown id is shown as it stands.
  list[0].name = "Films";  // the user renamed video
  EXPECT_EQ(CategoryLabel("video", list, "fr"), "Films");
  EXPECT_EQ(CategoryLabel("music", list, "fr"), "Musique");
  EXPECT_EQ(CategoryLabel("music", list, "en"), "Music");
  EXPECT_EQ(CategoryLabel("unknown", list, "en"), "unknown");
}

}  // namespace
}  // namespace dovrik::assistant
