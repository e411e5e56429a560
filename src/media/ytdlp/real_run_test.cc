// yt-dlp itself reading its configuration from standard input against servers on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "media/internal/proc/tail.h"
#include "media/ytdlp/command.h"
#include "media/ytdlp/failure.h"
#include "media/ytdlp/formats.h"
#include "media/ytdlp/options.h"
#include "media/ytdlp/runner.h"
#include "media/ytdlp/ytdlp_testing.h"
#include "platform/env.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"

namespace dovrik::media::ytdlp {
namespace {

using testsupport::HTTPTestServer;

// Names are compared without regard to ASCII case, and the first match wins. The marker for an
// absent header keeps it apart from one sent with an empty value, so both can be tested with
// EXPECT_EQ.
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
  // A second loopback address gives the media another host than the page. Cookies are scoped by
  // host and not by port, so two servers on one address would not show whether the cookie is held
  // back.
  auto media_server = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(media_server) << media_server.error().Message();
  auto& page = **page_server;
  auto& media = **media_server;
  std::string clip = media.Url("/clip.mp4");
  ASSERT_TRUE(media.SetRoute({{"path", "/clip.mp4"},
                              {"generate", {{"seed", 3}, {"size", 4096}}},
                              {"content_type", "video/mp4"}}));
  ASSERT_TRUE(page.SetRoute({{"path", "/watch"},
                             {"prefix", true},
                             {"content_type", "text/html"},
                             {"body", "<html><head><title>Clip</title></head><body><video src=\"" +
                                          clip + "\"></video></body></html>"}}));

  platform::ScopedTempDir dir("dovrik-ytdlp-real");
  Request req{.url = page.Url("/watch/it's"),
              .headers = {{"X-Plain", "plain-value"}},
              .secret = {{"X-Client", "secret-value"}, {"Cookie", "sid=cookie-value"}},
              .socket_timeout = 10};
  // CommonArgs yields three things used at different times: args for the command line, config for
  // standard input, and cleanup, which has to wait until the process has ended.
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
  // Runs before the next assertion, because a failed ASSERT returns from the test at once and
  // would skip it.
  common->cleanup();
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0) << err.String() << out.String();
  // The three header values all contain "value", so one substring search shows that none of them
  // reached the command line, which other local processes can usually read.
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

// Every regular file below root that does not lie below dir.
std::vector<std::string> FilesOutside(const std::string& root, const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    // The slash added to dir makes this a test of whole folder names: with dir "/t/task",
    // "/t/task/x" is left out but "/t/task2/x" is reported.
    if (it->is_regular_file() && !path.starts_with(dir + "/")) out.push_back(path);
  }
  return out;
}

