/*
 * Exercises the whole verification path with documents signed at run time, and the URL rules on
 * their own. The fixture holds a key pair and helpers that sign a document, extract its signature
 * or graft a signature onto different content. Tables of small edits then drive VerifyFeed:
 * grafted or missing signatures must fail with the sentinel, while properly signed but invalid
 * content must fail without it.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "updater/document.h"
#include "updater/internal/key_testing.h"
#include "updater/sign.h"

namespace dovrik::updater {
namespace {

// The tests edit this text by searching for pieces such as "windows", "9F86D0" and "1048576", so
// changing it means changing those searches too. Its capital digits also show that an upper-case
// sha256 is accepted.
const std::string kAsset =
    R"({"os":"windows","arch":"amd64","kind":"archive","url":"https://dl.example.com/d.zip",)"
    R"("sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08","size":1048576})";

// The members text lands right after the assets array, so it has to bring its own leading comma,
// as in ,"x":1. Doubled braces are literal ones to fmt.
std::string FeedWith(std::string_view members, std::string_view assets = kAsset) {
  return fmt::format(
      R"({{"version":"1.2.0","channel":"stable","publishedAt":"2026-03-01T10:00:00+01:00",)"
      R"("notes":{{"en":"Fixes."}},"assets":[{}]{}}})",
      assets, members);
}

class VerifyFeedTest : public ::testing::Test {
 protected:
  // Signing applies none of the feed's content rules, which lets the tests obtain valid signatures
  // over invalid feeds. A failure is recorded without stopping the test, which goes on with an
  // empty document.
  std::string Sign(std::string_view doc) {
    auto signed_doc = SignFeed(doc, key_.private_pem);
    EXPECT_TRUE(signed_doc) << signed_doc.error().Message();
    return signed_doc.value_or("");
  }
  std::string SignatureOf(std::string_view signed_doc) {
    return SignedPayload(signed_doc).value().signature;
  }
  // doc with the signature member that another document was signed with.
  static std::string WithSignature(std::string_view doc, std::string_view signature) {
    // Dropping the first character removes the opening brace, so {"a":1} becomes
    // {"signature":"S","a":1}. The document must therefore start with its brace and have at least
    // one member, or the comma would be left dangling.
    return fmt::format(R"({{"signature":"{}",{})", signature, doc.substr(1));
  }

  // GoogleTest builds a new fixture for each test, so no key is shared between tests.
  TestKey key_ = MakeTestKey();
};

TEST_F(VerifyFeedTest, AcceptsTheSignedFeedInAnyFormatting) {
  // The signature comes from the compact document and is then placed in one with another member
  // order and spacing. Acceptance shows that it covers a canonical form, not the bytes as they
  // were sent.
  std::string sig = SignatureOf(Sign(FeedWith("")));
  std::string reordered =
      "{\n  \"assets\" : [ " + kAsset +
      " ],\n  \"notes\": {\"en\": \"Fixes.\"},\n"
      "  \"publishedAt\": \"2026-03-01T10:00:00+01:00\", \"channel\":\"stable\",\n"
      "  \"version\": \"1.2.0\",\n  \"signature\": \"" +
      sig + "\"\n}\n";
  auto feed = VerifyFeed(reordered, key_.public_key);
  ASSERT_TRUE(feed) << feed.error().Message();
  EXPECT_EQ(feed->version, "1.2.0");
  EXPECT_EQ(feed->channel, "stable");
  EXPECT_EQ(core::FormatRFC3339(feed->published_at), "2026-03-01T10:00:00+01:00");
  // The feed's own offset survives decoding: +01:00 is 3600 seconds, not a time converted to UTC.
  EXPECT_EQ(feed->published_at.offset_seconds, 3600);
  EXPECT_EQ((std::map<std::string, std::string>{{"en", "Fixes."}}), feed->notes);
  ASSERT_EQ(feed->assets.size(), 1u);
  EXPECT_EQ(feed->assets[0].url, "https://dl.example.com/d.zip");
  EXPECT_EQ(feed->assets[0].size, 1048576);
  EXPECT_EQ(feed->signature, sig);

  // A number written differently is another document.
  std::string bent = reordered;
  // 1048576.0 has the same value as 1048576, yet the signature no longer matches, because the
  // canonical form keeps a number's spelling.
  bent.replace(bent.find("1048576"), 7, "1048576.0");
  EXPECT_EQ(
      core::ErrorText(VerifyFeed(bent, key_.public_key)),
      "update feed signature is missing or invalid: the signature does not match the document");
  // The same rule in the other direction, on a member the feed does not know: unknown members are
  // ignored as content but are still covered by the signature. The search for "1.0" cannot hit the
  // version, which is 1.2.0.
  std::string one = Sign(FeedWith(R"(,"x":1.0)"));
  std::string rewritten = one;
  rewritten.replace(rewritten.find("1.0"), 3, "1");
  EXPECT_TRUE(VerifyFeed(one, key_.public_key));
  EXPECT_EQ(
      core::ErrorText(VerifyFeed(rewritten, key_.public_key)),
      "update feed signature is missing or invalid: the signature does not match the document");
  // Under another key it fails the same way.
  EXPECT_EQ(
      core::ErrorText(VerifyFeed(one, MakeTestKey().public_key)),
      "update feed signature is missing or invalid: the signature does not match the document");
}

TEST_F(VerifyFeedTest, SignatureStageFailuresWrapTheSentinel) {
  std::string good = Sign(FeedWith(""));
  // A genuine signature, but of another document. Rows that carry it show which check refuses them
  // before or at the comparison with the payload.
  std::string sig = SignatureOf(good);
  const std::string prefix = "update feed signature is missing or invalid: ";
  // The padding alone is 1 << 20 = 1048576 bytes, so the members around it push the document over
  // the limit.
  std::string large = FeedWith(R"(,"pad":")" + std::string(1 << 20, 'x') + "\"");
  struct Row {
    const char* name;
    std::string doc;
    std::string key;
    std::string want;
  };
  // The rows follow the order of the stages: key length, reading the document, presence of a
  // signature, its form, and the match itself. The two malformed rows differ in cause: 63 bytes
  // decode properly but are one short of 64, while "!!!!" does not decode at all.
  const Row rows[] = {
      {"short key", good, key_.public_key.substr(0, 31), "no valid public key configured"},
      {"not JSON", "not json", key_.public_key,
       R"(invalid JSON: invalid character "n" in literal (offset 0))"},
      {"too large", WithSignature(large, sig), key_.public_key,
       "document larger than 1048576 bytes"},
      {"ambiguous", WithSignature(FeedWith(R"(,"Version":"9.9.9")"), sig), key_.public_key,
       R"(ambiguous members "Version" and "version" (differ only by case))"},
      {"signature not a string", R"({"signature":5})", key_.public_key,
       "signature: must be a string"},
      {"unsigned", FeedWith(""), key_.public_key, "the document is not signed"},
      {"empty signature", WithSignature(FeedWith(""), ""), key_.public_key,
       "the document is not signed"},
      {"63 bytes", WithSignature(FeedWith(""), core::Base64Encode(std::string(63, 'x'))),
       key_.public_key, "malformed signature"},
      {"not base64", WithSignature(FeedWith(""), "!!!!"), key_.public_key, "malformed signature"},
      {"another document", WithSignature(FeedWith(R"(,"x":1)"), sig), key_.public_key,
       "the signature does not match the document"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = VerifyFeed(row.doc, row.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), prefix + row.want);
    // Equal text would not prove that the sentinel is wrapped, and callers test for the sentinel.
    EXPECT_TRUE(core::Is(got.error(), ErrFeedSignature));
  }
}

TEST_F(VerifyFeedTest, ContentFailuresAreInvalidFeeds) {
  // Replaces the first occurrence of from, which must be present: otherwise find returns npos and
  // replace throws std::out_of_range. Replacing "9F86D0" by "9F86", for example, leaves 62 of the
  // 64 digits.
  auto asset = [](std::string_view from, std::string_view to) {
    std::string a = kAsset;
    a.replace(a.find(from), from.size(), to);
    return a;
  };
  auto feed = [](std::string_view from, std::string_view to) {
    std::string f = FeedWith("");
    f.replace(f.find(from), from.size(), to);
    return f;
  };
  std::string many;
  // One asset more than the 256 allowed, while the document stays far below its own size limit, so
  // the count is what fails.
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + kAsset;
  struct Row {
    const char* name;
    std::string doc;
    std::string want;  // after "invalid feed: "; empty: accepted
  };
  // Limits are tried on both sides: 65536 bytes of note pass and 65537 fail, as do sizes
  // 2147483648 and 2147483649. 0001-01-01T02:00:00+02:00 is midnight UTC of the first day of year
  // 1, the zero instant, and so counts as missing. The row with an empty language and an overlong
  // note breaks two rules to pin which is reported first. Paths show the stage: "assets[0].size"
  // comes from decoding, "assets[0]: size" from the rules.
  const Row rows[] = {
      {"bad version", feed("1.2.0", "1.2"),
       R"(version: invalid version "1.2": want MAJOR.MINOR.PATCH)"},
      {"channel", feed("stable", "Stable"), R"(channel: "Stable" is not "stable" or "beta")"},
      {"no publishedAt", feed(R"("publishedAt":"2026-03-01T10:00:00+01:00",)", ""),
       "publishedAt: required (RFC 3339)"},
      {"null publishedAt", feed(R"("2026-03-01T10:00:00+01:00")", "null"),
       "publishedAt: required (RFC 3339)"},
      {"zero instant in another zone",
       feed("2026-03-01T10:00:00+01:00", "0001-01-01T02:00:00+02:00"),
       "publishedAt: required (RFC 3339)"},
      {"publishedAt not a time", feed("2026-03-01T10:00:00+01:00", "yesterday"),
       R"(publishedAt: invalid RFC 3339 time "yesterday")"},
      {"publishedAt a number", feed(R"("2026-03-01T10:00:00+01:00")", "5"),
       "publishedAt: want an RFC 3339 string, got number"},
      {"empty language", feed(R"({"en":"Fixes."})", R"({"":"x"})"),
       R"(notes: invalid language "")"},
      {"17-byte language", feed(R"({"en":"Fixes."})", R"({"abcdefghijklmnopq":"x"})"),
       R"(notes: invalid language "abcdefghijklmnopq")"},
      {"long note", feed("Fixes.", std::string(65537, 'n')), "notes.en: longer than 65536 bytes"},
      {"note of 65536 bytes", feed("Fixes.", std::string(65536, 'n')), ""},
      {"a key before its text",
       feed(R"({"en":"Fixes."})", "{\"\":\"" + std::string(65537, 'n') + "\"}"),
       R"(notes: invalid language "")"},
      {"no assets", FeedWith("", ""), "assets: at least one asset is required"},
      {"257 assets", FeedWith("", many), "assets: more than 256 assets"},
      {"os of 33", FeedWith("", asset("windows", std::string(33, 'w'))),
       "assets[0]: os: invalid value \"" + std::string(33, 'w') + "\""},
      {"os of 32", FeedWith("", asset("windows", std::string(32, 'w'))), ""},
      {"os upper-case", FeedWith("", asset("windows", "Windows")),
       R"(assets[0]: os: invalid value "Windows")"},
      {"arch empty", FeedWith("", asset("amd64", "")), R"(assets[0]: arch: invalid value "")"},
      {"kind", FeedWith("", asset("archive", "zip")),
       R"(assets[0]: kind: "zip" is not archive, installer or binary)"},
      {"plain http", FeedWith("", asset("https://dl", "http://dl")),
       "assets[0]: url: only https URLs are accepted"},
      {"empty user information", FeedWith("", asset("https://dl", "https://@dl")),
       "assets[0]: url: credentials in URLs are not accepted"},
      {"capital scheme", FeedWith("", asset("https://dl", "HTTPS://dl")), ""},
      {"sha256 short", FeedWith("", asset("9F86D0", "9F86")),
       "assets[0]: sha256: want 64 hexadecimal characters"},
      {"sha256 not hex", FeedWith("", asset("9F86D0", "9G86D0")),
       "assets[0]: sha256: want 64 hexadecimal characters"},
      {"size 0", FeedWith("", asset("1048576", "0")),
       "assets[0]: size: must be between 1 and 2147483648 bytes"},
      {"size 2147483649", FeedWith("", asset("1048576", "2147483649")),
       "assets[0]: size: must be between 1 and 2147483648 bytes"},
      {"size 2147483648", FeedWith("", asset("1048576", "2147483648")), ""},
      {"second asset", FeedWith("", kAsset + "," + asset("archive", "tar")),
       R"(assets[1]: kind: "tar" is not archive, installer or binary)"},
      {"size a decimal", FeedWith("", asset("1048576", "1.5")),
       "assets[0].size: 1.5 is not an integer"},
      {"size past 64 bits", FeedWith("", asset("1048576", "9223372036854775808")),
       "assets[0].size: 9223372036854775808 is out of range"},
      {"size a string", FeedWith("", asset("1048576", R"("1")")),
       "assets[0].size: want an integer, got string"},
      {"an asset a string", FeedWith("", R"("x")"), "assets[0]: want an object, got string"},
      {"assets an object", feed(R"("assets":[)" + kAsset + "]", R"("assets":{})"),
       "assets: want an array, got object"},
      {"version a number", feed(R"("1.2.0")", "1"), "version: want a string, got number"},
      {"members in other cases", feed(R"("version")", R"("VERSION")"), ""},
      {"unknown members ignored", FeedWith(R"(,"extra":{"deep":[1,2]})"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Signing the edited text gets it past the signature stage, so the error must come from the
    // content.
    auto got = VerifyFeed(Sign(row.doc), key_.public_key);
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid feed: " + row.want);
    // A correctly signed feed with bad content must not look like a rejected signature to callers.
    EXPECT_FALSE(core::Is(got.error(), ErrFeedSignature));
  }
}

TEST_F(VerifyFeedTest, EveryTruncationFailsWithAMessage) {
  std::string good = Sign(FeedWith(""));
  // Shows that the whole document passes, so the failures below come from the cut alone.
  ASSERT_TRUE(VerifyFeed(good, key_.public_key));
  // Runs from the empty document to the one lacking just its last byte. This relies on the signed
  // text ending with its closing brace; after a trailing newline, the last cut would still be a
  // complete document.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = VerifyFeed(good.substr(0, n), key_.public_key);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), ErrFeedSignature));
    // The message must say more than the bare sentinel, so some detail was attached.
    EXPECT_NE(got.error().Message(), ErrFeedSignature.Message());
  }
}

TEST(CheckHTTPS, TheSixMessages) {
  struct Row {
    std::string url;
    std::string want;  // empty: accepted
  };
  const Row rows[] = {
      {"https://example.com/feed.json", ""},
      {"HtTpS://example.com:8443/feed.json", ""},
      {"", "required"},
      {"https://example.com/" + std::string(4096 - 20, 'a'), ""},
      {"https://example.com/" + std::string(4096 - 19, 'a'), "longer than 4096 characters"},
      {"https://exa mple.com/", "not a valid URL"},
      {"https://example.com/%zz", "not a valid URL"},
      {"http://example.com/", "only https URLs are accepted"},
      {"example.com/feed.json", "only https URLs are accepted"},
      {"https:///feed.json", "host required"},
      {"https://:443/feed.json", "host required"},
      {"https:opaque", "host required"},
      {"https://user:pw@example.com/", "credentials in URLs are not accepted"},
      {"https://@example.com/", "credentials in URLs are not accepted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // ErrorText gives an empty string for a success, so one comparison serves accepted and refused
    // rows.
    EXPECT_EQ(core::ErrorText(CheckHTTPS(row.url)), row.want);
  }
}

}  // namespace
}  // namespace dovrik::updater
