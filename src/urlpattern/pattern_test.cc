/*
 * Drives Expand and Error::Message through tables of named rows, and SCOPED_TRACE puts the row's
 * name into each failure. Accepted patterns are compared as whole ordered URL lists; refused ones
 * by code, group and max together, the record that callers translate. Separate tests stand on both
 * sides of the count and byte limits, fix the wording and cutting of messages, and send a record
 * through a core error chain. The tests share no state, so their order does not matter.
 */
#include "urlpattern/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrik::urlpattern {
namespace {

using Urls = std::vector<std::string>;

// Both bounds are included and their order sets the direction: from 10 to 1 gives 10, 9 and so on
// down to 1. Numbers come out unpadded, so a zero-padded series needs a list of its own.
Urls Numbered(std::string_view before, int from, int to, std::string_view after = "") {
  Urls out;
  // Condition and increment both look at the order of the bounds, so one loop serves both
  // directions. Equal bounds take the upward branch and give one URL.
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) {
    out.push_back(fmt::format("{}{}{}", before, i, after));
  }
  return out;
}

// Whole vectors are compared, so a row fixes the order and spelling of the URLs as well as their
// number.
TEST(Expand, Expansions) {
  struct Row {
    const char* name;
    std::string pattern;
    Urls want;
  };
  // {:03} writes 1 as 001 and leaves 100 as it is, the width that the bound 001 asks for in
  // f[001-100].
  Urls padded;
  for (int i = 1; i <= 100; ++i) padded.push_back(fmt::format("https://e.com/f{:03}.zip", i));
  const Row rows[] = {
      {"zero-padded bounds", "https://e.com/f[001-100].zip", padded},
      {"plain bounds", "https://e.com/f[1-100].zip", Numbered("https://e.com/f", 1, 100, ".zip")},
      {"width from the high bound",
       "http://h/[1-010]",
       {"http://h/001", "http://h/002", "http://h/003", "http://h/004", "http://h/005",
        "http://h/006", "http://h/007", "http://h/008", "http://h/009", "http://h/010"}},
      {"single digits are not padded",
       "http://h/[0-3]",
       {"http://h/0", "http://h/1", "http://h/2", "http://h/3"}},
      {"step reaching high",
       "http://h/[1-10:3]",
       {"http://h/1", "http://h/4", "http://h/7", "http://h/10"}},
      {"step stopping before high",
       "http://h/[1-10:4]",
       {"http://h/1", "http://h/5", "http://h/9"}},
      {"step beyond the distance", "http://h/[1-3:5]", {"http://h/1"}},
      {"counting down", "http://h/[10-1]", Numbered("http://h/", 10, 1)},
      {"equal bounds", "http://h/[5-5]", {"http://h/5"}},
      {"letters",
       "http://h/[a-e]",
       {"http://h/a", "http://h/b", "http://h/c", "http://h/d", "http://h/e"}},
      {"upper-case letters down with a step",
       "http://h/[Z-V:2]",
       {"http://h/Z", "http://h/X", "http://h/V"}},
      {"list then range, rightmost fastest",
       "https://e.com/{en,fr}/[1-3]",
       {"https://e.com/en/1", "https://e.com/en/2", "https://e.com/en/3", "https://e.com/fr/1",
        "https://e.com/fr/2", "https://e.com/fr/3"}},
      {"empty list item", "http://h/a{,-b}.txt", {"http://h/a.txt", "http://h/a-b.txt"}},
      {"escapes inside a list", "http://h/{a\\,b,c\\}}", {"http://h/a,b", "http://h/c}"}},
      {"escaped group characters in a list", "http://h/{\\[a\\],\\{b}",
       {"http://h/[a]", "http://h/{b"}},
      {"groups in the query",
       "http://h/p?page=[1-2]&l={x,y}",
       {"http://h/p?page=1&l=x", "http://h/p?page=1&l=y", "http://h/p?page=2&l=x",
        "http://h/p?page=2&l=y"}},
      {"bracket pair without a dash stays", "http://h/[abc]/{abc}", {"http://h/[abc]/{abc}"}},
      {"unclosed brace and bracket stay", "http://h/{a,b/[1-2", {"http://h/{a,b/[1-2"}},
      {"a group inside a comma-less brace pair expands",
       "http://h/{x[1-2]}",
       {"http://h/{x1}", "http://h/{x2}"}},
      {"escaped brackets are plain", "http://h/\\[1-2\\]", {"http://h/[1-2]"}},
      {"other backslashes are ordinary", "http://h/a\\b\\\\c", {"http://h/a\\b\\c"}},
      {"no group, trimmed", "  https://e.com/file.iso \n", {"https://e.com/file.iso"}},
      {"IPv6 host", "http://[::1]:8080/f[1-2]", {"http://[::1]:8080/f1", "http://[::1]:8080/f2"}},
      {"fragment is copied unchanged",
       "https://e.com/f[1-2]#s[1-3]\\[",
       {"https://e.com/f1#s[1-3]\\[", "https://e.com/f2#s[1-3]\\["}},
      {"user information is no host",
       "ftp://u[1-2]@h/f{a,b}",
       {"ftp://u[1-2]@h/fa", "ftp://u[1-2]@h/fb"}},
      {"authority only", "https://e.com", {"https://e.com"}},
      {"scheme letters digits and signs",
       "svn+ssh.x-1://h/[1-2]",
       {"svn+ssh.x-1://h/1", "svn+ssh.x-1://h/2"}},
      {"bytes beyond ASCII",
       "https://e.com/\xc3\xa9t\xc3\xa9{1,2}",
       {"https://e.com/\xc3\xa9t\xc3\xa9"
        "1",
        "https://e.com/\xc3\xa9t\xc3\xa9"
        "2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Expand(row.pattern);
    // The dereference below needs a value, so a refused row ends the test here with its message. A
    // wrong list is only recorded, and the remaining rows still run.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, row.want);
  }
}

// Some rows fix which check wins when several apply. "nourl\x01" has no scheme either, yet must
// report the control character; [1-101][1-101][a-E] already passes 10000 URLs with its first two
// groups, yet must report the malformed third.
TEST(Expand, Refusals) {
  struct Row {
    const char* name;
    std::string pattern;
    Code code;
    std::string group;
    int64_t max;
  };
  // One digit more than kMaxDigits. Nineteen ones still fit a signed 64-bit integer, so these rows
  // test the digit rule and not an overflow.
  const std::string nineteen(19, '1');
  // 500 - 14 - 5 = 481 letters. With the 14-byte prefix and a five-digit number each URL has 500
  // bytes, so 10000 of them take 5000000 bytes, above the 4194304 allowed, while their count is
  // still within its limit.
  const std::string long_name(500 - std::string("https://e.com/").size() - 5, 'a');
  // The limits are written as plain numbers rather than through the header's constants, so
  // changing one of those stable values fails here. A refusal that no limit caused expects max 0,
  // and one that concerns the whole pattern expects an empty group.
  const Row rows[] = {
      {"empty", "", Code::kEmpty, "", 0},
      {"only white space", " \t\r\n ", Code::kEmpty, "", 0},
      {"longer than 4096 bytes", "https://e.com/" + std::string(4097 - 14, 'a'), Code::kTooLong, "",
       4096},
      {"tab inside", "https://e.com/a\tb", Code::kControlChar, "", 0},
      {"delete byte", "https://e.com/a\x7f", Code::kControlChar, "", 0},
      {"control byte before the scheme test", "nourl\x01", Code::kControlChar, "", 0},
      {"no scheme", "example.com/f[1-2]", Code::kNotURL, "", 0},
      {"scheme starting with a digit", "1http://h/", Code::kNotURL, "", 0},
      {"no authority", "https:///f[1-2]", Code::kNotURL, "", 0},
      {"no slashes", "magnet:?xt=urn:btih:abc", Code::kNotURL, "", 0},
      {"space in the scheme", "ht tp://h/", Code::kNotURL, "", 0},
      {"space", "https://e.com/a b", Code::kSpace, "", 0},
      {"range in the host", "https://cdn[1-3].e.com/f", Code::kGroupInHost, "[1-3]", 0},
      {"list in the host", "https://{a,b}.e.com/f", Code::kGroupInHost, "{a,b}", 0},
      {"range in the port", "http://[::1]:80[1-2]/", Code::kGroupInHost, "[1-2]", 0},
      {"range after user information", "http://u@h[1-2]/", Code::kGroupInHost, "[1-2]", 0},
      {"letters of different case", "http://h/[a-E]", Code::kBadRange, "[a-E]", 0},
      {"number and letter", "http://h/[1-e]", Code::kBadRange, "[1-e]", 0},
      {"missing low bound", "http://h/[-5]", Code::kBadRange, "[-5]", 0},
      {"two letters", "http://h/[aa-b]", Code::kBadRange, "[aa-b]", 0},
      {"dash only in the step", "http://h/[1:2-3]", Code::kBadRange, "[1:2-3]", 0},
      {"step of zero", "http://h/[1-10:0]", Code::kBadStep, "[1-10:0]", 0},
      {"step of zeros", "http://h/[1-10:000]", Code::kBadStep, "[1-10:000]", 0},
      {"empty step", "http://h/[1-10:]", Code::kBadStep, "[1-10:]", 0},
      {"step not a number", "http://h/[a-z:x]", Code::kBadStep, "[a-z:x]", 0},
      {"19-digit low bound", "http://h/[" + nineteen + "-1]", Code::kNumberTooLong,
       "[" + nineteen + "-1]", 18},
      {"19-digit high bound", "http://h/[1-" + nineteen + "]", Code::kNumberTooLong,
       "[1-" + nineteen + "]", 18},
      {"19-digit step", "http://h/[1-2:" + nineteen + "]", Code::kNumberTooLong,
       "[1-2:" + nineteen + "]", 18},
      {"range in a list", "http://h/{a,[1-2]}", Code::kNestedGroup, "{a,[1-2]}", 0},
      {"list in a list", "http://h/{a,{b}", Code::kNestedGroup, "{a,{b}", 0},
      {"101 times 101", "http://h/[1-101]/[1-101]", Code::kTooMany, "", 10000},
      {"one range of 10001", "http://h/[1-10001]", Code::kTooMany, "", 10000},
      {"a range far beyond the limit", "http://h/[0-999999999999999999]", Code::kTooMany, "",
       10000},
      {"malformed group before the count", "http://h/[1-101][1-101][a-E]", Code::kBadRange, "[a-E]",
       0},
      {"10000 URLs of 500 bytes", "https://e.com/" + long_name + "[00001-10000]", Code::kTooLarge,
       "", 4 * 1024 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Expand(row.pattern);
    // error() may only be read when there is no value, so a pattern accepted by mistake has to end
    // the test here.
    ASSERT_FALSE(got.has_value()) << got->size() << " URLs";
    EXPECT_EQ(got.error().code, row.code) << core::ToString(got.error().code);
    EXPECT_EQ(got.error().group, row.group);
    EXPECT_EQ(got.error().max, row.max);
  }
}

// Each limit is met exactly and must pass; the total size is then exceeded by the smallest change
// to the pattern. The refusals for one byte or one URL too many stand in the table above.
TEST(Expand, LimitsAreInclusive) {
  auto full = Expand("http://h/[1-100]/[1-100]");
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->size(), 10000u);
  EXPECT_EQ(full->front(), "http://h/1/1");
  // The second group has run through its 100 values at indexes 0 to 99, so index 100 is the first
  // URL in which the left group has moved on to 2.
  EXPECT_EQ((*full)[100], "http://h/2/1");
  EXPECT_EQ(full->back(), "http://h/100/100");

  // The prefix has 14 bytes, so 4082 letters bring the pattern to exactly 4096.
  std::string at_limit = "https://e.com/" + std::string(4096 - 14, 'a');
  EXPECT_TRUE(Expand(at_limit).has_value());
  EXPECT_TRUE(Expand("  " + at_limit + "  ").has_value());  // the limit counts after trimming

  // 8192 URLs of 512 bytes fill 4 MiB to the byte; one byte more each is too much.
  std::string name(512 - 14 - 4, 'a');
  // The bound 0001 keeps every number four digits wide. Without the zeros the first 999 URLs would
  // be shorter and the sum would fall below the limit instead of meeting it.
  auto exact = Expand("https://e.com/" + name + "[0001-8192]");
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->size(), 8192u);
  EXPECT_EQ(exact->back(), "https://e.com/" + name + "8192");
  // 8192 URLs of 513 bytes take 4202496 bytes, 8192 over the limit, though their number has not
  // changed.
  auto over = Expand("https://e.com/" + name + "b[0001-8192]");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, Code::kTooLarge);
}