// Media whose title names the parent folder and whose uploader holds a "/", with the real yt-dlp
// filling in the template: its generic extractor titles a link by its file name, decoded
// ("%2E%2E.mp4" is ".."), and reads a page's VideoObject for its title and uploader. The template's
// folders are made below the task folder, each named by what the fields filled in made safe
// (yt-dlp writes a folder's last dot "#", our rules drop a leading ".."); nothing lands outside
// it, and a template that climbs is refused before yt-dlp runs.
TEST(RealYtDlp, TemplateFoldersStayInTheTaskFolderWhateverThePageSays) {
  auto path = platform::LookPath("yt-dlp", platform::Getenv("PATH"));
  if (!path.has_value()) GTEST_SKIP() << "yt-dlp is not installed";
  auto server = HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& site = **server;
  // The prefix route answers for any name below /v/, so each link in the table can carry its own
  // encoded file name and still get the same 4096 bytes.
  ASSERT_TRUE(site.SetRoute({{"path", "/v/"},
                              {"prefix", true},
                              {"generate", {{"seed", 5}, {"size", 4096}}},
                              {"content_type", "video/mp4"}}));
  const std::string ld = core::Json{{"@context", "https://schema.org"},
                                    {"@type", "VideoObject"},
                                    {"name", ".."},
                                    {"author", "a/b"},
                                    {"contentUrl", site.Url("/v/clip.mp4")}}
                             .dump();
  ASSERT_TRUE(site.SetRoute({{"path", "/page"},
                              {"content_type", "text/html"},
                              {"body", "<html><head><title>x</title><script type=\"application/"
                                       "ld+json\">" + ld + "</script></head><body></body></html>"}}));
  struct Row {
    std::string link;   // below the site
    std::string tmpl;
    // Where the file lands below the task folder; "" for a refusal, "?" for either.
    std::string want;
    std::string error;  // the refusal's message, "*" for any
  };
  // Decodes to "../../x.mp4", while in the URL it is a single path segment, so the climb appears
  // once the title is taken from the file name.
  const std::string climbing = "v/%2E%2E%2F%2E%2E%2Fx.mp4";
  const Row rows[] = {
      {"page", "%(uploader)s/%(title)s/%(title)s - x.%(ext)s",
       "a\u29F8b/.#/.. - x.mp4"},
      {"page", "%(uploader)s\\%(title)s.%(ext)s", "a\u29F8b/...mp4"},
      {"v/%2E%2E.mp4", "%(title)s/%(title)s/x.%(ext)s", ".#/.#/x.mp4"},
      {climbing, "%(title)s/x.%(ext)s", "\u29F8..\u29F8x/x.mp4"},
      {climbing, "%(title)s.%(ext)s", "..\u29F8..\u29F8x.mp4"},
      {"v/%2E%2E.mp4", "", ".. [..].mp4"},
      {"v/%2E%2E.mp4", "x/../%(title)s", "",
       "unsafe_path: invalid media file name template: '..' is not allowed"},
      // Names that come out empty or "..": written in the task folder, or not at all.
      {"v/%2E%2E.mp4", "%(title)s%(ext).0s", "?"},
      {"v/%2E.mp4", "%(title).0s/%(title).0s%(ext).0s", "?"},
      {"v/%2E%2E.mp4", "%(title)s/%(title)s%(ext).0s", "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link + " with " + row.tmpl);
    // A fresh root for each row keeps a file left by one from failing the next. The task folder
    // sits three levels down, so a name that climbs two levels, as "../../x" would, still lands
    // below root, where FilesOutside finds it.
    platform::ScopedTempDir root("dovrik-ytdlp-title");
    const std::string task = root.Path() + "/a/b/task";
    std::filesystem::create_directories(task);
    Runner runner{.cmd = {.path = *path, .dir = root.Path() + "/work"}};
    auto out = runner.Download(
        core::Context::Background(),
        {.request = {.url = site.Url("/" + row.link), .socket_timeout = 10},
         .temp_dir = task,
         .output_template = row.tmpl,
         .max_name_len = 200,
         .report = std::make_shared<testsupport::RecordingReporter>()});
    // Checked ahead of the branches below, so it holds for the refused row and the "?" rows too.
    // The work folder is also under root, so a run must leave no regular file there either.
    EXPECT_EQ(FilesOutside(root.Path(), task), std::vector<std::string>{});
    if (row.want == "?") continue;
    if (row.want.empty()) {
      ASSERT_FALSE(out.has_value());
      if (row.error != "*") {
        EXPECT_EQ(out.error().Message(), row.error);
      }
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    ASSERT_EQ(out->main.size(), 1u);
    EXPECT_EQ(out->main[0], task + "/" + row.want);
    EXPECT_EQ(std::filesystem::file_size(out->main[0]), 4096u);
    // No folder yt-dlp made is left beside the settled ones.
    for (const auto& e : std::filesystem::recursive_directory_iterator(task)) {
      EXPECT_EQ(e.path().filename().string().find(kFolderMark), std::string::npos) << e.path();
    }
  }
}

// The real yt-dlp and FFmpeg with an nginx on loopback serving a folder of media made by FFmpeg.
struct RealMedia {
  // Declared first because site and task are built from it, and because members are destroyed in
  // reverse order: nginx goes before the folder it serves.
  platform::ScopedTempDir root{"dovrik-ytdlp-media"};
  std::string site = root.Path() + "/site";
  std::string task = root.Path() + "/task";
  std::unique_ptr<testsupport::Nginx> nginx;
  Runner runner;
  // Empty means ready. The constructor can return early with nginx still null, so a test checks
  // this before it calls Options or uses nginx.
  std::string skip;  // why the test cannot run

  explicit RealMedia(const std::string& limit_rate = "") {
    auto ytdlp = platform::LookPath("yt-dlp", platform::Getenv("PATH"));
    auto tools = ffmpeg::testing::RealRunner();
    if (!ytdlp.has_value() || tools.ffmpeg.empty()) {
      skip = "yt-dlp or ffmpeg is not installed";
      return;
    }
    std::filesystem::create_directories(site + "/hls");
    std::filesystem::create_directories(task);
    runner = Runner{.cmd = {.path = *ytdlp, .dir = root.Path() + "/work"}, .ffmpeg = tools.ffmpeg};
    // Both outputs share these inputs and codecs and add their own last arguments: a 4-second test
    // picture at 25 frames a second, 100 frames in all, with a 440 Hz tone.
    const std::vector<std::string> source = {
        "-f",   "lavfi",   "-i",       "testsrc=size=320x240:rate=25:duration=4",
        "-f",   "lavfi",   "-i",       "sine=frequency=440:duration=4",
        "-c:v", "libx264", "-pix_fmt", "yuv420p",
        "-b:v", "2M",      "-c:a",     "aac"};
    std::vector<std::string> mp4 = source;
    mp4.push_back(site + "/clip.mp4");
    std::vector<std::string> hls = source;
    hls.insert(hls.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                           site + "/hls/index.m3u8"});
    for (const auto& args : {mp4, hls}) {
      // Generate hands back its error as text, empty on success. ADD_FAILURE stands here because
      // gtest's ASSERT macros cannot be used in a constructor; skip then carries the same text to
      // the test.
      if (auto err = ffmpeg::testing::Generate(args); !err.empty()) {
        ADD_FAILURE() << err;
        skip = err;
        return;
      }
    }
    testing::WriteText(site + "/page.html",
                       "<html><head><title>Nothing</title></head><body>text only</body></html>");
    auto started = testsupport::Nginx::Start({.root = site, .limit_rate = limit_rate});
    if (!started.has_value()) {
      ADD_FAILURE() << started.error().Message();
      skip = "nginx did not start";
      return;
    }
    nginx = std::move(*started);
  }

  // Needs a RealMedia whose skip is empty, as it dereferences nginx. The limiter is left for the
  // test to set; without one, Download puts in an unlimited limiter.
  DownloadOptions Options(const std::string& path,
                          std::shared_ptr<testsupport::RecordingReporter> report) const {
    return {.request = {.url = nginx->Url(path), .socket_timeout = 20},
            .temp_dir = task,
            .max_name_len = 200,
            .report = std::move(report)};
  }
};

TEST(RealYtDlp, DownloadsAnMP4WithProgressAndExactAccounting) {
  // The rate limit stretches the transfer so that progress is reported more than once: at the 2
  // Mbit/s asked for the video, 4 seconds come to about 1 MB, or about a second at 1 MB/s.
  RealMedia media("1m");
  if (!media.skip.empty()) GTEST_SKIP() << media.skip;
  auto report = std::make_shared<testsupport::RecordingReporter>();
  auto limiter = std::make_shared<testing::RecordingLimiter>();
  auto options = media.Options("/clip.mp4", report);
  options.limiter = limiter;
  auto out = media.runner.Download(core::Context::Background(), options);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->main.size(), 1u);
  EXPECT_TRUE(out->main[0].starts_with(media.task + "/")) << out->main[0];
  auto size = std::filesystem::file_size(out->main[0]);
  EXPECT_EQ(size, std::filesystem::file_size(media.site + "/clip.mp4"));

  auto phases = report->Phases();
  ASSERT_GE(phases.size(), 2u);
  // Download reports "connecting" itself before yt-dlp starts; "downloading" has to follow from
  // the output lines it hands to Progress.
  EXPECT_EQ(phases[0], "connecting");
  EXPECT_EQ(phases[1], "downloading");
  auto progress = report->ProgressCalls();
  ASSERT_GE(progress.size(), 2u);
  // Counts may repeat but not go back, and they must end at the file's size. The limiter has to be
  // charged the same total, so no byte is missed or charged twice, in pieces of at most 262144
  // bytes, which is 256 KiB.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
  EXPECT_LT(progress.front().first, progress.back().first);
  EXPECT_EQ(progress.back().first, static_cast<int64_t>(size));
  EXPECT_EQ(limiter->Total(), progress.back().first);
  for (int64_t piece : limiter->Pieces()) EXPECT_LE(piece, 262144);
  // Download deletes its file list once Collect has read it, so the list must not stay among the
  // task's files.
  EXPECT_FALSE(std::filesystem::exists(media.task + "/dovrik-ytdlp-files.txt"));
}

