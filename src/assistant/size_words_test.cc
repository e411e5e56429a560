/*
 * Checks the size reader with tables of rows, from the unit table and ParseSize up to the three
 * extractors on whole sentences. Extractor rows get a fresh matcher, because reading a phrase
 * consumes it. The ExtractSize rows also compare the text left behind, so a phrase that is
 * understood but not removed fails as well. The last test runs all three extractors over one
 * matcher and expects them to find nothing.
 */
#include "assistant/size_words.h"

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kTiB = kGiB * 1024;

TEST(SizeUnits, PowersOf1024) {
  const auto& units = SizeUnits();
  // Six byte words plus eleven spellings for each of four prefixes: 6 + 4 × 11 = 50. Equal keys
  // merge in the map, so the count also shows that no two spellings collide. Adding a unit word
  // means changing this number.
  EXPECT_EQ(units.size(), 50u);
  EXPECT_EQ(units.at("kb"), kKiB);
  EXPECT_EQ(units.at("mb"), kMiB);
  EXPECT_EQ(units.at("gigaoctets"), kGiB);
  EXPECT_EQ(units.at("tb"), kTiB);
  EXPECT_EQ(units.at("octet"), 1);
  for (const auto& [word, bytes] : units) {
    SCOPED_TRACE(word);
    // Rules out decimal multipliers: a "kb" of 1000 would fail here.
    EXPECT_TRUE(bytes == 1 || bytes == kKiB || bytes == kMiB || bytes == kGiB || bytes == kTiB);
  }
}

// The limit is inclusive: 4194304 tb is 2^22 × 2^40 = 2^62 and is accepted, one more terabyte is
// refused. "1,5" and "1.5" must both give 1.5 × 2^30 = 1610612736.
TEST(ParseSize, NumbersAndUnits) {
  struct Row {
    const char* name;
    std::string_view number, unit;
    // nullopt means unreadable, which differs from a readable size of 0.
    std::optional<int64_t> want;
  };
  const Row rows[] = {
      {"french decimal comma", "1,5", "go", 1610612736},
      {"decimal point", "1.5", "gb", 1610612736},
      {"no unit is mebibytes", "2", "", 2097152},
      {"un", "un", "ko", 1024},
      {"une", "une", "mo", kMiB},
      {"one", "one", "tb", kTiB},
      {"kb is binary", "10", "kb", 10240},
      {"rounded half away from zero", "0.5", "o", 1},
      {"rounded down", "1.4", "b", 1},
      {"unknown unit", "3", "parsec", std::nullopt},
      {"limit itself", "4194304", "tb", int64_t{1} << 62},
      {"above the limit", "4194305", "tb", std::nullopt},
      {"huge number", "99999999999999999999999", "b", std::nullopt},
      {"negative", "-1", "mo", std::nullopt},
      {"not a number", "deux", "mo", std::nullopt},
      {"not a number at all", "nan", "mo", std::nullopt},
      {"infinity", "inf", "b", std::nullopt},
      {"empty number", "", "mo", std::nullopt},
      {"trailing text", "12x", "mo", std::nullopt},
      {"only the first comma", "1,5,2", "mo", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseSize(row.number, row.unit), row.want);
  }
}