// The records are built by hand, so the wording is tested apart from the parsing that normally
// fills them.
TEST(Expand, ErrorMessages) {
  struct Row {
    const char* name;
    Error err;
    std::string want;
  };
  const std::string nineteen(19, '9');
  // Messages about a single group start with that group and a colon; the others stand alone. The
  // total size is shown as 4 MiB, while the other limits appear as plain numbers. The value 99
  // matches no enumerator, and Message must still give a general text for it.
  const Row rows[] = {
      {"empty", {Code::kEmpty, "", 0}, "the pattern is empty"},
      {"space",
       {Code::kSpace, "", 0},
       "the pattern contains a space; write %20 for a space that belongs to the address"},
      {"not a URL",
       {Code::kNotURL, "", 0},
       "the pattern must be a full URL, for example https://example.com/file[1-10].zip"},
      {"bad step",
       {Code::kBadStep, "[1-10:0]", 0},
       "[1-10:0]: the step after \":\" must be a whole number from 1 ([1-100:5])"},
      {"too long", {Code::kTooLong, "", 4096}, "the pattern is longer than 4096 bytes"},
      {"too many", {Code::kTooMany, "", 10000}, "the pattern expands to more than 10000 URLs"},
      {"bad range",
       {Code::kBadRange, "[a-E]", 0},
       "[a-E]: a range goes from a number to a number ([1-100]) or from a letter to a letter of "
       "the same case ([a-z]); write \\[ and \\] for literal brackets"},
      {"too large",
       {Code::kTooLarge, "", 4194304},
       "the URLs of the pattern take more than 4 MiB in total"},
      {"control characters",
       {Code::kControlChar, "", 0},
       "the pattern contains control characters"},
      {"nested group",
       {Code::kNestedGroup, "{a,[1-2]}", 0},
       "{a,[1-2]}: a list cannot contain another group; write \\[ or \\{ for a literal character"},
      {"group in host",
       {Code::kGroupInHost, "[1-3]", 0},
       "[1-3]: a group cannot stand in the host name; groups are read in the path and the query"},
      {"number too long",
       {Code::kNumberTooLong, "[1-" + nineteen + "]", 18},
       "[1-" + nineteen + "]: the numbers of a range have at most 18 digits"},
      {"unknown code", {static_cast<Code>(99), "", 0}, "invalid pattern"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.err.Message(), row.want);
  }

  // From Expand itself, with the limit in the message.
  auto refused = Expand("http://h/[1-" + nineteen + "]");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "[1-" + nineteen + "]: the numbers of a range have at most 18 digits");
}

