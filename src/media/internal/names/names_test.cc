/*
 * Table-driven checks of the name and language functions, run without files or network. Titles go
 * through Clean or FileName and are compared with the exact text and the byte limit. Language tags
 * are checked first through fixed rows and then by trying each two-letter code against a list kept
 * here, so the table in the code and this list have to change together. A last table covers
 * comparing two tags.
 */
#include "media/internal/names/names.h"

#include <gtest/gtest.h>

namespace dovrik::media::names {
namespace {

TEST(Names, TitlesBecomeFileNames) {
  // 300 bytes exceed the default limit of 200, so each row using this title has to be cut.
  std::string long_title(300, 'x');
  struct Row {
    const char* name;
    std::string title;
    std::string ext;  // "-" : Clean instead of FileName
    // Rows that leave this out get 0, which selects the 200-byte default: with "mp4" that leaves
    // 200 - 4 = 196 bytes for the stem. With a maximum of 10 and "webm", the stem keeps its 8
    // bytes and only ".w" still fits.
    int max;
    std::string want;
  } rows[] = {
      {.name = "slash and colon", .title = "AC/DC: Live", .ext = "-", .want = "AC-DC - Live"},
      {.name = "backslash and bar", .title = "a\\b|c", .ext = "-", .want = "a-b-c"},
      {.name = "quotes and removed characters",
       .title = "Say \"hi\"? <now>*",
       .ext = "-",
       .want = "Say 'hi' now"},
      {.name = "unicode spaces collapse",
       .title = "\u00a0 one\u2003\u2003two\t\nthree \u3000",
       .ext = "-",
       .want = "one two three"},
      {.name = "fillers trimmed at both ends",
       .title = "_-. Title .-_",
       .ext = "-",
       .want = "Title"},
      {.name = "only fillers", .title = " .-_ . ", .ext = "-", .want = "media"},
      {.name = "only removed characters", .title = "???***", .ext = "-", .want = "media"},
      {.name = "only what the sanitizer drops",
       .title = "\x01\x02\x7f",
       .ext = "-",
       .want = "media"},
      {.name = "the title's own download", .title = "Download", .ext = "-", .want = "Download"},
      {.name = "extension in capitals with a dot",
       .title = "Clip",
       .ext = " .MP4 ",
       .want = "Clip.mp4"},
      {.name = "no extension", .title = "A: B", .ext = "", .want = "A - B"},
      {.name = "long title keeps the extension",
       .title = long_title,
       .ext = "mp4",
       .want = std::string(196, 'x') + ".mp4"},
      {.name = "maximum below the extension keeps eight stem bytes",
       .title = long_title,
       .ext = "webm",
       .max = 10,
       .want = "xxxxxxxx.w"},
      {.name = "maximum of the stem itself",
       .title = long_title,
       .ext = "-",
       .max = 12,
       .want = std::string(12, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got =
        row.ext == "-" ? Clean(row.title, row.max) : FileName(row.title, row.ext, row.max);
    EXPECT_EQ(got, row.want);
    // The limit counts bytes, not characters, and has to hold for the extension as well as the
    // stem.
    EXPECT_LE(got.size(), static_cast<size_t>(row.max > 0 ? row.max : 200));
  }
}

TEST(Names, LanguageTags) {
  struct Row {
    std::string tag;
    std::string primary;
    std::string lang3;
  } rows[] = {
      {.tag = "zh-Hant-TW", .primary = "zh", .lang3 = "zho"},
      {.tag = " en_GB ", .primary = "en", .lang3 = "eng"},
      {.tag = "pt-BR", .primary = "pt", .lang3 = "por"},
      {.tag = "NL", .primary = "nl", .lang3 = "nld"},
      {.tag = "he", .primary = "he", .lang3 = "heb"},
      {.tag = "fil", .primary = "fil", .lang3 = "fil"},
      {.tag = "english", .primary = "english", .lang3 = "und"},
      {.tag = "qa", .primary = "qa", .lang3 = "und"},
      {.tag = "e", .primary = "", .lang3 = "und"},
      {.tag = "en1", .primary = "", .lang3 = "und"},
      {.tag = "abcdefghi", .primary = "", .lang3 = "und"},
      {.tag = "", .primary = "", .lang3 = "und"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    EXPECT_EQ(PrimaryLang(row.tag), row.primary);
    // A valid primary subtag need not have a code: "english" passes with its 7 letters but is
    // neither a two-letter nor a three-letter language, so it gives "und".
    EXPECT_EQ(Lang3(row.tag), row.lang3);
  }

  // Exactly the 82 listed codes have a three-letter form.
  const std::string listed =
      "af am ar az be bg bn bs ca cs cy da de el en eo es et eu fa fi fr ga gl gu ha he hi hr hu "
      "hy id is it ja ka kk km kn ko la lo lt lv mk ml mn mr ms my nb ne nl nn no pa pl ps pt ro "
      "ru si sk sl so sq sr sv sw ta te th tl tr uk ur uz vi xh yo zh zu";
  int known = 0;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      // Braces make a string of these two characters; parentheses would read the first one as a
      // repeat count.
      std::string code{a, b};
      // Entries are two letters and a space, so a match cannot straddle two of them. The last
      // entry, "zu", has no space after it and needs the ends_with test.
      bool in_list = listed.find(code + " ") != std::string::npos || listed.ends_with(code);
      SCOPED_TRACE(code);
      EXPECT_EQ(Lang3(code) != "und", in_list);
      known += in_list;
    }
  }
  // Counting the hits also guards the list itself: a code dropped from both the list and the table
  // would pass the loop but not this.
  EXPECT_EQ(known, 82);
}

TEST(Names, LanguageMatching) {
  struct Row {
    std::string a, b;
    bool want;
  } rows[] = {
      {"en-US", "en_GB", true}, {"fr", "fra", true},  {"deu", "de", true},  {"qa", "qa", true},
      {"qa", "qaa", false},     {"und", "und", true}, {"und", "en", false}, {"", "en", false},
      {"en", "", false},        {"de", "nl", false},  {"nb", "no", false},
  };
  // "qa" equals itself by its subtag although it has no known code, while "qa" and "qaa" differ
  // because "und" does not count as a match.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    EXPECT_EQ(LangMatches(row.a, row.b), row.want);
  }
}

}  // namespace
}  // namespace dovrik::media::names
