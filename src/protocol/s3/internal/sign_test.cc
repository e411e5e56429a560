#include "protocol/s3/internal/sign.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace dovrik::s3 {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

core::Time At(std::string_view rfc3339) { return *core::ParseRFC3339(rfc3339); }

core::HTTPRequest Request(std::string_view url) {
  core::HTTPRequest req;
  req.url = *core::ParseURL(url);
  return req;
}

Signer MakeSigner(std::string region, std::string token = "") {
  return Signer{.keys = {.access_key = std::string(kAccess),
                         .secret_key = std::string(kExampleSecret),
                         .session_token = std::move(token)},
                .region = std::move(region)};
}

// The presigned example Amazon publishes for GET examplebucket/test.txt.
TEST(Presign, MatchesThePublishedExample) {
  auto req = Request("https://examplebucket.s3.amazonaws.com/test.txt");
  Presign(MakeSigner("us-east-1"), req, At("2013-05-24T00:00:00Z"), 86400s);
  EXPECT_EQ(req.url.raw_query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
            "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
            "X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_TRUE(req.header.empty());
}

// Expected values were computed with botocore's S3SigV4Auth and S3SigV4QueryAuth.
TEST(Sign, EqualsBotocoreForTheTable) {
  struct Row {
    std::string name;
    std::string url;
    std::string region;
    std::string token;
    std::string header_sig;
    std::string signed_headers;
    std::string presign_sig;
    std::string raw_path;
  };
  const Row rows[] = {
      {.name = "space, plus, tilde and e-acute in the key",
       .url = "https://bucket.s3.us-east-1.amazonaws.com/dir/a%20b+c~d-e.f_g/%C3%A9.txt",
       .region = "us-east-1",
       .header_sig = "bd97299ce0516d7b78582255970627b071ae0ad6ea8dbda0b696e9017fa81ce7",
       .signed_headers = "host;x-amz-content-sha256;x-amz-date",
       .presign_sig = "2c40110d139cd636b7c84f3398d59929bd28c626686e033df3f53ed892105834",
       .raw_path = "/dir/a%20b%2Bc~d-e.f_g/%C3%A9.txt"},
      {.name = "repeated names, empty value, slash and plus in a value",
       .url = "https://bucket.s3.eu-west-1.amazonaws.com/k?b=2&a=z&a=y%20x&c&versionId=v%2F1%2B2",
       .region = "eu-west-1",
       .header_sig = "a3d936846f3e2fd7f19bc287981d7f05208dcd6b38f572904e994a4d21564dcc",
       .signed_headers = "host;x-amz-content-sha256;x-amz-date",
       .presign_sig = "14d7ee476685ca4ca5d55d6d3533f70b53ed7b793882c974a94aff974d0f7710",
       .raw_path = "/k"},
      {.name = "session token",
       .url = "https://bucket.s3.us-west-2.amazonaws.com/obj",
       .region = "us-west-2",
       .token = "FQoG/token+value=",
       .header_sig = "deea013536fefff42e3b307ffab7ecb6bc90ea91517754f94d0da61d27964059",
       .signed_headers = "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       .presign_sig = "35165817444487615596fc0aa3573bee44d3ee4057fde84c78e992a02bdf0405",
       .raw_path = "/obj"},
      {.name = "custom endpoint with a port",
       .url = "http://127.0.0.1:9000/bucket/key",
       .region = "us-east-1",
       .header_sig = "306083e605ed63fa3bd53e370da3fee48357293dc1fe81a803706ad38540cff6",
       .signed_headers = "host;x-amz-content-sha256;x-amz-date",
       .presign_sig = "0bab4ca55bcae313251a8e73a8e0c0586cb4ec4130ca1f5b1ff6dc2c8c7c2df6",
       .raw_path = "/bucket/key"},
  };
  const core::Time at = At("2024-02-29T23:59:59Z");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Signer signer = MakeSigner(row.region, row.token);

    auto signed_req = Request(row.url);
    signed_req.header.Set("User-Agent", "Dovrik/test");
    signed_req.header.Set("Range", "bytes=0-0");
    signed_req.header.Set("X-Amz-Security-Token", "stale");
    signed_req.header.Set("Authorization", "Basic old");
    SignHeaders(signer, signed_req, at);
    EXPECT_EQ(signed_req.header.Get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240229/" + row.region +
                  "/s3/aws4_request, SignedHeaders=" + row.signed_headers +
                  ", Signature=" + row.header_sig);
    EXPECT_EQ(signed_req.header.Get("X-Amz-Date"), "20240229T235959Z");
    EXPECT_EQ(signed_req.header.Get("X-Amz-Content-Sha256"), kEmptyPayloadHash);
    EXPECT_EQ(signed_req.header.Has("X-Amz-Security-Token"), !row.token.empty());
    EXPECT_EQ(signed_req.url.EscapedPath(), row.raw_path);

    auto presigned = Request(row.url);
    presigned.header.Set("Range", "bytes=10-20");
    Presign(signer, presigned, at, 900s);
    const std::string& q = presigned.url.raw_query;
    EXPECT_TRUE(q.ends_with("&X-Amz-Signature=" + row.presign_sig)) << q;
    EXPECT_NE(q.find("X-Amz-Expires=900&"), std::string::npos);
    EXPECT_EQ(q.find("X-Amz-Security-Token") != std::string::npos, !row.token.empty());
    EXPECT_EQ(presigned.url.EscapedPath(), row.raw_path);
    EXPECT_EQ(presigned.header.Get("Range"), "bytes=10-20");
    EXPECT_FALSE(presigned.header.Has("Authorization"));
  }
}

