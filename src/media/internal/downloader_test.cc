// The media downloader over a real service: probes answered by a stand-in yt-dlp printing chosen
// page descriptions, and runs against ffmpeg-made HLS, DASH and mp4 files served by nginx, with
// no yt-dlp on the service's search path unless a test puts one there.
#include "media/internal/downloader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/json.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/media_testing.h"
#include "media/service.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;
using testsupport::RecordingReporter;

// A yt-dlp whose inspection prints <bin>/answer.json.
std::string AnsweringYtDlp(const std::string& bin) {
  // The version query is answered first and exits. Other calls drain standard input before
  // printing, so a caller that writes to the pipe can finish. The answer file is read on each
  // call, which lets a test change the page between probes without a new script.
  return "#!/bin/sh\n"
         "case \"$*\" in *--version*) echo 2025.11.20; exit 0 ;; esac\n"
         "cat >/dev/null\n"
         "cat '" + bin + "/answer.json'\n";
}

// A size of zero leaves "filesize" out, which is how a row describes a format of unknown size. A
// codec of "none" marks a track the format lacks.
core::Json Format(const std::string& id, const std::string& vcodec, const std::string& acodec,
                  int64_t size, bool drm = false) {
  core::Json f = {{"format_id", id}, {"protocol", "https"}, {"ext", "mp4"},
                  {"url", "http://127.0.0.1:1/" + id}, {"vcodec", vcodec}, {"acodec", acodec}};
  if (size > 0) f["filesize"] = size;
  if (drm) f["has_drm"] = true;
  return f;
}

// Holds just the fields these tests need; a caller adds others, such as "is_live", to the returned
// object.
core::Json Page(const std::string& title, core::Json formats) {
  return {{"id", "v1"},
          {"title", title},
          {"extractor_key", "Generic"},
          {"webpage_url", "http://127.0.0.1:1/watch?v=1"},
          {"formats", std::move(formats)}};
}

// A decimal megabyte, so 23 * kMB is exactly 23000000 bytes.
constexpr int64_t kMB = 1000 * 1000;

// The address is an HLS playlist in each row, yet only the media kind is accepted: CanHandle goes
// by the kind and does not look at the address.
TEST(MediaDownloader, NameAndTasks) {
  MediaHome home;
  home.Start();
  Downloader d(home.svc);
  EXPECT_EQ(d.Name(), "media");
  for (auto [kind, want] : {std::pair{core::Kind::kMedia, true}, {core::Kind::kHTTP, false},
                            {core::Kind::kNone, false}}) {
    core::Task t;
    t.kind = kind;
    t.url = "https://a.example/v.m3u8";
    EXPECT_EQ(d.CanHandle(t), want) << static_cast<int>(kind);
  }
}

