// yt-dlp itself reading its configuration from standard input against servers on loopback.
#include <gtest/gtest.h>

#include "core/text.h"
#include "media/internal/proc/tail.h"
#include "media/ytdlp/command.h"
#include "media/ytdlp/options.h"
#include "platform/env.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"

namespace dovrik::ytdlp {
namespace {

using testsupport::HTTPTestServer;

std::string HeaderOf(const testsupport::LoggedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (core::EqualFoldAscii(n, name)) return v;
  }
  return "<none>";
}

TEST(RealYtDlp, SendsTheConfiguredHeadersAndKeepsCookiesToThePageSite) {
  auto path = platform::LookPath("yt-dlp", platform::Getenv("PATH"));
  if (!path.has_value()) GTEST_SKIP() << "yt-dlp is not installed";
  auto page_server = HTTPTestServer::Start();
  ASSERT_TRUE(page_server) << page_server.error().Message();
  auto media_server = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(media_server) << media_server.error().Message();
  auto& page = **page_server;
  auto& media = **media_server;
  std::string clip = media.Url("/clip.mp4");
  media.SetRoute({{"path", "/clip.mp4"},
                  {"generate", {{"seed", 3}, {"size", 4096}}},
                  {"content_type", "video/mp4"}});
  page.SetRoute({{"path", "/watch"},
                 {"prefix", true},
                 {"content_type", "text/html"},
                 {"body", "<html><head><title>Clip</title></head><body><video src=\"" + clip +
                              "\"></video></body></html>"}});

  platform::ScopedTempDir dir("dovrik-ytdlp-real");
  Request req{.url = page.Url("/watch/it's"),
              .headers = {{"X-Plain", "plain-value"}},
              .secret = {{"X-Client", "secret-value"}, {"Cookie", "sid=cookie-value"}},
              .socket_timeout = 10};
  auto common = CommonArgs(dir.Path(), req);
  ASSERT_TRUE(common.has_value()) << common.error().Message();
  std::vector<std::string> args = common->args;
  args.insert(args.end(), {"--no-playlist", "-o", dir.Path() + "/out.%(ext)s"});
  auto p =
      Command{.path = *path, .dir = dir.Path() + "/work"}.Exec(core::Context::Background(), args);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  p->options.input = common->config;
  proc::Tail out, err;
  p->options.out = &out;
  p->options.err = &err;
  auto exit = p->Run();
  common->cleanup();
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0) << err.String() << out.String();
  for (const auto& a : p->options.argv) {
    EXPECT_EQ(a.find("value"), std::string::npos) << a;
  }

  auto pages = page.Log();
  ASSERT_FALSE(pages.empty());
  for (const auto& r : pages) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(HeaderOf(r, "X-Plain"), "plain-value");
    EXPECT_EQ(HeaderOf(r, "X-Client"), "secret-value");
    EXPECT_EQ(HeaderOf(r, "Cookie"), "sid=cookie-value");
  }
  EXPECT_EQ(pages.front().path, "/watch/it's");
  auto clips = media.Log("/clip.mp4");
  ASSERT_FALSE(clips.empty()) << err.String();
  for (const auto& r : clips) {
    EXPECT_EQ(HeaderOf(r, "X-Plain"), "plain-value");
    EXPECT_EQ(HeaderOf(r, "Cookie"), "<none>");
  }
}

}  // namespace
}  // namespace dovrik::ytdlp
