/*
 * Holds the string quoter to tables of exact output for the plain, HTML-safe and canonical forms,
 * then has ParseJson read back what all four forms write for each pair of bytes. The tables fix
 * the bytes written; the exhaustive loop shows that they are JSON and keep valid text.
 * HTMLSafeJson has a table of its own, as it rewrites finished JSON text instead of quoting a
 * string.
 */
#include "core/json_string.h"

#include <gtest/gtest.h>

#include "core/chars.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::core {
namespace {

TEST(AppendJsonString, PlainAndHTMLSafe) {
  struct Row {
    const char* name;
    std::string in, plain, html;
  } rows[] = {
      {"escapes", "a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")", R"("a\"b\\c\n\r\t")"},
      {"controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"markup", "<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"separators", "x\u2028y\u2029", "\"x\u2028y\u2029\"", R"("x\u2028y\u2029")"},
      {"utf-8 kept", "h\u00e9\U0001F600", "\"h\u00e9\U0001F600\"", "\"h\u00e9\U0001F600\""},
      {"invalid bytes", "a\xff\xc3", "\"a\uFFFD\uFFFD\"", R"("a\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x80", "\"\uFFFD\uFFFD\"", R"("\ufffd\ufffd")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string plain, html;
    AppendJsonString(plain, row.in);
    AppendJsonString(html, row.in, JsonEscape::kHTMLSafe);
    EXPECT_EQ(plain, row.plain);
    EXPECT_EQ(html, row.html);
  }
}

TEST(AppendJsonString, CanonicalIsByteByByte) {
  struct Row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"short escapes", "\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {"other controls lower-case", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"kept as they are", "/\x7f<&>\u2028\u00e9", "\"/\x7f<&>\u2028\u00e9\""},
      {"invalid bytes kept", "a\xff\xc3", "\"a\xff\xc3\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    AppendJsonString(out, row.in, JsonEscape::kCanonical);
    EXPECT_EQ(out, row.want);
  }
}

// Every form but the canonical one is valid JSON whatever the bytes, and gives valid UTF-8 back as
// it was; the canonical one only for valid UTF-8.
TEST(AppendJsonString, EveryTwoBytesReadBack) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const bool valid = ValidUtf8(in);
      for (JsonEscape e : {JsonEscape::kPlain, JsonEscape::kHTMLSafe, JsonEscape::kCanonical,
                           JsonEscape::kDumped}) {
        // The canonical form copies invalid bytes through, so its output for them is no JSON to
        // read back.
        if (e == JsonEscape::kCanonical && !valid) continue;
        std::string out;
        AppendJsonString(out, in, e);
        auto back = ParseJson(out);
        ASSERT_TRUE(back && back->is_string()) << HexLower(in) << " " << static_cast<int>(e);
        // Replaced bytes cannot come back, so for invalid input it is enough that the text parses
        // as a string.
        if (valid) {
          ASSERT_EQ(back->get<std::string>(), in) << HexLower(in);
        }
      }
    }
  }
}

TEST(HTMLSafeJson, RewritesOnlyWhatAPageWouldReadAsMarkup) {
  struct Row {
    const char* name;
    std::string in, out;
  } rows[] = {
      {"markup", R"({"a":"<b>&</b>"})", R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"separators", "[\"x\u2028y\u2029\"]", R"(["x\u2028y\u2029"])"},
      {"escapes and other text kept", R"({"k\"":"\\n \u00e9"})", R"({"k\"":"\\n \u00e9"})"},
      {"a lone lead byte kept", "\"\xe2\x80\"", "\"\xe2\x80\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HTMLSafeJson(row.in), row.out);
  }
}

}  // namespace
}  // namespace dovrik::core
