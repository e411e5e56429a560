// Information requests against real sites on loopback: Debian's yt-dlp reading a page with a
// video, and two host names that only the configured DNS server knows, served by one nginx that
// tells them apart by the Host header.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/json.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/info.h"
#include "media/internal/media_testing.h"
#include "netx/factory.h"
#include "netx/peers_testing.h"
#include "netx/sysproxy.h"
#include "platform/scoped_temp_dir.h"
#include "support/real_servers.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;

constexpr const char* kDebianYtDlp = "/usr/bin/yt-dlp";

TEST(InfoDebianYtDlp, ReadsTheVideoOfALoopbackPage) {
  if (!std::filesystem::exists(kDebianYtDlp)) GTEST_SKIP() << kDebianYtDlp << " is not installed";
  platform::ScopedTempDir www("dovrik-info-page");
  ASSERT_EQ(ffmpeg::testing::MakeMP4(www.Path() + "/clip.mp4"), "");
  ffmpeg::testing::WriteText(www.Path() + "/watch.html",
                             "<!DOCTYPE html><html><head><title>A loopback clip</title></head>"
                             "<body><video controls width=\"96\"><source src=\"clip.mp4\" "
                             "type=\"video/mp4\"></video></body></html>");
  auto started = testsupport::Nginx::Start({.root = www.Path()});
  ASSERT_TRUE(started) << started.error().Message();
  auto& nginx = **started;

  MediaHome home;
  std::filesystem::create_symlink(kDebianYtDlp, home.bin() + "/yt-dlp");
  Service& svc = home.Start();
  auto got = Info(svc, core::Context::Background(), InfoRequest{.url = nginx.Url("/watch.html")});
  ASSERT_TRUE(got) << got.error().Message() << "\n" << nginx.ErrorLog();
  ASSERT_TRUE(got->source);
  EXPECT_EQ(got->source->kind, "page");
  EXPECT_EQ(got->source->engine, "ytdlp");
  EXPECT_EQ(got->source->url, nginx.Url("/watch.html"));
  ASSERT_EQ(got->attempts.size(), 1u);
  EXPECT_TRUE(got->attempts[0].ok);
  ASSERT_EQ(got->formats.size(), 1u) << core::ToJson(*got).dump();
  EXPECT_EQ(got->formats[0].ext, "mp4");
  EXPECT_EQ(got->formats[0].protocol, "http");
  EXPECT_TRUE(got->formats[0].has_video && got->formats[0].has_audio);
  EXPECT_NE(got->title.find("A loopback clip"), std::string::npos) << got->title;
  const auto log = nginx.WaitAccessLog(1);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("GET \"/watch.html\"") != std::string::npos;
  })) << "yt-dlp read the page itself";
  EXPECT_FALSE(got->drm);
}

// dnsmasq answers the two names with 127.0.0.1; nginx serves the folder named by the Host header,
// so a request that reached the server under the wrong name finds nothing. Each site's master
// playlist has a height of its own, which shows in the answer.
class InfoTwoSites : public ::testing::Test {
 protected:
  static constexpr const char* kOne = "one.dovrik.test";
  static constexpr const char* kTwo = "two.dovrik.test";

  void SetUp() override {
    dns_port_ = netx::testing::FreePort();
    dnsmasq_ = std::make_unique<netx::testing::Process>(std::vector<std::string>{
        "dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        fmt::format("--address=/{}/127.0.0.1", kOne), fmt::format("--address=/{}/127.0.0.1", kTwo),
        "--port=" + std::to_string(dns_port_), "--listen-address=127.0.0.1", "--bind-interfaces",
        "--keep-in-foreground", "--pid-file="});
    ASSERT_TRUE(dnsmasq_->Started() && dnsmasq_->WaitTCP(dns_port_)) << "dnsmasq did not start";

    Site(kOne, 360);
    Site(kTwo, 720);
    auto started = testsupport::Nginx::Start(
        {.root = www_.Path(),
         .extra_server_config = "location / { root " + www_.Path() + "/$host; }"});
    ASSERT_TRUE(started) << started.error().Message();
    nginx_ = std::move(*started);

    home_.box.Change([&](core::Settings& s) {
      s.network.dns = {.mode = "custom", .servers = {fmt::format("127.0.0.1:{}", dns_port_)}};
    });
    home_.Start([&](Options& o) {
      o.env.http = netx::NewFactory({.settings = [this] { return home_.box.Get(); },
                                     .version = "test",
                                     .load_system_proxy = netx::NoSystemProxy});
    });
  }
  void Site(const std::string& host, int height) {
    const std::string dir = www_.Path() + "/" + host + "/hls";
    std::filesystem::create_directories(dir);
    ffmpeg::testing::WriteText(dir + "/master.m3u8",
                               fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,"
                                           "RESOLUTION={}x{}\nv.m3u8\n",
                                           height * 16 / 9, height));
    ffmpeg::testing::WriteText(
        dir + "/v.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns0.ts\n#EXT-X-ENDLIST\n");
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, nginx_->Port(), path);
  }
  static int64_t HeightOf(const core::MediaInfo& media) {
    return media.formats.empty() ? -1 : media.formats.front().height;
  }

  int dns_port_ = 0;
  std::unique_ptr<netx::testing::Process> dnsmasq_;
  platform::ScopedTempDir www_{"dovrik-info-sites"};
  std::unique_ptr<testsupport::Nginx> nginx_;
  MediaHome home_;  // no yt-dlp: the pages fail at once and the streams are read natively
};

TEST_F(InfoTwoSites, EachNameReachesItsOwnSite) {
  const auto bg = core::Context::Background();
  // The direct path: a master playlist of each site.
  for (auto [host, height] : {std::pair{kOne, 360}, std::pair{kTwo, 720}}) {
    SCOPED_TRACE(host);
    auto got = Info(*home_.svc, bg, InfoRequest{.url = Url(host, "/hls/master.m3u8")});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->source);
    EXPECT_EQ(got->source->kind, "stream");
    EXPECT_EQ(got->source->url, Url(host, "/hls/master.m3u8"));
    EXPECT_EQ(HeightOf(*got), height);
  }
  // A page of one site whose video the browser saw on the other: the stream rung reads it there.
  auto seen = Info(
      *home_.svc, bg,
      InfoRequest{.url = Url(kOne, "/watch"), .streams = {{.url = Url(kTwo, "/hls/master.m3u8")}}});
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_TRUE(seen->source);
  EXPECT_EQ(seen->source->kind, "stream");
  EXPECT_EQ(seen->source->url, Url(kTwo, "/hls/master.m3u8"));
  EXPECT_EQ(HeightOf(*seen), 720);

  // The same server under its address has no site: only the names lead to the playlists.
  auto bare =
      Info(*home_.svc, bg,
           InfoRequest{.url = fmt::format("http://127.0.0.1:{}/hls/master.m3u8", nginx_->Port())});
  ASSERT_FALSE(bare);
  EXPECT_EQ(core::AsTaskError(bare.error())->kind, core::ErrorKind::kNotFound)
      << bare.error().Message();
}

}  // namespace
}  // namespace dovrik::media
