/*
 * Checks the nginx and lighttpd launchers end to end: generated files are served from a temporary
 * root, fetched over loopback and compared with the generator's output for the same seed. The
 * access logs and response heads then confirm that the configured log format and the Digest
 * settings took effect. The root folder is declared before the server in both tests, so it
 * outlives it.
 */
#include "support/real_servers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/self_test_util.h"
#include "support/generated_content.h"

namespace dovrik::testsupport {
namespace {

using testing::Fetcher;
using testing::HeadValue;

TEST(Nginx, ServesAFileAndRangesOfIt) {
  platform::ScopedTempDir root;
  // Seed 9 and 3 << 20 bytes (3 MiB) identify the content, so the expected hash and bytes can be
  // generated again without reading the file.
  ASSERT_TRUE(WriteGeneratedFile(root.Path("file.bin"), 9, 3 << 20));
  auto nginx = Nginx::Start({.root = root.Path()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  Fetcher fetch;
  auto whole = fetch.Get((*nginx)->Url("/file.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(SHA256Hex(whole.body), GeneratedSHA256(9, 0, 3 << 20));
  // An HTTP range includes both ends: 100-199 is 100 bytes, matching offset 100 and length 100
  // below.
  auto part = fetch.Get((*nginx)->Url("/file.bin"), {.range = "100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, GeneratedBytes(9, 100, 100));

  auto log = (*nginx)->AccessLog();
  // Must be an ASSERT, as log[1] is read next.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("GET \"/file.bin\" 206 100 \"bytes=100-199\""), std::string::npos) << log[1];
}

TEST(Lighttpd, DigestProtectsAPrefix) {
  platform::ScopedTempDir root;
  std::filesystem::create_directories(root.Path("md5"));
  std::filesystem::create_directories(root.Path("sha"));
  ASSERT_TRUE(WriteGeneratedFile(root.Path("md5/f.bin"), 1, 1000));
  ASSERT_TRUE(WriteGeneratedFile(root.Path("sha/f.bin"), 1, 1000));
  // The same user in two realms gets two lines in the user file, one hashed with MD5 and one with
  // SHA-256, so both hash choices are exercised.
  auto lt = Lighttpd::Start(
      {.root = root.Path(),
       .digest = {{.path = "/md5/", .realm = "R1", .algorithm = "MD5", .user = "alice",
                   .password = "secret"},
                  {.path = "/sha/", .realm = "R2", .algorithm = "SHA-256", .user = "alice",
                   .password = "secret"}}});
  ASSERT_TRUE(lt) << lt.error().Message();
  Fetcher fetch;
  for (const char* path : {"/md5/f.bin", "/sha/f.bin"}) {
    SCOPED_TRACE(path);
    auto none = fetch.Get((*lt)->Url(path));
    EXPECT_EQ(none.status, 401);
    auto got = fetch.Get((*lt)->Url(path), {.user = "alice", .password = "secret", .digest = true});
    EXPECT_EQ(got.status, 200) << (*lt)->ErrorLog();
    EXPECT_EQ(got.body, GeneratedBytes(1, 0, 1000));
    EXPECT_EQ(fetch.Get((*lt)->Url(path), {.user = "alice", .password = "bad", .digest = true}).status,
              401);
  }
  // Waiting is needed because lighttpd delays its log. One line is enough, since the oldest entry
  // is the request without credentials for the first path.
  auto log = (*lt)->WaitAccessLog(1);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("\"GET /md5/f.bin HTTP/1.1\" 401"), std::string::npos) << log[0];
  EXPECT_NE(HeadValue(fetch.Get((*lt)->Url("/sha/f.bin")).head, "www-authenticate")
                .find("algorithm=SHA-256"),
            std::string::npos);
}

}  // namespace
}  // namespace dovrik::testsupport