// The rows share one service. Each rewrites the answer file and the container setting, then probes
// the same address, so the differences in the result come from those two inputs.
TEST(MediaProbe, SizesNamesAndLiveMedia) {
  MediaHome home;
  home.Tool("yt-dlp", AnsweringYtDlp(home.bin()));
  home.Start();
  Downloader d(home.svc);
  // The entries carry no formats, so the expected size is -1, and the name comes from the
  // playlist's title rather than from an entry.
  core::Json playlist = {
      {"_type", "playlist"},
      {"id", "p1"},
      {"title", "Season One"},
      {"webpage_url", "http://127.0.0.1:1/list"},
      {"extractor_key", "Generic"},
      {"entries",
       {{{"id", "e1"}, {"title", "First"}, {"url", "http://127.0.0.1:1/e1"}},
        {{"id", "e2"}, {"title", "Second"}, {"url", "http://127.0.0.1:1/e2"}}}}};
  core::Json live = Page("On air", {Format("m", "h264", "aac", 0)});
  live["is_live"] = true;
  struct Row {
    std::string name;
    core::Json answer;
    std::string container;  // media.preferredContainer
    std::string want_name;
    int64_t want_size;
    std::string want_error;  // empty: success
  };
  // The sizes show how formats add up. With separate tracks, the 20 MB video and the 3 MB audio
  // give 23 MB although a muxed 15 MB format is listed. With only muxed formats the larger one, 15
  // MB, counts. The protected 50 MB video is passed over, which leaves 10 + 3 = 13 MB. A size of
  // -1 means that none is known.
  const Row rows[] = {
      {"video and audio apart",
       Page("Talk", {Format("v1", "h264", "none", 10 * kMB), Format("v2", "h264", "none", 20 * kMB),
                     Format("a", "none", "aac", 3 * kMB), Format("m", "h264", "aac", 15 * kMB)}),
       "mp4", "Talk.mp4", 23 * kMB, ""},
      {"only muxed",
       Page("Talk", {Format("m1", "h264", "aac", 15 * kMB), Format("m2", "h264", "aac", 12 * kMB)}),
       "mkv", "Talk.mkv", 15 * kMB, ""},
      {"no sizes", Page("Talk", {Format("m", "h264", "aac", 0)}), "", "Talk.mp4", -1, ""},
      {"a DRM format is ignored",
       Page("Talk", {Format("v", "h264", "none", 10 * kMB), Format("a", "none", "aac", 3 * kMB),
                     Format("d", "h264", "none", 50 * kMB, true)}),
       "mp4", "Talk.mp4", 13 * kMB, ""},
      {"playlist", playlist, "", "Season One.mp4", -1, ""},
      {"live", live, "mp4", "", 0, "unsupported: live streams are not supported"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ffmpeg::testing::WriteText(home.bin() + "/answer.json", r.answer.dump());
    // An empty container makes Probe fall back to "mp4", which the rows "no sizes" and "playlist"
    // rely on.
    home.box.Change([&](core::Settings& s) { s.media.preferred_container = r.container; });
    auto got = d.Probe(core::Context::Background(), {},
                       {.url = "http://127.0.0.1:1/watch?v=1", .media = true});
    // The expected text joins the kind and the message of the task error. The loop then moves on,
    // since a failed probe has no result to compare.
    if (!r.want_error.empty()) {
      ASSERT_FALSE(got);
      auto te = core::As<core::TaskError>(got.error());
      ASSERT_TRUE(te) << got.error().Message();
      EXPECT_EQ(std::string(core::ToString(te->kind)) + ": " + te->message, r.want_error);
      EXPECT_EQ(te->op, "probe");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->name, r.want_name);
    EXPECT_EQ(got->size, r.want_size);
    EXPECT_EQ(got->kind, core::Kind::kMedia);
    EXPECT_EQ(got->category, "video");
    EXPECT_TRUE(got->resumable);
    EXPECT_EQ(got->url, "http://127.0.0.1:1/watch?v=1");
    ASSERT_TRUE(got->media);
    EXPECT_EQ(got->final_url, got->media->webpage_url);
    // The expected title is the file name up to its last dot, so "Talk.mkv" gives "Talk". This
    // works because the titles in the rows pass into file names unchanged; a title with characters
    // that need replacing would need a column of its own.
    EXPECT_EQ(got->meta["mediaTitle"], r.want_name.substr(0, r.want_name.rfind('.')));
    EXPECT_EQ(got->meta["mediaExtractor"], "Generic");
  }

  // A service that allows live streams names them like any other page.
  MediaHome open;
  // Permission for live streams is part of the options passed to Start, so this case needs a home
  // and a service of its own.
  open.Tool("yt-dlp", AnsweringYtDlp(open.bin()));
  ffmpeg::testing::WriteText(open.bin() + "/answer.json", live.dump());
  open.Start([](Options& o) { o.allow_live_streams = true; });
  Downloader allowing(open.svc);
  auto got = allowing.Probe(core::Context::Background(), {}, {.url = "http://127.0.0.1:1/live"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "On air.mp4");
}

// One HLS and one DASH rendition of a short clip, the same HLS playlist under a name without
// extension, an mp4 without extension, a SAMPLE-AES playlist and a web page, served by nginx.
class MediaRun : public ::testing::Test {
 protected:
  // The media files are made once for the whole suite because encoding is slow. Error texts are
  // joined into made_; if it is not empty, the steps that need the files are left out and SetUp
  // skips each test with that text.
  static void SetUpTestSuite() {
    root_ = new platform::ScopedTempDir("dovrik-media-run");
    const std::string r = root_->Path();
    std::filesystem::create_directories(r + "/Talk");
    made_ = ffmpeg::testing::Generate(HLSArgs(r + "/Talk")) +
            ffmpeg::testing::Generate(DASHArgs(r + "/Talk/index.mpd")) +
            ffmpeg::testing::MakeMP4(r + "/clip.mp4");
    if (!made_.empty()) return;
    // The copy stays beside the original, so segment names relative to the playlist still resolve.
    // Only the manifest extension is gone.
    std::filesystem::copy_file(r + "/Talk/index.m3u8", r + "/Talk/feed");
    std::filesystem::rename(r + "/clip.mp4", r + "/clip");
    // The segment s0.ts is not created here. The key line alone has to lead to the refusal, before
    // a segment is needed.
    ffmpeg::testing::WriteText(
        r + "/drm.m3u8",
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
        "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
    ffmpeg::testing::WriteText(r + "/page.html", "<html><body>a page</body></html>");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // HLS segments are cut at key frames, so the short key frame distance set by -g is what lets the
  // one-second segment length take effect.
  static std::vector<std::string> HLSArgs(const std::string& dir) {
    auto args = ffmpeg::testing::TestSource(2);
    args.insert(args.end(), {"-c:v", "libx264", "-g", "10", "-c:a", "aac", "-hls_time", "1",
                             "-hls_playlist_type", "vod", "-hls_segment_filename",
                             dir + "/s%03d.ts", dir + "/index.m3u8"});
    return args;
  }
  // Video is mapped from the first input and audio from the second, so the manifest lists them as
  // separate tracks and a download has to join them.
  static std::vector<std::string> DASHArgs(const std::string& mpd) {
    auto args = ffmpeg::testing::TestSource(2);
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "10", "-c:a",
                             "aac", "-seg_duration", "1", "-f", "dash", mpd});
    return args;
  }

  // A missing nginx, FFmpeg or test file skips the test instead of failing it, since it says
  // nothing about the downloader.
  void SetUp() override {
    if (!made_.empty()) GTEST_SKIP() << made_;
    auto n = testsupport::Nginx::Start({.root = root_->Path()});
    if (!n) GTEST_SKIP() << n.error().Message();
    nginx_ = std::move(*n);
    // The real FFmpeg joins separate tracks; yt-dlp stays missing.
    const ffmpeg::Runner real = ffmpeg::testing::RealRunner();
    if (real.ffmpeg.empty() || real.ffprobe.empty()) GTEST_SKIP() << "no ffmpeg";
    std::filesystem::create_symlink(real.ffmpeg, home_.bin() + "/ffmpeg");
    std::filesystem::create_symlink(real.ffprobe, home_.bin() + "/ffprobe");
    // Without retries a missing file fails at once, and repeated attempts do not blur the request
    // counts taken from the access log.
    home_.box.Change([](core::Settings& s) {
      s.downloads.retry.max_retries = 0;
      s.media.concurrent_fragments = 2;
    });
  }

  // A job for the address; a fresh temporary folder each time.
  core::Job Job(const std::string& url, const std::string& engine = "",
                const std::string& state = "") {
    // The running number gives each job its own id and folder, so partial files of one run cannot
    // be picked up by the next. The state text is copied byte for byte; an empty one stands for a
    // first run.
    core::Job job;
    job.task.id = "t" + std::to_string(++jobs_);
    job.task.kind = core::Kind::kMedia;
    job.task.url = url;
    job.task.name = "media";
    if (!engine.empty()) job.task.options.media = core::MediaOptions{.engine = engine};
    job.state = core::Bytes(state.begin(), state.end());
    job.temp_dir = temp_.Path() + "/" + job.task.id;
    std::filesystem::create_directories(job.temp_dir);
    job.report = std::make_shared<RecordingReporter>();
    return job;
  }
  // The cast is unchecked, so this is valid only for jobs whose reporter is a RecordingReporter,
  // as Job sets it.
  static RecordingReporter& Rec(const core::Job& job) {
    return static_cast<RecordingReporter&>(*job.report);
  }
  // For another type of error the text includes its message, so a failed comparison shows what
  // came instead.
  static std::string Kind(const core::Error& err) {
    auto te = core::As<core::TaskError>(err);
    return te ? std::string(core::ToString(te->kind)) : "not a task error: " + err.Message();
  }
  // Requests of the access log for path since line from, and those of them asking the first 4 KiB.
  std::pair<size_t, size_t> Requests(const std::string& path, size_t from) const {
    // The path is matched together with its quotes, so "/clip" does not count a request for
    // "/clip.mp4". The caller passes the log's earlier length to leave out older requests.
    auto log = nginx_->AccessLog();
    size_t all = 0, sniffs = 0;
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].find("\"" + path + "\"") == std::string::npos) continue;
      ++all;
      // The range is inclusive: 0-4095 is 4096 bytes, the mark by which a sniff is told from a
      // download.
      if (log[i].find("bytes=0-4095") != std::string::npos) ++sniffs;
    }
    return {all, sniffs};
  }
  // The service starts on first use, after SetUp has placed the FFmpeg links and changed the
  // settings. A test that needs other settings must change home_ before its first call.
  Downloader& D() {
    if (!d_) {
      home_.Start();
      d_ = std::make_unique<Downloader>(home_.svc);
    }
    return *d_;
  }

  // Shared by the tests of the suite and only read after SetUpTestSuite, while the members below
  // are made anew for each test.
  static inline platform::ScopedTempDir* root_ = nullptr;
  static inline std::string made_;
  MediaHome home_;
  platform::ScopedTempDir temp_{"dovrik-media-jobs"};
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::unique_ptr<Downloader> d_;
  int jobs_ = 0;
};

