#include "protocol/s3/internal/error_answer.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace dovrik::s3 {
namespace {

using core::ErrorKind;
using namespace std::chrono_literals;

const core::Time kNow = *core::ParseRFC3339("2024-05-01T12:00:00Z");

TEST(MapError, CodesStatusesAndMessages) {
  struct Row {
    std::string name;
    int status;
    ErrorDoc doc;
    bool anonymous = false;
    core::Header headers;
    ErrorKind kind;
    bool retryable;
    std::string message;
    int64_t retry_after_ms = 0;
  };
  core::Header slow;
  slow.Set("Retry-After", "5");
  core::Header region_header;
  region_header.Set("X-Amz-Bucket-Region", "ap-south-1");
  const Row rows[] = {
      {.name = "anonymous 403 without a document",
       .status = 403,
       .anonymous = true,
       .kind = ErrorKind::kForbidden,
       .retryable = false,
       .message = "access denied to an anonymous request: the bucket is not public, store an S3 "
                  "credential for it"},
      {.name = "signed 403 without a document",
       .status = 403,
       .kind = ErrorKind::kForbidden,
       .retryable = false,
       .message = "403 Forbidden"},
      {.name = "anonymous AccessDenied",
       .status = 403,
       .doc = {.code = "AccessDenied", .message = "Access Denied"},
       .anonymous = true,
       .kind = ErrorKind::kForbidden,
       .retryable = false,
       .message = "S3 AccessDenied: access denied to an anonymous request: the bucket is not "
                  "public, store an S3 credential for it"},
      {.name = "signed AccessDenied",
       .status = 403,
       .doc = {.code = "AccessDenied", .message = "Access Denied"},
       .kind = ErrorKind::kForbidden,
       .retryable = false,
       .message = "S3 AccessDenied: Access Denied"},
      {.name = "SlowDown keeps Retry-After",
       .status = 503,
       .doc = {.code = "SlowDown", .message = "Please reduce your request rate."},
       .headers = slow,
       .kind = ErrorKind::kRateLimited,
       .retryable = true,
       .message = "the S3 server asks to slow down (SlowDown)",
       .retry_after_ms = 5000},
      {.name = "NoSuchKey",
       .status = 404,
       .doc = {.code = "NoSuchKey", .message = "The specified key does not exist."},
       .kind = ErrorKind::kNotFound,
       .retryable = false,
       .message = "S3 NoSuchKey: The specified key does not exist."},
      {.name = "AuthorizationHeaderMalformed with a region",
       .status = 400,
       .doc = {.code = "AuthorizationHeaderMalformed", .message = "bad", .region = "eu-west-1"},
       .kind = ErrorKind::kAuthRequired,
       .retryable = false,
       .message = "S3 AuthorizationHeaderMalformed: the bucket is in region eu-west-1: set this "
                  "region in the S3 credential"},
      {.name = "AuthorizationHeaderMalformed with an upper-case region",
       .status = 400,
       .doc = {.code = "AuthorizationHeaderMalformed", .message = "bad", .region = "EU-WEST-1"},
       .headers = region_header,
       .kind = ErrorKind::kAuthRequired,
       .retryable = false,
       .message = "S3 AuthorizationHeaderMalformed: bad"},
      {.name = "PermanentRedirect region from the header",
       .status = 301,
       .doc = {.code = "PermanentRedirect"},
       .headers = region_header,
       .kind = ErrorKind::kInvalidInput,
       .retryable = false,
       .message = "S3 PermanentRedirect: the bucket is in region ap-south-1: set this region in "
                  "the S3 credential"},
      {.name = "PermanentRedirect with a long endpoint",
       .status = 301,
       .doc = {.code = "PermanentRedirect", .endpoint = std::string(200, 'e')},
       .kind = ErrorKind::kInvalidInput,
       .retryable = false,
       .message = "S3 PermanentRedirect: the bucket must be addressed through endpoint " +
                  std::string(128, 'e') + "..."},
      {.name = "InvalidObjectState",
       .status = 403,
       .doc = {.code = "InvalidObjectState"},
       .kind = ErrorKind::kUnsupported,
       .retryable = false,
       .message = "S3 InvalidObjectState: the object is archived (Glacier / Deep Archive storage "
                  "class): restore it before downloading"},
      {.name = "InvalidAccessKeyId",
       .status = 403,
       .doc = {.code = "InvalidAccessKeyId"},
       .kind = ErrorKind::kAuthRequired,
       .retryable = false,
       .message = "S3 InvalidAccessKeyId: the access key id of the S3 credential is unknown to "
                  "the server"},
      {.name = "unlisted code with 409",
       .status = 409,
       .doc = {.code = "BucketBusy", .message = "  busy \n now "},
       .kind = ErrorKind::kHTTP,
       .retryable = false,
       .message = "S3 BucketBusy: busy   now"},
      {.name = "code with a line feed and a long message",
       .status = 400,
       .doc = {.code = "Odd\nCode", .message = std::string(1000, 'm')},
       .kind = ErrorKind::kHTTP,
       .retryable = false,
       .message = "S3 Odd Code: " + std::string(300, 'm') + "..."},
      {.name = "InternalError is retryable",
       .status = 500,
       .doc = {.code = "InternalError"},
       .kind = ErrorKind::kServerError,
       .retryable = true,
       .message = "S3 InternalError"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto te = MapError(row.status, row.headers, "bucket.example", "probe", row.anonymous, row.doc,
                       kNow);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->code, row.status);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->host, "bucket.example");
    EXPECT_EQ(te->retry_after_ms, row.retry_after_ms);
  }
}