TEST(ExtractSize, BoundsAndRanges) {
  struct Row {
    std::string_view sentence;
    SizeBounds want;
    // Each consumed token is left as \x1f, with the spaces kept. "larger than 1 GB" leaves four
    // marks; in "over 2 gb and less than 1 gb" the "and" survives because it belongs to neither
    // phrase.
    std::string_view left;  // the joined text afterwards
  };
  const Row rows[] = {
      {"between 1 and 2 go", {kGiB, 2 * kGiB}, "\x1f \x1f \x1f \x1f \x1f"},
      {"between 2 GB and 1 GB", {kGiB, 2 * kGiB}, "\x1f \x1f \x1f \x1f \x1f \x1f"},
      {"fichiers entre 100 et 200 Mo",
       {100 * kMiB, 200 * kMiB},
       "fichiers \x1f \x1f \x1f \x1f \x1f"},
      {"de 1 go à 500 mo", {500 * kMiB, kGiB}, "\x1f \x1f \x1f \x1f \x1f \x1f"},
      {"1-2 go", {kGiB, 2 * kGiB}, "\x1f \x1f"},
      {"10 kb - 2 mb", {10 * kKiB, 2 * kMiB}, "\x1f \x1f \x1f \x1f \x1f"},
      {"> 500", {500 * kMiB, 0}, "\x1f \x1f"},
      {"≥2 go", {2 * kGiB, 0}, "\x1f \x1f"},
      {"<= 3 kb", {0, 3 * kKiB}, "\x1f \x1f \x1f"},
      {"1 go+", {kGiB, 0}, "\x1f \x1f"},
      {"1 go +", {kGiB, 0}, "\x1f \x1f \x1f"},
      {"700 mo ou moins", {0, 700 * kMiB}, "\x1f \x1f \x1f \x1f"},
      {"larger than 1 GB", {kGiB, 0}, "\x1f \x1f \x1f \x1f"},
      {"plus d'un go", {kGiB, 0}, "\x1f \x1f \x1f \x1f"},
      {"supérieures ou égales à 3 Go", {3 * kGiB, 0}, "\x1f \x1f \x1f \x1f \x1f \x1f"},
      {"videos under 10 mb", {0, 10 * kMiB}, "videos \x1f \x1f \x1f"},
      {"over 2 gb and less than 1 gb", {kGiB, 2 * kGiB}, "\x1f \x1f \x1f and \x1f \x1f \x1f \x1f"},
      {"at least 1 gb and at most 5 go",
       {kGiB, 5 * kGiB},
       "\x1f \x1f \x1f \x1f and \x1f \x1f \x1f \x1f"},
      {"100 mo or more", {100 * kMiB, 0}, "\x1f \x1f \x1f \x1f"},
      // The range's first size is unreadable: the phrase is taken, the later forms decide.
      {"between 9999999 tb and 1 gb under 5 mb",
       {0, 5 * kMiB},
       "\x1f \x1f \x1f \x1f \x1f \x1f \x1f \x1f \x1f"},
      {"over 9999999 tb", {0, 0}, "\x1f \x1f \x1f"},
      {"photos from 2024", {0, 0}, "photos from 2024"},
      {"", {0, 0}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    Matcher m(row.sentence);
    EXPECT_EQ(ExtractSize(m), row.want);
    // Must come after the extraction, since it looks at what that call removed.
    EXPECT_EQ(m.joined(), row.left);
  }
}

// The adjective may stand on either side of the noun in French, and capitals and accents do not
// matter. The noun alone sets no bound.
TEST(ExtractSizeWords, BigAndSmall) {
  struct Row {
    std::string_view sentence;
    SizeBounds want;
  };
  const Row rows[] = {
      {"big files", {kGiB, 0}},
      {"les fichiers volumineux", {kGiB, 0}},
      {"Gros téléchargements", {kGiB, 0}},
      {"petits fichiers", {0, 10 * kMiB}},
      {"tiny downloads", {0, 10 * kMiB}},
      {"files", {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    Matcher m(row.sentence);
    EXPECT_EQ(ExtractSizeWords(m), row.want);
  }
}

// Sizes with and without a lead-in word give the same bounds. For "~1 o", 0.9 and 1.1 both round
// to 1, so the range is a single byte. A size of 0 counts as none found.
TEST(ExtractApproxSize, AboutAndBareSizes) {
  struct Row {
    std::string_view sentence;
    std::optional<SizeBounds> want;
  };
  const int64_t s700 = 700 * kMiB;
  const Row rows[] = {
      {"700 mo", SizeBounds{660602880, 807403520}},
      {"about 700 MB", SizeBounds{660602880, 807403520}},
      {"d'environ 700 Mo", SizeBounds{660602880, 807403520}},
      {"~1 o", SizeBounds{1, 1}},
      {"environ 0 mo", std::nullopt},
      {"roughly large", std::nullopt},
  };
  // Checks the literal used in the rows: 700 MiB is 734003200 bytes, and 0.9 of that is 660602880.
  // Adding 0.5 and truncating rounds a positive value as the code under test does. ASSERT stops
  // the test before the rows if the literal is wrong.
  ASSERT_EQ(660602880, static_cast<int64_t>(0.9 * static_cast<double>(s700) + 0.5));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    Matcher m(row.sentence);
    EXPECT_EQ(ExtractApproxSize(m), row.want);
  }
}

}  // namespace
}  // namespace dovrik::assistant

namespace dovrik::assistant {
namespace {

// The punctuation rows contain the marks the patterns use, such as ">", "~" and "+", but no
// number, so a mark alone must not produce a bound. Malformed UTF-8 must be read as nothing too.
TEST(SizeExpressions, BadInputReadsAsNothing) {
  struct Row {
    const char* name;
    // Owns its text, unlike the views in the tables above: some rows are built from temporary
    // strings that are gone once the table exists.
    std::string sentence;
  };
  const Row rows[] = {
      {"empty", ""},
      {"only spaces", "   \t\n "},
      {"500 characters of punctuation", std::string(500, '.') + std::string(500, '!')},
      {"mixed punctuation", std::string(100, '(') + ",;:!?()[]{}.<>=-~+\"'"},
      {"invalid UTF-8", "\xff\xfe \xc3 \xe2\x82 \xf4\x90\x80\x80 \xed\xa0\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Shared by the three calls on purpose: nothing should be consumed, so each extractor sees the
    // whole sentence.
    Matcher m(row.sentence);
    EXPECT_EQ(ExtractSize(m), SizeBounds{});
    EXPECT_EQ(ExtractSizeWords(m), SizeBounds{});
    EXPECT_EQ(ExtractApproxSize(m), std::nullopt);
  }
}

}  // namespace
}  // namespace dovrik::assistant