TEST_F(MediaRun, TheEngineOfTheStateOrOfTheAddress) {
  struct Row {
    std::string name;
    std::string path;
    std::string state;
    std::string want_engine;  // while it runs
    std::string want_result;  // the finished file's
    bool may_sniff;
  };
  // The label reported during the run and the one in the result differ for plain files:
  // "native-file" names the kind being read, "native-direct" comes with the finished file. For HLS
  // and DASH both are the same. The state that is an array holds no usable engine, so the address
  // decides as if there were no state.
  const Row rows[] = {
      // The state's engine wins: the file is read as such without a look at its first bytes.
      {"direct in the state", "/clip", R"({"v":1,"engine":"direct"})", "native-file", "native-direct",
       false},
      {"a state that is no object", "/Talk/index.mpd", R"(["direct"])", "native-dash", "native-dash", false},
      {"auto on a DASH manifest", "/Talk/index.mpd", "", "native-dash", "native-dash", false},
      {"auto on an HLS playlist", "/Talk/index.m3u8", "", "native-hls", "native-hls", false},
      // No yt-dlp, no manifest extension: the sniff finds a media file.
      {"auto on a file named like a page", "/clip", "", "native-file", "native-direct", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one nginx and its log, so the length before the run marks where this row's
    // requests begin.
    const size_t before = nginx_->AccessLog().size();
    auto job = Job(nginx_->Url(r.path), "", r.state);
    auto res = D().Run(core::Context::Background(), job);
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(res->files.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(res->files[0]));
    EXPECT_TRUE(res->staged);
    EXPECT_EQ(res->meta["mediaEngine"], r.want_result);
    auto meta = Rec(job).MetaSeen();
    EXPECT_EQ(meta["mediaEngine"], r.want_engine);
    EXPECT_EQ(meta["mediaError"], "");
    auto [all, sniffs] = Requests(r.path, before);
    EXPECT_GE(all, 1u);
    // The flag only forbids a sniff where it is false. A row that sets it to true accepts a run
    // with or without one.
    if (!r.may_sniff) {
      EXPECT_EQ(sniffs, 0u);
    }
    // At least one state must have been saved, since that is what a later run reads to find its
    // engine.
    ASSERT_FALSE(Rec(job).States().empty());
  }
}

TEST_F(MediaRun, WithoutYtDlpAStreamIsHandedToTheNativeEngine) {
  // An address without a manifest extension whose content is a playlist.
  auto job = Job(nginx_->Url("/Talk/feed"));
  auto res = D().Run(core::Context::Background(), job);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  auto meta = Rec(job).MetaSeen();
  EXPECT_EQ(meta["mediaEngine"], "native-hls");
  EXPECT_EQ(meta["mediaError"], "");
  // The log line, seen exactly once, proves that yt-dlp was tried first and then handed over. The
  // engine label alone would look the same if the native engine had been picked at the start.
  EXPECT_EQ(Rec(job).Count("yt-dlp does not read this address; its content is a stream, read by "
                           "the native engine"),
            1u);

  // yt-dlp chosen by the task: its failure is final, the address is never fetched.
  size_t before = nginx_->AccessLog().size();
  // The mixed case is deliberate: the name is accepted in this form and reported as "ytdlp".
  auto named = Job(nginx_->Url("/Talk/feed"), "YtDlp");
  auto refused = D().Run(core::Context::Background(), named);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Kind(refused.error()), "tool_missing");
  EXPECT_EQ(Rec(named).MetaSeen()["mediaEngine"], "ytdlp");
  // No request at all means that neither the choice of the engine nor the failure led to a look at
  // the content.
  EXPECT_EQ(Requests("/Talk/feed", before).first, 0u);

  // A page whose content is no stream keeps yt-dlp's failure.
  before = nginx_->AccessLog().size();
  auto page = Job(nginx_->Url("/page.html"), "auto");
  auto failed = D().Run(core::Context::Background(), page);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Kind(failed.error()), "tool_missing");
  // One request in total, and that one is the sniff: the page is looked at once and not
  // downloaded.
  EXPECT_EQ(Requests("/page.html", before), std::make_pair(size_t{1}, size_t{1}));
  // The sniff found no stream, so Run returned before it could change the label to a native one.
  EXPECT_EQ(Rec(page).MetaSeen()["mediaEngine"], "ytdlp");
}

