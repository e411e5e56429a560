/*
 * Drives the name functions of names.h from literal inputs and compares whole results, so a change
 * in decoding, cleaning or fallback order shows up as a different string. The two table-driven
 * tests run one row at a time under a trace label, which identifies the failing row. The rest
 * probe single rules: the limit on continued pieces, the parameter splitter on its own, the order
 * of sources in GuessName and the cleaning step that names from headers and URLs share. Nothing is
 * shared between tests, so they can run in any order.
 */
#include "protocol/httpdl/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrik::httpdl {
namespace {

// The rows fall into groups: choice of parameter, charset handling, continued pieces, cleaning,
// encoded words, percent escapes and header syntax. A source whose cleaned name is empty must not
// end the search: filename="." cleans to "", so name="n.txt" is used.
TEST(NamesTest, FilenameFromDisposition) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;
  };
  // Expected strings are UTF-8 bytes. Byte E9 in an ISO-8859-1 value, for example, must come out
  // as the two bytes C3 A9, whether it arrived raw or as %E9.
  const std::vector<Row> rows = {
      {"quoted filename", R"(attachment; filename="report.pdf")", "report.pdf"},
      {"escaped inner quote kept", R"(attachment; filename="say \"hi\".txt")", "say \"hi\".txt"},
      {"parameters only", "filename=a.txt", "a.txt"},
      {"type only", "attachment", ""},
      {"empty", "", ""},
      {"extended wins", R"(attachment; filename="plain.txt"; filename*=UTF-8''ext.txt)", "ext.txt"},
      {"extended first in the value", R"(attachment; filename*=UTF-8''ext.txt; filename=plain.txt)",
       "ext.txt"},
      {"empty extended falls back", R"(attachment; filename*=UTF-8''; filename="plain.txt")",
       "plain.txt"},
      {"extended dots fall back", R"(attachment; filename*=UTF-8''..; filename=plain.txt)",
       "plain.txt"},
      {"extended UTF-8", "attachment; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
      {"extended Latin-1", "attachment; filename*=ISO-8859-1'en'caf%E9.txt", "caf\xC3\xA9.txt"},
      {"extended without charset", "attachment; filename*=a%20b.txt", "a b.txt"},
      {"extended quoted", R"(attachment; filename*="UTF-8''q.txt")", "q.txt"},
      {"extended invalid UTF-8 read as Latin-1", "attachment; filename*=UTF-8''%FCber.txt",
       "\xC3\xBC"
       "ber.txt"},
      {"continuation quoted", R"(attachment; filename*0="big"; filename*1="file.zip")",
       "bigfile.zip"},
      {"continuation extended", "attachment; filename*0*=UTF-8''a%20b; filename*1=.txt", "a b.txt"},
      {"continuation later extended piece",
       "attachment; filename*0*=ISO-8859-1''%E9; filename*1*=%C3%A9", "\xC3\xA9\xC3\xA9"},
      {"continuation gap ends the name", R"(attachment; filename*0="a"; filename*2="c")", "a"},
      {"continuation without piece 0", R"(attachment; filename*1="b"; name="n.bin")", "n.bin"},
      {"continuation leading zero is no index", R"(attachment; filename*0="a"; filename*01="b")",
       "a"},
      {"path removed", R"(attachment; filename="../../etc/passwd")", "passwd"},
      {"backslash path removed", R"(attachment; filename=..\x.exe)", "x.exe"},
      {"quoted backslash is an escape", R"(attachment; filename="..\\x.exe")", "x.exe"},
      {"dot refused, next source used", R"(attachment; filename="."; name="n.txt")", "n.txt"},
      {"dot dot refused", R"(attachment; filename="..")", ""},
      {"dot dot with control refused", "attachment; filename=\"..\x01\"", ""},
      {"tab inside removed", "attachment; filename=\"a\tb.txt\"", "ab.txt"},
      {"surrounding quotes and spaces", R"(attachment; filename=" 'x.txt' ")", "x.txt"},
      {"raw Latin-1 bytes", "attachment; filename=\"caf\xE9.txt\"", "caf\xC3\xA9.txt"},
      {"raw UTF-8 kept", "attachment; filename=\"caf\xC3\xA9.txt\"", "caf\xC3\xA9.txt"},
      {"encoded word B", R"(attachment; filename="=?UTF-8?B?w6l0w6kudHh0?=")",
       "\xC3\xA9t\xC3\xA9.txt"},
      {"encoded word Q", R"(attachment; filename="=?ISO-8859-1?Q?caf=E9_au_lait.txt?=")",
       "caf\xC3\xA9 au lait.txt"},
      {"adjacent encoded words joined", R"(attachment; filename="=?UTF-8?Q?a?= =?UTF-8?Q?b.txt?=")",
       "ab.txt"},
      {"other charset read through the fallback",
       R"(attachment; filename="=?windows-1252?Q?caf=E9.txt?=")", "caf\xC3\xA9.txt"},
      {"malformed encoded word stays", R"(attachment; filename="=?UTF-8?B?***?=.txt")",
       "=?UTF-8?B?***?=.txt"},
      {"percent in plain filename decoded", R"(attachment; filename="a%20b.txt")", "a b.txt"},
      {"lone percent stays", R"(attachment; filename="100%.txt")", "100%.txt"},
      {"percent giving invalid UTF-8 stays", R"(attachment; filename="%FF.txt")", "%FF.txt"},
      {"plus stays plus", R"(attachment; filename="a+b.txt")", "a+b.txt"},
      {"name parameter", R"(inline; name="n.txt")", "n.txt"},
      {"first occurrence wins", R"(attachment; filename="one.txt"; filename="two.txt")", "one.txt"},
      {"names case-insensitive", R"(attachment; FILENAME="up.txt")", "up.txt"},
      {"unquoted value trimmed", "attachment; filename=  sp.txt  ; size=3", "sp.txt"},
      {"text after closing quote ignored", R"(attachment; filename="a.txt"junk; x=1)", "a.txt"},
      {"unterminated quote runs to the end", R"(attachment; filename="open.txt)", "open.txt"},
      {"parameter without value ignored", "attachment; novalue; filename=f.txt", "f.txt"},
  };
  for (const auto& row : rows) {
    // The trace stays active until the end of the iteration, so a failed comparison reports the
    // row's label as well as the two strings.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FilenameFromDisposition(row.value), row.want);
  }
}