TEST(RealYtDlp, DownloadsAnHLSVideo) {
  RealMedia media;
  if (!media.skip.empty()) GTEST_SKIP() << media.skip;
  auto report = std::make_shared<testsupport::RecordingReporter>();
  auto out =
      media.runner.Download(core::Context::Background(), media.Options("/hls/index.m3u8", report));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->main.size(), 1u);
  // The playlist has to end up as one mp4 file. Its size is tested just for being above zero, as
  // repackaging the stream gives no size known beforehand.
  EXPECT_TRUE(out->main[0].ends_with(".mp4")) << out->main[0];
  EXPECT_GT(std::filesystem::file_size(out->main[0]), 0u);
  // Without a rate limit the transfer may be over almost at once, so a single progress call is
  // enough here.
  EXPECT_GE(report->ProgressCalls().size(), 1u);
}

TEST(RealYtDlp, FailuresAreClassified) {
  RealMedia media;
  if (!media.skip.empty()) GTEST_SKIP() << media.skip;
  struct Case {
    std::string path;
    core::ErrorKind kind;
    std::string reason;
    int64_t code;
  };
  // The cases fail at different points: the first at the HTTP status, which is kept as the code,
  // the second after a page was fetched that holds no media, so its code is 0.
  for (const auto& c : std::vector<Case>{
           {"/missing.mp4", core::ErrorKind::kNotFound, "unavailable", 404},
           {"/page.html", core::ErrorKind::kUnsupported, "unsupported_url", 0},
       }) {
    SCOPED_TRACE(c.path);
    auto report = std::make_shared<testsupport::RecordingReporter>();
    auto out = media.runner.Download(core::Context::Background(), media.Options(c.path, report));
    ASSERT_FALSE(out.has_value());
    auto te = core::AsTaskError(out.error());
    EXPECT_EQ(te->kind, c.kind) << te->Message();
    EXPECT_EQ(te->code, c.code);
    EXPECT_EQ(te->host, "127.0.0.1");
    auto failure = FailureOf(out.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, c.reason);
  }
}