TEST_F(MediaRun, FailuresAndTheirReasons) {
  // A label longer than 63 bytes fails name resolution without leaving the machine.
  const std::string unresolvable = "http://" + std::string(70, 'a') + ".example/v.m3u8";
  struct Row {
    std::string name;
    std::string url;
    // Changes the job just before the run; null leaves it as Job made it.
    std::function<void(core::Job&)> edit;
    std::string want;       // kind of the task error, or the validation's field
    std::string want_meta;  // mediaError after the run
  };
  // The bad cookie policy is paired with the protected playlist, so getting the policy's field
  // error also shows that the policy is checked before the playlist is read.
  const Row rows[] = {
      // dns stands for the reason network, whose kind is network: no mediaError.
      {"dns", unresolvable, nullptr, "dns", ""},
      {"missing", nginx_->Url("/gone.m3u8"), nullptr, "not_found", "unavailable"},
      {"SAMPLE-AES", nginx_->Url("/drm.m3u8"), nullptr, "drm_protected", "drm"},
      {"not http", "ftp://127.0.0.1/v.m3u8", nullptr, "invalid_input", ""},
      {"cookie policy", nginx_->Url("/drm.m3u8"),
       [](core::Job& j) { j.task.options.cookies_policy = "sometimes"; }, "cookiesPolicy", ""},
      {"engine", nginx_->Url("/clip"),
       [](core::Job& j) { j.task.options.media = core::MediaOptions{.engine = "torrent"}; },
       "media.engine", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto job = Job(r.url);
    // Plants an old reason. Each row must end with its own reason or an empty one, which proves
    // that Run clears the entry even when the address or the policy is rejected early.
    Rec(job).Meta("mediaError", "left by an earlier run");
    if (r.edit) r.edit(job);
    auto res = D().Run(core::Context::Background(), job);
    ASSERT_FALSE(res);
    // Rejected options come back as a validation error, which is compared by field; other failures
    // are compared by their kind. The column "want" holds whichever applies to the row.
    if (auto v = core::As<core::ValidationError>(res.error())) {
      EXPECT_EQ(v->field, r.want);
    } else {
      EXPECT_EQ(Kind(res.error()), r.want) << res.error().Message();
    }
    EXPECT_EQ(Rec(job).MetaSeen()["mediaError"], r.want_meta);
  }

  // A cancelled run answers the context's error and names no reason.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The context has ended before Run begins. The address is the missing playlist that gives
  // "unavailable" in the table above, so an empty reason shows that the cancel takes precedence.
  cancel();
  auto job = Job(nginx_->Url("/gone.m3u8"));
  auto res = D().Run(ctx, job);
  ASSERT_FALSE(res);
  // Either form is accepted: an error that wraps the cancel, or the context's own error.
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled) || res.error() == ctx.Err())
      << res.error().Message();
  EXPECT_EQ(Rec(job).MetaSeen()["mediaError"], "");
}

}  // namespace
}  // namespace dovrik::media