// Pieces 0 to 69 are offered without a gap, so the limit alone can end the name: pieces 0 to 63
// each add one x, and 64 to 69 are dropped without making the name fail.
TEST(NamesTest, ContinuationStopsAtSixtyFourPieces) {
  std::string value = "attachment";
  for (int i = 0; i < 70; ++i) value += "; filename*" + std::to_string(i) + "=x";
  EXPECT_EQ(FilenameFromDisposition(value), std::string(64, 'x'));
}

TEST(NamesTest, DispositionParams) {
  // One value packs in the syntax cases: spaces around "=", escaped quote and backslash, a piece
  // without "=" (c), an empty name (=d), a repeated name (a=2) and an unterminated quote. The
  // final backslash has nothing to escape and is kept as a character.
  auto p = DispositionParams(R"(attachment; A = 1 ;b="q\"x\\";c;=d; a=2;  e="tail\)");
  // Checked before the lookups, because operator[] on a map inserts an empty entry for a missing
  // key and would change the size.
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p["a"], "1");
  EXPECT_EQ(p["b"], "q\"x\\");
  EXPECT_EQ(p["e"], "tail\\");
  EXPECT_TRUE(DispositionParams("attachment").empty());
  // No disposition type here: the first piece contains "=", so it counts as a parameter instead of
  // being skipped.
  EXPECT_EQ(DispositionParams("x=1; y=2").size(), 2u);
}

