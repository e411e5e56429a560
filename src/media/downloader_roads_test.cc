// The media downloader with both roads at work: a stand-in yt-dlp for pages and the native engine
// for the streams on nginx that yt-dlp hands over or the page loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "api/server_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/downloader.h"
#include "media/internal/fallback.h"
#include "media/internal/media_testing.h"
#include "media/internal/ytdlp_road_testing.h"
#include "media/service.h"
#include "platform/scoped_temp_dir.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"
#include "support/wait.h"

namespace dovrik::media {
namespace {

namespace fs = std::filesystem;
using testing::MediaHome;
using testsupport::RecordingReporter;
using namespace testing::road;  // NOLINT: the stand-in and its lines

class BothRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ffmpeg::testing::RealRunner().ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    ASSERT_EQ(MakeHLS(root_.Path() + "/Talk", 8), "");
    // Slow enough that a pause lands in the middle of the stream.
    auto n = testsupport::Nginx::Start({.root = root_.Path(), .limit_rate = "40k"});
    if (!n) GTEST_SKIP() << n.error().Message();
    nginx_ = std::move(*n);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      if (auto found = platform::LookPath(tool, platform::Getenv("PATH"))) {
        fs::create_symlink(*found, home_.bin() + "/" + tool);
      }
    }
    home_.box.Change([](core::Settings& s) {
      s.downloads.retry.max_retries = 0;
      s.downloads.state_save_interval_ms = 20;
      s.media.concurrent_fragments = 1;
    });
  }
  Downloader& Start(const std::string& body) {
    home_.Tool("yt-dlp", RoadYtDlp(home_.dir.Path(), body));
    home_.Start([](Options& o) {
      o.clock = &core::SystemClock();
      o.transient_retry_wait = std::chrono::milliseconds(10);
    });
    d_ = std::make_unique<Downloader>(home_.svc);
    return *d_;
  }
  core::Job Job(const std::string& url, std::shared_ptr<RecordingReporter> rec) {
    core::Job job;
    job.task.id = "t1";
    job.task.kind = core::Kind::kMedia;
    job.task.url = url;
    job.task.name = "watch";
    job.temp_dir = temp_.Path();
    job.limiter = std::make_shared<core::UnlimitedLimiter>();
    job.report = std::move(rec);
    return job;
  }
  int Runs(const std::string& mode) const { return RunsOf(home_.dir.Path(), mode); }

  platform::ScopedTempDir root_{"dovrik-roads-www"};
  platform::ScopedTempDir temp_{"dovrik-roads-job"};
  std::unique_ptr<testsupport::Nginx> nginx_;
  MediaHome home_;
  std::unique_ptr<Downloader> d_;
};

// yt-dlp calls the address unsupported; its content is an HLS playlist, so the task goes on
// natively and names no failure.
TEST_F(BothRoads, AnUnsupportedPageThatIsAStreamSwitchesToNative) {
  fs::copy_file(root_.Path() + "/Talk/index.m3u8", root_.Path() + "/Talk/feed");
  Downloader& d = Start("echo 'ERROR: Unsupported URL: '\"$input\" >&2; exit 1\n");
  auto rec = std::make_shared<RecordingReporter>();
  auto res = d.Run(core::Context::Background(), Job(nginx_->Url("/Talk/feed"), rec));
  ASSERT_TRUE(res) << core::ErrorText(res);
  EXPECT_EQ(Runs("download"), 1);
  EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  auto meta = rec->MetaSeen();
  EXPECT_EQ(meta["mediaEngine"], "native-hls");
  EXPECT_EQ(meta["mediaError"], "");
  ASSERT_EQ(res->files.size(), 1u);
  EXPECT_TRUE(fs::exists(res->files[0]));
}

// An information request on the page, sent with the stream the browser saw, read the page with
// yt-dlp; its download is then refused twice, and the task falls back to that stream. Paused in
// the middle, it resumes the stream without asking yt-dlp again.
TEST_F(BothRoads, APausedFallbackResumesWithoutYtDlp) {
  Downloader& d = Start(
      "if [ $mode = inspect ]; then echo '{\"id\": \"42\", \"title\": \"Talk\", "
      "\"extractor\": \"generic\", \"formats\": [{\"format_id\": \"hd\", \"ext\": \"mp4\", "
      "\"url\": \"https://cdn.video.example/hd.mp4\", \"vcodec\": \"avc1\", \"acodec\": "
      "\"mp4a\"}]}'; exit 0; fi\n"
      "printf '%s\\n' '" + std::string(kFragment403) + "' >&2; exit 1\n");
  const std::string stream = nginx_->Url("/Talk/index.m3u8");
  api::ServerHome api(api::Options{.modules = {home_.svc.get()}});
  ASSERT_TRUE(api.server);
  const core::Json info = {{"url", kPage}, {"streams", {{{"url", stream}, {"type", "hls"}}}}};
  api::FetchResult answer = api.Call("POST", "/api/v1/media/info", info.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(Runs("inspect"), 1);

  auto first = std::make_shared<RecordingReporter>();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The pause comes once the native engine has saved a state with a finished segment and the
  // stream.
  const std::regex finished(R"("sizes":\[[^\]]*[1-9])");
  auto saved_fallback = [&] {
    for (const auto& s : first->States()) {
      if (FallbackOf(core::Bytes(s.begin(), s.end())) && std::regex_search(s, finished)) {
        return true;
      }
    }
    return false;
  };
  std::thread pauser([&] {
    testsupport::WaitUntil(saved_fallback, testing::kBound);
    cancel();
  });
  auto paused = d.Run(ctx, Job(std::string(kPage), first));
  pauser.join();
  ASSERT_FALSE(paused) << "the stream finished before the pause";
  EXPECT_TRUE(core::Is(paused.error(), core::ErrCanceled)) << paused.error().Message();
  EXPECT_EQ(Runs("download"), 2);
  EXPECT_EQ(first->Count(kFallbackLine), 1u);
  EXPECT_EQ(first->MetaSeen()["mediaError"], "");
  const std::string state = first->States().back();
  auto fb = FallbackOf(core::Bytes(state.begin(), state.end()));
  ASSERT_TRUE(fb) << state;
  EXPECT_EQ(fb->url, stream);
  EXPECT_EQ(fb->kind, "hls");

  auto second = std::make_shared<RecordingReporter>();
  auto job = Job(std::string(kPage), second);
  job.state = core::Bytes(state.begin(), state.end());
  auto res = d.Run(core::Context::Background(), job);
  ASSERT_TRUE(res) << core::ErrorText(res);
  EXPECT_EQ(Runs("download"), 2);
  EXPECT_EQ(Runs("inspect"), 1);
  EXPECT_EQ(second->Count("the download resumes from the stream the page loaded"), 1u);
  EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  EXPECT_EQ(second->MetaSeen()["mediaEngine"], "native-hls");
  ASSERT_FALSE(second->States().empty());
  for (const auto& s : second->States()) {
    EXPECT_TRUE(FallbackOf(core::Bytes(s.begin(), s.end()))) << s;
  }
  ASSERT_EQ(res->files.size(), 1u);
  EXPECT_TRUE(fs::exists(res->files[0]));
}

}  // namespace
}  // namespace dovrik::media