TEST(RealYtDlp, InspectsAnMP4AndAnHLSPlaylist) {
  RealMedia media;
  if (!media.skip.empty()) GTEST_SKIP() << media.skip;
  // A direct file yields formats but no playlist entries. A plain server on loopback belongs to no
  // site yt-dlp knows, which leaves its generic extractor.
  auto mp4 = media.runner.Inspect(core::Context::Background(), false, media.task,
                                  {.url = media.nginx->Url("/clip.mp4")});
  ASSERT_TRUE(mp4.has_value()) << mp4.error().Message();
  EXPECT_FALSE(mp4->info.formats.empty());
  EXPECT_TRUE(mp4->hls.empty());
  EXPECT_EQ(mp4->info.extractor, "Generic");

  // An empty folder is passed here where the call above passes the task folder, so both forms are
  // exercised.
  auto hls = media.runner.Inspect(core::Context::Background(), false, "",
                                  {.url = media.nginx->Url("/hls/index.m3u8")});
  ASSERT_TRUE(hls.has_value()) << hls.error().Message();
  ASSERT_FALSE(hls->hls.empty());
  EXPECT_EQ(hls->hls.front().playlist, media.nginx->Url("/hls/index.m3u8"));
  EXPECT_FALSE(hls->info.drm);
}

}  // namespace
}  // namespace dovrik::media::ytdlp
