#include "protocol/s3/internal/target.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/settings.h"
#include "protocol/s3/internal/s3_testing.h"

namespace dovrik::s3 {
namespace {

using core::ErrorKind;

std::shared_ptr<const core::TaskError> TaskErr(const core::Error& e) {
  return core::As<core::TaskError>(e);
}

TEST(ParseURL, AcceptsAndRefuses) {
  struct Row {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {.url = " s3://my-bucket/dir/file.bin?versionId=%20v1%20&region=eu-west-1 "},
      {.url = "s3://Upper_Case/k"},
      {.url = "s3://b1/" + std::string(1024, 'k')},
      {.url = "s3://b1/" + std::string(1025, 'k'), .error = "S3 object key longer than 1024 bytes"},
      {.url = "s3://bucket:9000/k",
       .error = "an s3:// URL names a bucket, not a host:port (set the endpoint in the S3 "
                "credential)"},
      {.url = "s3://user:pw@bucket/k",
       .error = "credentials in s3:// URLs are not supported: store an S3 credential instead"},
      {.url = "s3://-bucket/k", .error = "invalid S3 bucket name"},
      {.url = "s3://bucket-/k", .error = "invalid S3 bucket name"},
      {.url = "s3://b~x/k", .error = "invalid S3 bucket name"},
      {.url = "https://bucket/k", .error = "not an s3:// URL"},
      {.url = "s3://bucket/a%00b", .error = "S3 object key contains a NUL byte"},
      {.url = "s3://bucket/k?region=EU-WEST-1", .error = "invalid S3 region in the URL"},
      {.url = "s3://bucket/%zz", .error = "invalid s3:// URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url.substr(0, 80));
    auto t = ParseURL(row.url);
    if (row.error.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().Message();
      continue;
    }
    ASSERT_FALSE(t.has_value());
    auto te = TaskErr(t.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message, row.error);
  }
  auto t = *ParseURL(" s3://my-bucket/dir/file.bin?versionId=%20v1%20&region=eu-west-1 ");
  EXPECT_EQ(t.bucket, "my-bucket");
  EXPECT_EQ(t.key, "dir/file.bin");
  EXPECT_EQ(t.version_id, "v1");
  EXPECT_EQ(t.region, "eu-west-1");
}

struct ResolveCase {
  std::string name;
  std::string url = "s3://my-bucket/k";
  core::StringMap extra;
  std::string user = "AKID";
  std::string secret = "SECRET";
  bool require_https = true;
  std::string error;  // empty: resolves
  std::string object_url;
  bool signed_access = true;
  std::string region = "us-east-1";
};

TEST(Resolve, CredentialEndpointStyleAndRegion) {
  const ResolveCase rows[] = {
      {.name = "Amazon virtual host",
       .object_url = "https://my-bucket.s3.us-east-1.amazonaws.com/k"},
      {.name = "credential region wins over the URL's",
       .url = "s3://my-bucket/k?region=eu-west-1",
       .extra = {{"Region", " ap-south-1 "}},
       .object_url = "https://my-bucket.s3.ap-south-1.amazonaws.com/k",
       .region = "ap-south-1"},
      {.name = "URL region, China partition",
       .url = "s3://my-bucket/k?region=cn-north-1",
       .object_url = "https://my-bucket.s3.cn-north-1.amazonaws.com.cn/k",
       .region = "cn-north-1"},
      {.name = "bucket with a period goes path style on Amazon",
       .url = "s3://my.bucket/a%20b",
       .object_url = "https://s3.us-east-1.amazonaws.com/my.bucket/a%20b"},
      {.name = "custom endpoint without scheme, dotless host forces path style",
       .extra = {{"endpoint", "minio:9000"}, {"pathStyle", "false"}},
       .object_url = "https://minio:9000/my-bucket/k"},
      {.name = "custom endpoint with dots, virtual host asked",
       .extra = {{"endpoint", "HTTPS://S3.Example.COM/"}, {"pathStyle", "NO"}},
       .object_url = "https://my-bucket.s3.example.com/k"},
      {.name = "custom endpoint defaults to path style",
       .extra = {{"endpoint", "https://s3.example.com"}},
       .object_url = "https://s3.example.com/my-bucket/k"},
      {.name = "upper-case TRUE means path style",
       .extra = {{"pathStyle", "TRUE"}},
       .object_url = "https://s3.us-east-1.amazonaws.com/my-bucket/k"},
      {.name = "pathStyle on is refused",
       .extra = {{"pathStyle", "on"}},
       .error = "the S3 credential pathStyle parameter must be true or false"},
      {.name = "bad credential region",
       .extra = {{"region", "EU"}},
       .error = "the S3 credential region is invalid"},
      {.name = "endpoint with a path",
       .extra = {{"endpoint", "https://h.example/base"}},
       .error = "the S3 credential endpoint must not contain a path, query or fragment"},
      {.name = "endpoint with a query",
       .extra = {{"endpoint", "https://h.example?x=1"}},
       .error = "the S3 credential endpoint must not contain a path, query or fragment"},
      {.name = "endpoint with user information",
       .extra = {{"endpoint", "https://u:p@h.example"}},
       .error = "the S3 credential endpoint must not contain user information"},
      {.name = "endpoint of another scheme",
       .extra = {{"endpoint", "ftp://h.example"}},
       .error = "the S3 credential endpoint must be an http(s) URL"},
      {.name = "unparsable endpoint",
       .extra = {{"endpoint", "https://"}},
       .error = "the S3 credential endpoint is not a valid URL"},
      {.name = "only an access key",
       .secret = "",
       .error = "incomplete S3 credential: both the access key id and the secret key are "
                "required"},
      {.name = "neither key: anonymous",
       .user = "",
       .secret = "",
       .object_url = "https://my-bucket.s3.us-east-1.amazonaws.com/k",
       .signed_access = false},
      {.name = "signed over plain http refused under the setting",
       .extra = {{"endpoint", "http://127.0.0.1:9000"}},
       .error = "the S3 endpoint uses plain HTTP: signed requests are refused while "
                "security.requireHttpsForCredentials is enabled (use https or disable the "
                "setting)"},
      {.name = "signed over plain http with the setting off",
       .extra = {{"endpoint", "http://127.0.0.1:9000"}},
       .require_https = false,
       .object_url = "http://127.0.0.1:9000/my-bucket/k"},
      {.name = "anonymous over plain http",
       .extra = {{"endpoint", "http://127.0.0.1:9000"}},
       .user = "",
       .secret = "",
       .object_url = "http://127.0.0.1:9000/my-bucket/k",
       .signed_access = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Credential cred{.id = "c1",
                          .name = "mine",
                          .type = core::CredentialType::kS3,
                          .host_pattern = "my-bucket",
                          .username = row.user,
                          .secret = row.secret,
                          .extra = row.extra};
    core::Settings settings = core::DefaultSettings("");
    settings.security.require_https_for_credentials = row.require_https;
    core::Env env;
    env.credentials = std::make_shared<testing::OneCredentialStore>(cred);
    env.settings = [settings] { return std::make_shared<const core::Settings>(settings); };
    auto target = *ParseURL(row.url);
    auto cfg = Resolve(core::Context::Background(), env, target, "c1");
    if (!row.error.empty()) {
      ASSERT_FALSE(cfg.has_value());
      auto te = TaskErr(cfg.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->kind, ErrorKind::kAuthRequired);
      EXPECT_EQ(te->op, "connect");
      EXPECT_EQ(te->message, row.error);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->ObjectURL(target.bucket, target.key).String(), row.object_url);
    EXPECT_EQ(cfg->sign.has_value(), row.signed_access);
    EXPECT_EQ(cfg->region, row.region);
    if (cfg->sign) {
      EXPECT_EQ(cfg->sign->region, row.region);
    }
  }
}

TEST(Resolve, SignedOverHTTPIsRefusedWithoutSettings) {
  core::Credential cred{.id = "c1",
                        .type = core::CredentialType::kS3,
                        .username = "AKID",
                        .secret = "S",
                        .extra = {{"endpoint", "http://127.0.0.1:9000"}}};
  core::Env env;
  env.credentials = std::make_shared<testing::OneCredentialStore>(cred);
  auto cfg = Resolve(core::Context::Background(), env, *ParseURL("s3://b1/k"), "c1");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().Message().find("plain HTTP"), std::string::npos);
}

TEST(FindCredential, SelectionAndLookup) {
  core::Credential basic{.id = "b", .type = core::CredentialType::kBasic};
  core::Env env;
  auto ctx = core::Context::Background();
  auto target = *ParseURL("s3://bucket1/k");

  auto none = FindCredential(ctx, env, target, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(FindCredential(ctx, env, target, "x").error().Message(),
            "auth_required: no credential store available");

  env.credentials = std::make_shared<testing::OneCredentialStore>(basic);
  EXPECT_EQ(TaskErr(FindCredential(ctx, env, target, "b").error())->message,
            "the selected credential is not an S3 credential (type basic)");
  auto missing = FindCredential(ctx, env, target, "nope");
  EXPECT_EQ(TaskErr(missing.error())->message, "the selected S3 credential does not exist");
  EXPECT_EQ(TaskErr(missing.error())->err.Message(), "credential nope not found");

  core::Credential s3{.id = "s", .type = core::CredentialType::kS3, .host_pattern = "bucket1"};
  env.credentials = std::make_shared<testing::OneCredentialStore>(s3);
  auto found = FindCredential(ctx, env, target, "");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->id, "s");
}

TEST(Hosts, VirtualHostableAndLocal) {
  EXPECT_TRUE(VirtualHostable("my-bucket-1"));
  EXPECT_FALSE(VirtualHostable("ab"));
  EXPECT_FALSE(VirtualHostable("My-bucket"));
  EXPECT_FALSE(VirtualHostable("my_bucket"));
  EXPECT_FALSE(VirtualHostable("my.bucket"));
  EXPECT_FALSE(VirtualHostable("-abc"));
  EXPECT_FALSE(VirtualHostable(std::string(64, 'a')));
  EXPECT_TRUE(IsIPOrLocal("127.0.0.1:9000"));
  EXPECT_TRUE(IsIPOrLocal("[::1]:9000"));
  EXPECT_TRUE(IsIPOrLocal("LocalHost"));
  EXPECT_TRUE(IsIPOrLocal("minio"));
  EXPECT_FALSE(IsIPOrLocal("s3.example.com:443"));
}

}  // namespace
}  // namespace dovrik::s3
