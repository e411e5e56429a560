/*
 * Checks the text helpers mostly through tables of input and expected output, with SCOPED_TRACE
 * naming the row that failed. Many inputs are spelled as raw bytes, so that invalid, truncated and
 * over-long UTF-8 can be written down exactly. The cutting tests count max in bytes and expect the
 * mark on top of it.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

using namespace std::chrono;

TEST(Quote, EscapesLikeGoQuoting) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(Quote(row.in), row.out);
  }
}

// 1500 µs is 1'500'000 ns, so the millisecond branch splits it into 1 and 500'000 and prints
// "1.5ms".
TEST(FormatDuration, ShortestExactForm) {
  struct Row {
    Duration d;
    std::string_view text;
  } rows[] = {
      {Duration(0), "0s"},
      {nanoseconds(5), "5ns"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(250), "250ms"},
      {seconds(90), "1m30s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3723) + milliseconds(500), "1h2m3.5s"},
      {-seconds(2), "-2s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatDuration(row.d), row.text);
  }
}

TEST(Base64, RoundTripsEveryLengthAndRefusesBadInput) {
  std::string data;
  // Lengths 0 to 39 cover all three remainders modulo 3, and i * 37 brings in bytes above 0x7F
  // from i = 4 on.
  for (int i = 0; i < 40; ++i) {
    auto decoded = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, data);
    data += static_cast<char>(i * 37);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // In order: a length that is not a multiple of 4, a letter after padding, padding before the
  // last group, a character outside the alphabet, non-zero spare bits, and padding in the first
  // place.
  for (std::string_view bad : {"YWI", "YW=I", "YWJ=YWJj", "YW*=", "YWJ=", "=AAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(Text, AsciiHelpers) {
  EXPECT_EQ(AsciiLower("Content-TYPE É"), "content-type É");
  EXPECT_TRUE(EqualFoldAscii("ETag", "etag"));
  EXPECT_FALSE(EqualFoldAscii("ETag", "etags"));
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_TRUE(ValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));      // over-long
}

TEST(Text, UnicodeSpaceAndRunes) {
  // The literals are split before "b" because b is a hex digit and would otherwise be read as part
  // of the \x80 escape. The U+3000 between the letters stays, as only the ends are trimmed.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 a\xe3\x80\x80" "b \xe2\x80\xaf"), "a\xe3\x80\x80" "b");
  // The invalid byte at each end stops the trimming before it reaches the space.
  EXPECT_EQ(TrimUnicodeSpace("\xff \xff"), "\xff \xff");
  EXPECT_EQ(TrimUnicodeSpace(" \t "), "");
  std::string out;
  // One code point for each encoded length, from 1 to 4 bytes.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) AppendRune(out, r);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(CutUtf8, NeverSplitsACharacter) {
  // "aé€😀": a (1 byte), é (2), € (3), 😀 (4): 10 bytes.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Row {
    size_t max;
    std::string_view mark;
    std::string want;
  } rows[] = {
      {10, kCutMark, text},
      {20, kCutMark, text},
      {0, kCutMark, "\xE2\x80\xA6"},
      {1, "", "a"},
      {2, "", "a"},
      {3, "", "a\xC3\xA9"},
      {5, "...", "a\xC3\xA9..."},
      {6, kCutMark, "a\xC3\xA9\xE2\x82\xAC\xE2\x80\xA6"},
      {9, "", "a\xC3\xA9\xE2\x82\xAC"},
  };
  // A max of 9 falls inside the emoji, which occupies bytes 6 to 9, so the cut moves back to 6.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max);
    EXPECT_EQ(CutUtf8(text, row.max, row.mark), row.want);
  }
  // Stray continuation bytes are characters of their own: nothing valid is dropped for them.
  EXPECT_EQ(CutUtf8("\x80\x80\x80", 2, "|"), "\x80\x80|");
}

TEST(CutUtf8, InvalidBytesAndTheMark) {
  struct Row {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  };
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  const Row rows[] = {
      {"short enough", "abc", 3, "abc"},
      {"ascii cut", "abcd", 3, "abc…"},
      {"inside a 2-byte letter", "a\xc3\xa9", 2, "a…"},
      {"after a 2-byte letter", "a\xc3\xa9z", 3, "a\xc3\xa9…"},
      {"each byte of a 4-byte one", "ab" + emoji + "z", 5, "ab…"},
      {"one byte in", "ab" + emoji + "z", 3, "ab…"},
      {"the whole 4-byte one", "ab" + emoji + "z", 6, "ab" + emoji + "…"},
      {"nothing fits", emoji, 2, "…"},
      {"stray continuation bytes are characters", "a\x80\x80\x80\x80", 3, "a\x80\x80…"},
      {"a truncated sequence is a byte",
       "a\xe2\x82"
       "bc",
       2, "a\xe2…"},
  };
  // In the last row E2 82 is followed by "b" and so starts no valid sequence; the cut stays at 2
  // and keeps the lone E2.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CutUtf8(row.text, row.max, "…"), row.want);
  }
  EXPECT_EQ(CutUtf8("abcd", 2), "ab");
}

TEST(CleanCut, ControlsBecomeSpacesInvalidBytesAreMarkedThenTheTextIsCut) {
  struct Row {
    const char* name;
    std::string text;
    size_t max;
    std::string mark;
    std::string want;
  } rows[] = {
      {"controls and DEL", "a\tb\nc\x7f", 64, "...", "a b c "},
      {"C1 and bidi kept", "a\u0085\u202Eb", 64, "", "a\u0085\u202Eb"},
      {"invalid bytes", "a\xff\xc3", 64, "", "a\uFFFD\uFFFD"},
      {"cut after cleaning, on a character",
       "\x01\xff"
       "b",
       4, "~", "\x20\uFFFD~"},
      {"fits: no mark", "abc", 3, "...", "abc"},
      {"cut with mark", "abcd", 3, "...", "abc..."},
  };
  // In the row cut after cleaning, the three input bytes become five: a space, the three bytes of
  // U+FFFD and "b". A max of 4 then drops only the "b".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CleanCut(row.text, row.max, row.mark), row.want);
  }
}

TEST(KeepRunes, FiltersCharactersAndMarksInvalidBytes) {
  // Captures nothing, so it converts to the plain function pointer KeepRunes takes.
  auto visible = [](char32_t r) { return !IsControlRune(r) && !IsBidiControl(r); };
  EXPECT_EQ(KeepRunes("a\x01\u0085\u202Eb\xff"
                      "c\u2069",
                      visible),
            "ab\uFFFDc");
  EXPECT_TRUE(IsBidiControl(0x061C));
  // U+2028 is a line separator: IsInvisibleRune accepts it, but it does not reorder text.
  EXPECT_FALSE(IsBidiControl(0x2028));
  EXPECT_TRUE(IsControlRune(0x7F));
  EXPECT_FALSE(IsControlRune(0xA0));
}

}  // namespace
}  // namespace dovrik::core