TEST(Expand, LongGroupsAreCutInMessages) {
  // A 100-byte group: cut to 80 bytes and marked.
  std::string group = "{" + std::string(97, 'x') + ",[}";
  // A bare [ inside the list is enough for the nested-group refusal, even though no ] closes it.
  auto got = Expand("http://h/" + group);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, Code::kNestedGroup);
  EXPECT_EQ(got.error().group, group);  // the record keeps it whole
  // The cut keeps the brace and 79 of the letters. The colon follows the ellipsis, so the
  // explanation reads as it does after a short group.
  EXPECT_EQ(got.error().Message(),
            group.substr(0, 80) +
                "…: a list cannot contain another group; write \\[ or \\{ for "
                "a literal character");

  // A two-byte character across the 80th byte is left out whole.
  std::string wide = "[" + std::string(78, 'a') + "\xc3\xa9-b]";
  // The bracket and 78 letters fill 79 bytes, so the 80th is only the first half of the two-byte
  // character. Cutting there would leave invalid UTF-8, hence the expected text ends one byte
  // earlier.
  Error err(Code::kBadRange, wide, 0);
  EXPECT_TRUE(err.Message().starts_with("[" + std::string(78, 'a') + "…: a range goes"));

  // Exactly 80 bytes: shown whole.
  std::string eighty = "[" + std::string(76, 'a') + "-b]";
  ASSERT_EQ(eighty.size(), 80u);
  // 1 + 76 + 3 = 80 bytes, so the colon must follow the closing bracket directly, with no ellipsis
  // between them.
  EXPECT_TRUE(Error(Code::kBadRange, eighty, 0).Message().starts_with(eighty + ": a range"));
}

TEST(Expand, CodesTravelAsWords) {
  // kNames holds bare words, so position alone ties them to the enumerators: number_too_long is at
  // index 8, group_in_host at 5, too_large at 11. A Code inserted in only one of the two lists
  // would shift the words after it.
  EXPECT_EQ(core::ToString(Code::kNumberTooLong), "number_too_long");
  EXPECT_EQ(core::ToString(Code::kGroupInHost), "group_in_host");
  EXPECT_EQ(core::ParseEnum<Code>("too_large"), Code::kTooLarge);
  // Carried in a core error chain, the record is found again.
  core::Error chain =
      core::Wrap(core::Error(std::make_shared<Error>(Code::kSpace, "", 0)), "expand");
  // The record sits beneath the layer that Wrap added, so As has to look through that layer to
  // reach it.
  auto found = core::As<Error>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, Code::kSpace);
}

}  // namespace
}  // namespace dovrik::urlpattern