TEST(Sign, InnerWhiteSpaceOfAmzHeadersIsFolded) {
  auto req = Request("https://b.s3.us-east-1.amazonaws.com/k");
  req.header.Set("X-Amz-Meta-Note", "  a   b\t\tc  ");
  SignHeaders(MakeSigner("us-east-1"), req, At("2024-02-29T23:59:59Z"));
  EXPECT_EQ(req.header.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240229/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-note, "
            "Signature=e60ad0d39f946d4f536a8a18dd668f4eb3c87cdc18536e7172bd97bb11b915c1");
}

TEST(Presign, ReplacesStaleParametersInAnyCaseAndKeepsOthers) {
  auto fresh = Request("https://b.s3.us-east-1.amazonaws.com/k?versionId=v1");
  auto stale = Request(
      "https://b.s3.us-east-1.amazonaws.com/k?x-amz-signature=old&versionId=v1&X-AMZ-DATE=1&"
      "x-Amz-Expires=5&X-Amz-Security-Token=leak");
  const core::Time at = At("2024-01-01T00:00:00Z");
  Presign(MakeSigner("us-east-1"), fresh, at, 900s);
  Presign(MakeSigner("us-east-1"), stale, at, 900s);
  EXPECT_EQ(stale.url.raw_query, fresh.url.raw_query);
  EXPECT_NE(fresh.url.raw_query.find("&versionId=v1&X-Amz-Signature="), std::string::npos);
}

TEST(Sign, EmptyPathBecomesSlash) {
  auto req = Request("https://b.s3.us-east-1.amazonaws.com");
  Presign(MakeSigner("us-east-1"), req, At("2024-01-01T00:00:00Z"), 900s);
  EXPECT_EQ(req.url.EscapedPath(), "/");
  EXPECT_EQ(req.url.RequestURI().substr(0, 2), "/?");
}

TEST(Sign, HostOverrideIsSigned) {
  auto a = Request("https://127.0.0.1:9000/b/k");
  auto b = Request("https://127.0.0.1:9000/b/k");
  b.header.Set("Host", "s3.example.test");
  const core::Time at = At("2024-01-01T00:00:00Z");
  SignHeaders(MakeSigner("us-east-1"), a, at);
  SignHeaders(MakeSigner("us-east-1"), b, at);
  EXPECT_NE(a.header.Get("Authorization"), b.header.Get("Authorization"));
}

TEST(Sign, InstantIsTakenInUTC) {
  // 00:30 at +02:00 is still the previous day in UTC.
  EXPECT_EQ(DateStamp(At("2024-03-01T00:30:00+02:00")), "20240229");
  EXPECT_EQ(RequestTime(At("2024-03-01T00:30:00+02:00")), "20240229T223000Z");
}

TEST(Encoding, PathsAndQueries) {
  EXPECT_EQ(UriEncode("a b+c~d-e.f_g/h", true), "a%20b%2Bc~d-e.f_g/h");
  EXPECT_EQ(UriEncode("a b+c~d-e.f_g/h", false), "a%20b%2Bc~d-e.f_g%2Fh");
  EXPECT_EQ(UriEncode("\xc3\xa9\x7f", false), "%C3%A9%7F");
  EXPECT_EQ(CanonicalQuery({{"b", {"2", "10"}}, {"a", {}}, {"a b", {"x"}}}), "a=&a%20b=x&b=10&b=2");
  EXPECT_EQ(TrimAll(" \t a  \t b c \t"), "a b c");
  EXPECT_EQ(TrimAll("  ab  "), "ab");
}

TEST(Encoding, PathIsEncodedOnceWithDotSegmentsAndRepeatedSlashes) {
  core::URL u = *core::ParseURL("https://h/a/../b//c%2520d");
  EXPECT_EQ(SetCanonicalPath(u), "/a/../b//c%2520d");
  EXPECT_EQ(u.EscapedPath(), "/a/../b//c%2520d");
}

TEST(Signature, DerivedKeyOfThePublishedExample) {
  // Amazon's documented signing key for 20120215/us-east-1/iam.
  Signer s{.keys = {.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
           .region = "us-east-1",
           .service = "iam"};
  EXPECT_EQ(SHA256Hex(""), kEmptyPayloadHash);
  std::string key = SigningKey(s, At("2012-02-15T00:00:00Z"));
  std::string hex;
  for (unsigned char c : key) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

}  // namespace
}  // namespace dovrik::s3