TEST(MapError, SecretsInServerTextAreRedacted) {
  auto te = MapError(400, {}, "h", "probe", false,
                     {.code = "InvalidArgument",
                      .message = "see https://user:hunter2secret@h.example/x?X-Amz-Signature=abc"},
                     kNow);
  EXPECT_EQ(te->message.find("hunter2secret"), std::string::npos) << te->message;
}

TEST(SkewMessage, DifferenceAndDirection) {
  struct Row {
    std::string name;
    std::string server_time;
    std::string date_header;
    std::string want;
  };
  const std::string advice =
      "signed requests are only accepted within 15 minutes of the server time: correct the date, "
      "time and time zone of this computer";
  const Row rows[] = {
      {.name = "server 20m40s later",
       .server_time = "2024-05-01T12:20:40Z",
       .want = "the clock of this computer is 21m0s behind the S3 server's (RequestTimeTooSkewed): "},
      {.name = "server 30s earlier with a fraction",
       .server_time = "2024-05-01T11:59:30.000Z",
       .want = "the clock of this computer is 30s ahead of the S3 server's "
               "(RequestTimeTooSkewed): "},
      {.name = "equal",
       .server_time = "2024-05-01T12:00:00Z",
       .want = "the clock of this computer is 0s ahead of the S3 server's (RequestTimeTooSkewed): "},
      {.name = "half a second rounds away from zero",
       .server_time = "2024-05-01T11:59:58.5Z",
       .want = "the clock of this computer is 2s ahead of the S3 server's (RequestTimeTooSkewed): "},
      {.name = "Date header in RFC 850 form",
       .date_header = "Wednesday, 01-May-24 13:05:00 GMT",
       .want = "the clock of this computer is 1h5m0s behind the S3 server's "
               "(RequestTimeTooSkewed): "},
      {.name = "no server time",
       .server_time = "yesterday",
       .want = "the clock of this computer differs too much from the S3 server's "
               "(RequestTimeTooSkewed): "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Header h;
    if (!row.date_header.empty()) h.Set("Date", row.date_header);
    EXPECT_EQ(SkewMessage(h, kNow, {.server_time = row.server_time}), row.want + advice);
  }
}

TEST(ParseErrorDoc, ReadsOnlyErrorDocuments) {
  auto doc = ParseErrorDoc(
      "<?xml version=\"1.0\"?><Error xmlns=\"http://s3.example/doc\"><Code> NoSuchKey </Code>"
      "<Message>gone</Message><Region>eu-west-1</Region><Endpoint>e</Endpoint>"
      "<ServerTime>t</ServerTime><Detail><Code>inner</Code></Detail></Error>");
  EXPECT_EQ(doc.code, "NoSuchKey");
  EXPECT_EQ(doc.message, "gone");
  EXPECT_EQ(doc.region, "eu-west-1");
  EXPECT_EQ(doc.endpoint, "e");
  EXPECT_EQ(doc.server_time, "t");

  EXPECT_TRUE(ParseErrorDoc("<html><body><Code>x</Code></body></html>").Empty());
  EXPECT_TRUE(ParseErrorDoc("not xml").Empty());
  EXPECT_TRUE(ParseErrorDoc("<Error><Code>x</Code>").Empty());
  EXPECT_TRUE(ParseErrorDoc("<!DOCTYPE Error [<!ENTITY e \"boom\">]><Error><Code>&e;</Code></Error>")
                  .Empty());
}

TEST(Clip, CutsOnCharacterBoundaries) {
  EXPECT_EQ(Clip("  abc  ", 3), "abc");
  EXPECT_EQ(Clip("abcd", 3), "abc...");
  EXPECT_EQ(Clip("a\xc3\xa9", 2), "a...");
  EXPECT_EQ(Clip("a\x01\x7f" "b\xff", 64), "a  b\xef\xbf\xbd");
}

}  // namespace
}  // namespace dovrik::s3
