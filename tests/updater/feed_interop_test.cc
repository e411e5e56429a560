// Feeds signed by an independent canonicaliser and signer (Python with its cryptography library)
// verify here, and feeds signed by dovrik-sign-feed verify there: both sides must write the same
// canonical bytes, which tests of one implementation against itself cannot show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "updater/public_key.h"
#include "updater/verify.h"

namespace dovrik::updater {
namespace {

// Escapes, characters outside ASCII, a lone surrogate escape, numbers in several spellings, a
// nested "signature" and members in no order: everything the canonical form must agree on.
constexpr std::string_view kFeed = R"({
  "x": [1.50, -0, 1E+3, 18446744073709551617, true, false, null, {}, "\/\u007f\b\f\u0001"],
  "notes": {"en": "Tab\there \u00e9 \ud800 \u2028 \"q\" \\", "de": "Fehlerbehebungen"},
  "version": "1.3.0-rc.1",
  "channel": "beta",
  "publishedAt": "2026-03-01T10:00:00.500-05:30",
  "assets": [{"url": "https://dl.example.com/dovrik.zip", "os": "linux", "arch": "universal",
              "kind": "archive", "size": 2147483648, "signature": "nested stays",
              "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}],
  "Ωmega": {"\u212a": 1}
})";

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv to its end and captures both streams. A tool that could not be run at all is a test
// failure here and also yields exit code -1, so callers that expect 0 or 1 fail as well.
Output RunTool(std::vector<std::string> argv) {
  platform::LimitedBuffer out(4 << 20), err(64 << 10);
  platform::ProcessOptions options{.argv = std::move(argv), .out = &out, .err = &err};
  auto exit = platform::RunProcess(core::Context::Background(), options);
  EXPECT_TRUE(exit) << exit.error().Message();
  return Output{.exit_code = exit ? exit->exit_code : -1, .out = out.String(), .err = err.String()};
}

class FeedInteropTest : public ::testing::Test {
 protected:
  // Makes a fresh Ed25519 key pair for each test: the private half stays in a PEM file for the two
  // signers, the public half goes into key_ for VerifyFeed. A failed ASSERT here keeps the test
  // body from running with half a fixture.
  void SetUp() override {
    auto python = testsupport::FindPython();
    ASSERT_TRUE(python) << python.error().Message();
    python_ = *python;
    key_pem_ = dir_ / "release.pem";
    Output gen =
        RunTool({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key_pem_});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    // The raw key is the last 32 bytes of the DER public key.
    Output der =
        RunTool({"/usr/bin/openssl", "pkey", "-in", key_pem_, "-pubout", "-outform", "DER"});
    ASSERT_EQ(der.exit_code, 0) << der.err;
    // Guards the subtraction below, which would wrap around for a shorter output.
    ASSERT_GE(der.out.size(), 32u);
    // An Ed25519 public key in DER is 44 bytes, a 12-byte header and then the key, so substr
    // starts at 12.
    auto key = ParsePublicKey(core::Base64Encode(der.out.substr(der.out.size() - 32)));
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
  }

  std::string Write(std::string_view name, std::string_view text) { return dir_.Write(name, text); }

  // Both commands, "sign" and "verify", are given the private key file.
  Output Python(const std::string& command, const std::string& feed_path) {
    return RunTool({python_, DOVRIK_FEED_SIGNER_PY, command, key_pem_, feed_path});
  }

  platform::ScopedTempDir dir_{"dovrik-feed"};
  std::string python_;
  std::string key_pem_;
  std::string key_;
};

TEST_F(FeedInteropTest, PythonSignsAndWeVerify) {
  Output signed_feed = Python("sign", Write("feed.json", kFeed));
  ASSERT_EQ(signed_feed.exit_code, 0) << signed_feed.err;
  auto feed = VerifyFeed(signed_feed.out, key_);
  ASSERT_TRUE(feed) << feed.error().Message() << "\n" << signed_feed.out;
  EXPECT_EQ(feed->version, "1.3.0-rc.1");
  EXPECT_EQ(feed->notes.at("en"), "Tab\there \xc3\xa9 \xef\xbf\xbd \xe2\x80\xa8 \"q\" \\");
  // The fraction .500 is printed as .5, and the offset -05:30 is kept rather than turned into UTC.
  EXPECT_EQ(core::FormatRFC3339(feed->published_at), "2026-03-01T10:00:00.5-05:30");
  ASSERT_EQ(feed->assets.size(), 1u);
  // 2^31, one more than a signed 32-bit integer holds.
  EXPECT_EQ(feed->assets[0].size, 2147483648);

  std::string changed = signed_feed.out;
  // The number keeps its value and only its spelling changes, yet the signature must fail: the
  // canonical form keeps numbers as they were written.
  changed.replace(changed.find("1.50"), 4, "1.5");
  EXPECT_EQ(
      core::ErrorText(VerifyFeed(changed, key_)),
      "update feed signature is missing or invalid: the signature does not match the document");
}

TEST_F(FeedInteropTest, WeSignAndPythonVerifies) {
  Output signed_feed = RunTool({DOVRIK_SIGN_FEED, key_pem_, Write("feed.json", kFeed)});
  ASSERT_EQ(signed_feed.exit_code, 0) << signed_feed.err;
  // Checked here first, so that a failure of the Python check alone points to the two sides
  // disagreeing.
  EXPECT_TRUE(VerifyFeed(signed_feed.out, key_));
  Output check = Python("verify", Write("signed.json", signed_feed.out));
  EXPECT_EQ(check.exit_code, 0) << check.err << "\n" << signed_feed.out;
  EXPECT_EQ(check.out, "ok\n");

  // Python does check: a changed member fails there too.
  std::string changed = signed_feed.out;
  // Replaces the whole 16-character word inside its quotes, so the document is still well-formed
  // JSON and differs only in content.
  changed.replace(changed.find("Fehlerbehebungen"), 16, "Fehler");
  EXPECT_EQ(Python("verify", Write("changed.json", changed)).exit_code, 1);
}

TEST_F(FeedInteropTest, TheSignerRefusesWhatCannotBeSigned) {
  struct Row {
    const char* name;
    std::string feed;
    std::string want;
  };
  // The error names "Version" before "version" although the feed has them the other way round.
  const Row rows[] = {
      {"ambiguous", R"({"version":"1","Version":"2"})",
       "dovrik-sign-feed: sign the feed: ambiguous members \"Version\" and \"version\" (differ "
       "only "
       "by case)\n"},
      {"not JSON", "{", "dovrik-sign-feed: sign the feed: invalid JSON: unexpected EOF\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Output got = RunTool({DOVRIK_SIGN_FEED, key_pem_, Write("bad.json", row.feed)});
    EXPECT_EQ(got.exit_code, 1);
    // The whole message is compared, and standard output must stay empty, so a refused feed leaves
    // nothing behind that could be taken for a signed one.
    EXPECT_EQ(got.err, row.want);
    EXPECT_EQ(got.out, "");
  }
  // Here the feed is valid JSON and the key file is not a key. Only the start of the message is
  // compared; the rest is the reason the key was refused.
  Output no_key =
      RunTool({DOVRIK_SIGN_FEED, Write("not-a-key.pem", "hello"), Write("f.json", "{}")});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_TRUE(no_key.err.starts_with("dovrik-sign-feed: sign the feed: private key: "))
      << no_key.err;
}

}  // namespace
}  // namespace dovrik::updater
