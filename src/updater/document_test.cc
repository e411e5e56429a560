/*
 * Pins down the exact limits, messages and bytes of the feed document functions, since a signature
 * verifies only if the canonical text is the same to the last byte. Most tests are tables that
 * parse a text with ReadDocument and compare the canonical form or the error text. Trees that the
 * parser would refuse are built by hand.
 */
#include "updater/document.h"

#include <gtest/gtest.h>

namespace dovrik::updater {
namespace {

// A JSON object of exactly n bytes: {"a":"xxx…"}.
std::string ObjectOfSize(size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; }

// Nested(2) gives [[1]] with the number at depth 2. As a member's value it sits one level deeper,
// so Nested(31) inside an object reaches the permitted 32 and Nested(32) the refused 33.
std::string Nested(int depth) {  // the innermost value at depth
  return std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(ReadDocument, LimitsAndMessagesInTheirOrder) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  };
  // Some rows break two rules to fix the order of checks: the oversized text ending in a bad byte
  // must report its size. In the syntax row the x is the sixth byte, hence offset 5.
  const Row rows[] = {
      {"exactly 1 MiB", ObjectOfSize(1 << 20), ""},
      {"one byte more", ObjectOfSize((1 << 20) + 1), "document larger than 1048576 bytes"},
      {"too large before bad UTF-8", ObjectOfSize((1 << 20) + 1) + "\xff",
       "document larger than 1048576 bytes"},
      {"not UTF-8", "{\"a\":\"\xc3\x28\"}", "document is not valid UTF-8"},
      {"a surrogate in UTF-8", "{\"a\":\"\xed\xa0\x80\"}", "document is not valid UTF-8"},
      {"depth 32", "{\"a\":" + Nested(31) + "}", ""},
      {"a number at depth 33", "{\"a\":" + Nested(32) + "}", "document nested too deeply"},
      {"an empty object at depth 33",
       "{\"a\":" + std::string(32, '[') + "{}" + std::string(32, ']') + "}",
       "document nested too deeply"},
      {"duplicate", R"({"a":1,"a":1})", R"(duplicate member "a")"},
      {"same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", ""},
      {"duplicate with a long name",
       "{\"" + std::string(65, 'n') + "\":1,\"" + std::string(65, 'n') + "\":2}",
       "duplicate member \"" + std::string(64, 'n') + "…\""},
      {"empty", "", "invalid JSON: unexpected EOF"},
      {"ends inside a value", R"({"a":[1,)", "invalid JSON: unexpected EOF"},
      {"a syntax fault", R"({"a":x})",
       R"(invalid JSON: invalid character "x" looking for beginning of value (offset 5))"},
      {"two objects", "{} {}", "invalid JSON: trailing data after the document"},
      {"an array", "[1]", "invalid JSON: the document must be an object"},
      {"a string", R"("x")", "invalid JSON: the document must be an object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An accepted document has no error, which compares as the empty text in want.
    EXPECT_EQ(core::ErrorText(ReadDocument(row.text)), row.want);
  }
}

TEST(QuoteName, CutsOnACharacterBoundary) {
  // Exactly 64 bytes is still whole; the cut and the ellipsis begin at 65.
  EXPECT_EQ(QuoteName(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(QuoteName(std::string(65, 'a')), "\"" + std::string(64, 'a') + "…\"");
  // 63 bytes and a two-byte letter: the letter would be split, so 63 bytes remain.
  EXPECT_EQ(QuoteName(std::string(63, 'a') + "\xc3\xa9z"), "\"" + std::string(63, 'a') + "…\"");
  // Control characters are escaped, so a name cannot break up the message that quotes it.
  EXPECT_EQ(QuoteName("tab\there"), R"("tab\there")");
}

TEST(Canonical, TheSignedForm) {
  struct Row {
    const char* name;
    std::string doc;
    std::string want;
  };
  // The large number is 2^64 + 1 and must keep all its digits. An escaped slash comes back bare,
  // 0x7f is not escaped because only bytes below 0x20 are, and a lone surrogate has become U+FFFD.
  // Comparing names as signed bytes would wrongly put the one starting with 0xc3 first.
  const Row rows[] = {
      {"white space and order", " { \"b\" : [ 1 , true , null ] ,\n \"a\" : { } } ",
       R"({"a":{},"b":[1,true,null]})"},
      {"numbers as written", R"({"a":1.0,"b":1e3,"c":-0,"d":18446744073709551617})",
       R"({"a":1.0,"b":1e3,"c":-0,"d":18446744073709551617})"},
      {"escapes byte by byte", R"({"s":"\b\t\n\f\r\"\\\/\u0001\u001f\u007f\u00e9\u2028"})",
       "{\"s\":\"\\b\\t\\n\\f\\r\\\"\\\\/\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xa8\"}"},
      {"a lone surrogate", R"({"s":"\ud800"})", "{\"s\":\"\xef\xbf\xbd\"}"},
      {"names by unsigned bytes", "{\"\xc3\xa9\":1,\"b\":2,\"C\":3,\"ab\":4,\"a\":5,\"\x7f\":6}",
       "{\"C\":3,\"a\":5,\"ab\":4,\"b\":2,\"\x7f\":6,\"\xc3\xa9\":1}"},
      {"nested signature stays", R"({"x":{"signature":1}})", R"({"x":{"signature":1}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = ReadDocument(row.doc);
    ASSERT_TRUE(tree) << tree.error().Message();
    auto got = Canonical(*tree);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(Canonical, RefusesNamesThatFoldAlike) {
  struct Row {
    const char* name;
    std::string doc;
    std::string want;
  };
  // The name that sorts first is reported first, whatever the order in the document: "Version"
  // precedes "version" because V is 0x56 and v is 0x76. The Kelvin sign folds to a plain k, so the
  // clash is not limited to ASCII letters.
  const Row rows[] = {
      {"version and Version", R"({"version":"1","Version":"2"})",
       R"(ambiguous members "Version" and "version" (differ only by case))"},
      {"Kelvin sign and k", "{\"k\":1,\"\xe2\x84\xaa\":2}",
       "ambiguous members \"k\" and \"\xe2\x84\xaa\" (differ only by case)"},
      {"in a nested object", R"({"a":[{"Os":1,"oS":2}]})",
       R"(ambiguous members "Os" and "oS" (differ only by case))"},
      {"long names are cut",
       "{\"" + std::string(65, 'a') + "\":1,\"" + std::string(65, 'A') + "\":2}",
       "ambiguous members \"" + std::string(64, 'A') + "…\" and \"" + std::string(64, 'a') +
           "…\" (differ only by case)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = ReadDocument(row.doc);
    // Reading must succeed, because the parser refuses only names that are equal byte for byte.
    // The clash by case is found by Canonical.
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_EQ(core::ErrorText(Canonical(*tree)), row.want);
  }
  // Distinct under simple folding: the dotted capital I and i, sharp s and "ss".
  auto tree = ReadDocument("{\"\xc4\xb0\":1,\"i\":2,\"\xc3\x9f\":3,\"ss\":4}");
  ASSERT_TRUE(tree);
  EXPECT_TRUE(Canonical(*tree));
}

TEST(Canonical, LimitsTheDepthOfBuiltTrees) {
  // Built by hand because ReadDocument would refuse such a depth itself, and Canonical's own limit
  // would never be reached.
  config::JsonValue tree = config::JsonValue::MakeObject();
  config::JsonValue* at = &tree;
  // The root is at depth 0 and each round adds one level, so the last object is at 33, one beyond
  // the limit.
  for (int depth = 1; depth <= 33; ++depth) {
    at->object.emplace("a", config::JsonValue::MakeObject());
    // Steps into the only member just added. The parent is not changed again, so the pointer stays
    // valid.
    at = &at->object.begin()->second;
  }
  EXPECT_EQ(core::ErrorText(Canonical(tree)), "document nested too deeply");
}

TEST(SignedPayload, TakesOutOnlyTheRootSignature) {
  // The signature text is returned as written, without being decoded, and the one inside "b" stays
  // part of the signed bytes.
  auto got = SignedPayload(R"({"signature":"c2ln","b":{"signature":"x"},"a":1})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->payload, R"({"a":1,"b":{"signature":"x"}})");
  EXPECT_EQ(got->signature, "c2ln");
  // A name that differs in case is ordinary content: it stays in the payload, and the signature
  // counts as absent.
  got = SignedPayload(R"({"Signature":"x","a":1})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"Signature":"x","a":1})");
  EXPECT_EQ(got->signature, "");
  // A null is refused like any other value that is not a string; it is not treated as a missing
  // signature.
  for (const char* bad :
       {R"({"signature":1})", R"({"signature":null})", R"({"signature":["x"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(core::ErrorText(SignedPayload(bad)), "signature: must be a string");
  }
}

}  // namespace
}  // namespace dovrik::updater