TEST(NamesTest, FilenameFromURL) {
  struct Row {
    const char* name;
    std::string url;
    std::string want;
  };
  // Decoding comes before the cut at separators, so a%2Fb.txt becomes a/b.txt and then b.txt. In
  // the same way %2E%2E turns into ".." and is refused. "+" is not a space in a path.
  const std::vector<Row> rows = {
      {"plain", "https://h/dir/file.iso", "file.iso"},
      {"directory", "https://h/dir/", ""},
      {"empty path", "https://h", ""},
      {"root", "https://h/", ""},
      {"encoded slash cuts", "https://h/a%2Fb.txt", "b.txt"},
      {"encoded backslash cuts", "https://h/a%5Cb.txt", "b.txt"},
      {"query and fragment ignored", "https://h/file.iso?x=1&y=/z#frag", "file.iso"},
      {"escapes decoded", "https://h/my%20file.zip", "my file.zip"},
      {"plus stays", "https://h/a+b.zip", "a+b.zip"},
      {"Latin-1 byte", "https://h/caf%E9.txt", "caf\xC3\xA9.txt"},
      {"dot dot segment", "https://h/a/%2E%2E", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = core::ParseURL(row.url);
    // Guards the dereference below; a URL that does not parse ends the whole test, not just this
    // row.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(FilenameFromURL(&*url), row.want);
  }
  // A null URL is a valid argument meaning that there is no such source; GuessName is called with
  // null URLs below.
  EXPECT_EQ(FilenameFromURL(nullptr), "");
}

TEST(NamesTest, ExtensionForTypeAndGuess) {
  // The media type is matched without regard to case, and the parameter after ";" is cut off
  // first.
  EXPECT_EQ(ExtensionForType("Text/HTML; charset=UTF-8"), ".html");
  EXPECT_EQ(ExtensionForType(" application/zip "), ".zip");
  // This type says nothing about the content, so it gives no extension, just like an empty value.
  EXPECT_EQ(ExtensionForType("application/octet-stream"), "");
  EXPECT_EQ(ExtensionForType(""), "");

  auto final_url = core::ParseURL("https://cdn/final.bin").value();
  auto source_url = core::ParseURL("https://h/src.bin").value();
  auto dir_url = core::ParseURL("https://h/dir/").value();
  // Both URLs could supply a name as well, so this shows that the disposition comes first.
  auto g = GuessName(R"(attachment; filename="d.txt")", &final_url, &source_url, "");
  EXPECT_EQ(g.name, "d.txt");
  EXPECT_TRUE(g.from_disposition);
  // A bare type carries no name, so the choice moves on to the final URL and the flag must be
  // false.
  g = GuessName("attachment", &final_url, &source_url, "");
  EXPECT_EQ(g.name, "final.bin");
  EXPECT_FALSE(g.from_disposition);
  // The final URL ends with "/", which gives "", so the source URL is asked next.
  EXPECT_EQ(GuessName("", &dir_url, &source_url, "").name, "src.bin");
  EXPECT_EQ(GuessName("", &dir_url, nullptr, "application/octet-stream").name, "download");
  EXPECT_EQ(GuessName("", nullptr, nullptr, "image/png").name, "download.png");
}

TEST(NamesTest, CleanName) {
  // Both separators and the quotes occur together: the cut falls after the backslash, the last
  // separator, and the closing quote and spaces are trimmed.
  EXPECT_EQ(CleanName("  \"a/b\\c.txt\"  "), "c.txt");
  // C2 A0 is the no-break space in UTF-8; it counts as surrounding white space although it is not
  // ASCII.
  EXPECT_EQ(CleanName("\xC2\xA0x.txt\xC2\xA0"), "x.txt");
  // DEL is removed while ":" and "?" stay. The literal is split because b is a hex digit and would
  // otherwise be read as part of the \x escape.
  EXPECT_EQ(CleanName("a\x7F"
                      "b:?.txt"),
            "ab:?.txt");
  EXPECT_EQ(CleanName("dir/ "), "");
  // Control characters must go before the dot check: with \x1F removed, what remains is "." and is
  // refused.
  EXPECT_EQ(CleanName(".\x1F"), "");
  EXPECT_EQ(CleanName("Mixed Case.TXT"), "Mixed Case.TXT");
}

}  // namespace
}  // namespace dovrik::httpdl
