// The yt-dlp road of media tasks and its stream fallback, with a stand-in yt-dlp that writes into
// the job's temporary folder what a real one would, real FFmpeg-made streams on nginx and loopback
// HTTP, and Debian's yt-dlp once end to end.
#include "media/internal/ytdlp_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/enum_names.h"
#include "core/errors.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/fallback.h"
#include "media/internal/media_testing.h"
#include "media/internal/stream_fallback.h"
#include "media/internal/task_rules.h"
#include "media/internal/ytdlp_road_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"

namespace dovrik::media {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::ReadLines;
using ffmpeg::testing::WriteText;
using testing::MediaHome;
using testsupport::RecordingReporter;
using namespace testing::road;  // NOLINT: the stand-in and its lines

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH is the one answer that
// means gone; EPERM would mean that it still lives.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Common ground for the tests of the yt-dlp road: a media home whose yt-dlp is a shell script, a
// job folder, a web root that nginx can serve, and a recorder for what the task reports. A test
// calls Start with the script's behaviour before Run. The run counters live in the home folder and
// keep growing through the whole test, while rec_ can be replaced between runs to look at one run
// alone.
class YtDlpRoad : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_.Path() + "/job"); }

  // The service with the stand-in, FFmpeg (unless without_ffmpeg) and a real clock, so the
  // transient retry waits only its 10 ms.
  void Start(const std::string& body, bool with_ffmpeg = true) {
    // The tools are put in place before the service starts, so that its discovery can find them.
    home_.Tool("yt-dlp", RoadYtDlp(home_.dir.Path(), body));
    if (with_ffmpeg) LinkFFmpeg();
    home_.Start([](Options& o) {
      o.clock = &core::SystemClock();
      o.transient_retry_wait = std::chrono::milliseconds(10);
    });
  }
  void LinkFFmpeg() {
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      // Looks the real tools up on PATH and links them in; a tool that is not installed is simply
      // left out.
      auto found = platform::LookPath(tool, platform::Getenv("PATH"));
      if (found) fs::create_symlink(*found, home_.bin() + "/" + tool);
    }
  }
  // Tests that make or download real streams ask this first and skip themselves when FFmpeg is
  // missing.
  bool HaveFFmpeg() const { return !ffmpeg::testing::RealRunner().ffmpeg.empty(); }

  // A job for the default page with an empty state, so a run must save the yt-dlp state itself. It
  // takes whatever recorder rec_ holds at the time; a test that replaces rec_ has to do so before
  // calling Job.
  core::Job Job(std::string url = std::string(kPage)) {
    core::Job job;
    job.task.url = url;
    job.task.name = "watch";
    job.temp_dir = tmp_.Path() + "/job";
    job.limiter = std::make_shared<core::UnlimitedLimiter>();
    job.report = rec_;
    return job;
  }
  // Carries no cookies, secret headers or login; the tests about those add them to the result.
  NetParams Params(const core::Job& job) const {
    return NetParams{.url = job.task.url, .referer = job.task.referer, .user_agent = "road-test"};
  }
  // Uses the "fallback" policy. Tests that need the "always" policy call RunYtDlp directly.
  core::Result<core::JobResult> Run(const core::Job& job, const core::MediaOptions& options = {},
                                    const core::Context& ctx = core::Context::Background()) {
    return RunYtDlp(*home_.svc, ctx, job, "fallback", Params(job), options);
  }
  core::Result<core::JobResult> Run(const core::Job& job, const NetParams& params,
                                    const core::MediaOptions& options = {}) {
    return RunYtDlp(*home_.svc, core::Context::Background(), job, "fallback", params, options);
  }
  // The streams the browser reported for the page, as an information request keeps them.
  void KnownStreams(const std::vector<core::MediaStream>& streams) {
    // Stored under the address of kPage, so only jobs for that page find these streams.
    home_.svc->recipes().PutPageStreams({std::string(kPage)}, streams, 0,
                                        core::SystemClock().Now());
  }
  // Counts since the start of the test, over all jobs run so far, not just the last one.
  int Runs(const std::string& mode) const { return RunsOf(home_.dir.Path(), mode); }
  std::vector<std::string> RunLines() const { return ReadLines(home_.dir.Path() + "/runs"); }
  static std::string KindOf(const core::Error& err) {
    auto te = core::AsTaskError(err);
    return std::string(core::ToString(te->kind));
  }
  // An empty string stands for a key that was never reported, so comparing with "" checks its
  // absence.
  std::string MetaOf(const std::string& key) const {
    auto meta = rec_->MetaSeen();
    return meta.contains(key) ? meta[key] : "";
  }

  // Starts nginx over www_ with v.m3u8, a playlist whose segments are missing; false (with
  // www_error_) when nginx cannot run here.
  bool Serve() {
    // A playlist that parses well but whose two segments do not exist: a fallback can choose this
    // stream and then fails while downloading it.
    WriteText(www_.Path() + "/v.m3u8",
              "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ngone0.ts\n#EXTINF:2,\ngone1.ts\n"
              "#EXT-X-ENDLIST\n");
    auto n = testsupport::Nginx::Start({.root = www_.Path()});
    if (!n) {
      www_error_ = n.error().Message();
      return false;
    }
    nginx_ = std::move(*n);
    return true;
  }

  MediaHome home_;
  platform::ScopedTempDir tmp_{"dovrik-road"};
  platform::ScopedTempDir www_{"dovrik-road-www"};
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::string www_error_;
  // Shared with the job; when a test assigns a new recorder, a job made earlier keeps the old one.
  std::shared_ptr<RecordingReporter> rec_ = std::make_shared<RecordingReporter>();
};

TEST_F(YtDlpRoad, OutputsAndCopies) {
  struct Row {
    std::string name;
    std::string body;
    bool playlist;
    std::vector<std::string> main;   // in order
    std::vector<std::string> sides;  // sorted
    std::string media_files;         // "" : none
    std::string removed;             // "" : no copies line
  };
  // A, B and C hold the same four bytes and D four others. The subtitles are written straight into
  // the folder instead of through out, so they are not in yt-dlp's file list and must turn up as
  // side files.
  const std::string same = "out A.mp4 same; out B.mp4 same; out C.mp4 same; out D.mp4 diff\n"
                           "for s in A B C D; do echo sub > \"$home/$s.en.vtt\"; done\n";
  const std::vector<Row> rows = {
      {"one file", "out Talk.mp4 video\n", false, {"Talk.mp4"}, {}, "", ""},
      {"two files", "out Talk.f1.mp4 one; out Talk.f2.mp4 two\n", false,
       {"Talk.f1.mp4", "Talk.f2.mp4"}, {}, "2", ""},
      // D has A's size but not its bytes: hashed, and kept.
      {"three copies and one other", same, false, {"A.mp4", "D.mp4"}, {"A.en.vtt", "D.en.vtt"},
       "2", "2"},
      {"a playlist keeps its copies", same, true, {"A.mp4", "B.mp4", "C.mp4", "D.mp4"},
       {"A.en.vtt", "B.en.vtt", "C.en.vtt", "D.en.vtt"}, "4", ""},
  };
  // The script reads its behaviour from a file at each run, so one started service serves every
  // row and only that file changes.
  Start(". \"$log/body\"\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one job folder; files left by the row before would count as outputs of this
    // one.
    for (const auto& e : fs::directory_iterator(tmp_.Path() + "/job")) fs::remove_all(e.path());
    WriteText(home_.dir.Path() + "/body", row.body);
    rec_ = std::make_shared<RecordingReporter>();
    auto res = Run(Job(), {.playlist = row.playlist});
    ASSERT_TRUE(res) << core::ErrorText(res);
    std::vector<std::string> names;
    int64_t size = 0;
    for (const auto& f : res->files) {
      names.push_back(fs::path(f).filename().string());
      EXPECT_TRUE(fs::exists(f)) << f;
      size += static_cast<int64_t>(fs::file_size(f));
    }
    // Must hold before the sort below, which steps past the main files with an offset that would
    // otherwise leave the range.
    ASSERT_EQ(names.size(), row.main.size() + row.sides.size());
    // Main files are checked in the order they were reported; only the side files after them are
    // sorted.
    std::sort(names.begin() + static_cast<ptrdiff_t>(row.main.size()), names.end());
    std::vector<std::string> want = row.main;
    want.insert(want.end(), row.sides.begin(), row.sides.end());
    EXPECT_EQ(names, want);
    EXPECT_TRUE(res->staged);
    EXPECT_EQ(res->size, size);
    EXPECT_EQ(res->name, row.main.front());
    EXPECT_EQ(rec_->NameSeen(), row.main.front());
    EXPECT_EQ(res->meta["mediaEngine"], "ytdlp");
    EXPECT_EQ(res->meta.contains("mediaFiles") ? res->meta["mediaFiles"] : "", row.media_files);
    auto copies = rec_->Named("the page gave the same file more than once: one copy is kept");
    // The number counts main files: B and C make "2", although their two subtitles disappear with
    // them.
    EXPECT_EQ(copies.empty() ? "" : copies.front().attrs.at("removed"), row.removed);
    if (!row.removed.empty()) {
      for (const char* gone : {"B.mp4", "C.mp4", "B.en.vtt", "C.en.vtt"}) {
        EXPECT_FALSE(fs::exists(tmp_.Path() + "/job/" + gone)) << gone;
      }
    }
    // The job began without a state, so exactly one save is expected, made before the download.
    ASSERT_EQ(rec_->States().size(), 1u);
    EXPECT_EQ(rec_->States().front(), R"({"v":1,"engine":"ytdlp"})");
    EXPECT_TRUE(rec_->Warnings().empty());
  }

  // The winning step's use of cookies is kept for the site.
  EXPECT_FALSE(home_.svc->recipes().Get("video.example").cookies);
  WriteText(home_.dir.Path() + "/body", "out Signed.mp4 video\n");
  auto signed_in = Job();
  NetParams with_cookies = Params(signed_in);
  with_cookies.cookies = "sid=1";
  // Under "always" the step that wins carries the cookies, and Succeeded writes this over the
  // recipe.
  ASSERT_TRUE(RunYtDlp(*home_.svc, core::Context::Background(), signed_in, "always",
                       with_cookies, {}));
  EXPECT_TRUE(home_.svc->recipes().Get("video.example").cookies);

  // A job whose state already names yt-dlp is not saved again.
  rec_ = std::make_shared<RecordingReporter>();
  WriteText(home_.dir.Path() + "/body", "out Again.mp4 video\n");
  auto job = Job();
  // EngineOfState reads "ytdlp" from this state, which makes Run leave the save out.
  job.state = YtDlpState();
  ASSERT_TRUE(Run(job));
  EXPECT_EQ(rec_->SaveCalls(), 0);
}

TEST_F(YtDlpRoad, FFmpegMissingWarning) {
  Start("out Talk.mp4 video\n", /*with_ffmpeg=*/false);
  struct Row {
    std::string name;
    core::MediaOptions options;
    bool warned;
  };
  // The last two rows are the exceptions in Run: audio only, and a format with a "+", which names
  // a merge.
  const std::vector<Row> rows = {
      {"a video", {}, true},
      {"audio only", {.audio_only = true}, false},
      {"a merged format named", {.format_id = "137+140"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rec_ = std::make_shared<RecordingReporter>();
    (void)Run(Job(), row.options);  // audio without FFmpeg is refused by the runner itself
    // The reported warning and the log line must come together or not at all.
    EXPECT_EQ(rec_->WarningCount("ffmpeg_missing"), row.warned ? 1u : 0u);
    EXPECT_EQ(rec_->Count("ffmpeg is not available: only pre-merged formats can be downloaded "
                          "and nothing is embedded"),
              row.warned ? 1u : 0u);
  }
}

TEST_F(YtDlpRoad, LiveStreamAndFailures) {
  // The script picks its answer by what it reads from standard input, where the page address
  // arrives. The live answer ends with exit status 0 and no file, so the runner has to recognise
  // it from the text.
  Start("case \"$input\" in\n"
        "*live*) echo '[download] Live now: does not pass filter (!is_live), skipping ..' ;;\n"
        "*) echo 'ERROR: [generic] 42: This video is only available for registered users' >&2;"
        " exit 1 ;;\n"
        "esac\n");
  auto res = Run(Job("https://video.example/live/1"));
  ASSERT_FALSE(res);
  auto te = core::AsTaskError(res.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->op, "download");
  EXPECT_EQ(te->message, "live streams are not supported");
  // The live stream answer returns before "mediaError" is set.
  EXPECT_EQ(MetaOf("mediaError"), "");

  // A refusal that is not transient is tried once per step and becomes "mediaError"; the task
  // log holds the failed attempt.
  rec_ = std::make_shared<RecordingReporter>();
  res = Run(Job());
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), "auth_required");
  EXPECT_EQ(MetaOf("mediaError"), "login_required");
  // The counter still holds the live run: one download there and one here make 2, so the refusal
  // was not repeated.
  EXPECT_EQ(Runs("download"), 2);
  auto failed = rec_->Named("media attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs.at("reason"), "login_required");
  EXPECT_EQ(failed[0].attrs.at("cookies"), "false");
  EXPECT_EQ(rec_->Count(kRefusedLine), 0u);
}

// Twice refused on a fragment: one retry, then the stream the page loaded, read natively from
// nginx, with the stream recorded in every state the native engine saved.
TEST_F(YtDlpRoad, TwoRefusalsFallBackToTheKnownStream) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "no ffmpeg";
  if (!Serve()) GTEST_SKIP() << www_error_;
  const std::string root = www_.Path();
  ASSERT_EQ(MakeHLS(root + "/Talk"), "");
  // Every download fails with the same 403 on a fragment, a failure that counts as transient.
  Start("printf '%s\\n' '" + std::string(kFragment403) + "' >&2; exit 1\n");
  const std::string stream = nginx_->Url("/Talk/index.m3u8");
  // The stream must be known before the run; without one there would be nothing to fall back to.
  KnownStreams({{.url = stream, .type = "hls"}});

  auto res = Run(Job());
  ASSERT_TRUE(res) << core::ErrorText(res);
  // The first try and its single retry; the stream itself is then fetched without yt-dlp.
  EXPECT_EQ(Runs("download"), 2);
  auto refused = rec_->Named(kRefusedLine);
  ASSERT_EQ(refused.size(), 1u);
  // The 10 ms come from the retry wait set in Start.
  EXPECT_EQ(refused[0].attrs.at("wait"), "10ms");
  EXPECT_EQ(rec_->Count(kFallbackLine), 1u);
  ASSERT_EQ(res->files.size(), 1u);
  EXPECT_TRUE(fs::exists(res->files[0]));
  EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  EXPECT_EQ(MetaOf("mediaEngine"), "native-hls");
  // The fallback succeeded, so the refusals of yt-dlp must not be left on the task as an error.
  EXPECT_EQ(MetaOf("mediaError"), "");
  // Both refusals were recorded as attempts of their own.
  EXPECT_EQ(rec_->Count("media attempt failed"), 2u);

  auto states = rec_->States();
  // The first state is the one yt-dlp saved; the later ones come from the native engine.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), R"({"v":1,"engine":"ytdlp"})");
  const std::string& last = states.back();
  // The last state has to be enough to find the stream again: its address, its kind and the engine
  // are all read back from the saved bytes.
  auto fb = FallbackOf(core::Bytes(last.begin(), last.end()));
  ASSERT_TRUE(fb) << last;
  EXPECT_EQ(fb->url, stream);
  EXPECT_EQ(fb->kind, "hls");
  EXPECT_NE(last.find(R"("fallback":{"url":")"), std::string::npos) << last;
  EXPECT_EQ(EngineOfState(core::Bytes(last.begin(), last.end())).kind, "hls");
}

TEST_F(YtDlpRoad, NoFallbackForPlaylistsOrWithoutTwoRefusals) {
  if (!Serve()) GTEST_SKIP() << www_error_;
  // One script for both halves: an address with "unsupported" in it fails for good, all others
  // fail with the transient 403.
  Start("case \"$input\" in\n"
        "*unsupported*) echo 'ERROR: Unsupported URL: https://video.example/' >&2 ;;\n"
        "*) printf '%s\\n' '" + std::string(kFragment403) + "' >&2 ;;\n"
        "esac\nexit 1\n");
  KnownStreams({{.url = nginx_->Url("/v.m3u8"), .type = "hls"}});

  // The playlist still gets its transient retry, hence two downloads, but no fallback afterwards.
  auto res = Run(Job(), {.playlist = true});
  ASSERT_FALSE(res);
  EXPECT_EQ(Runs("download"), 2);
  EXPECT_EQ(rec_->Count(kFallbackLine), 0u);
  EXPECT_EQ(MetaOf("mediaError"), "network");
  EXPECT_EQ(KindOf(res.error()), "network");
  // Nothing asked nginx for the stream: the fallback was declined before any request was made.
  EXPECT_TRUE(nginx_->AccessLog().empty());

  // A failure that is not a refusal gets no retry and no fallback.
  rec_ = std::make_shared<RecordingReporter>();
  // This page gets a known stream as well, so its absence cannot be the reason why no fallback
  // happens.
  home_.svc->recipes().PutPageStreams({"https://video.example/unsupported"},
                                      {{.url = nginx_->Url("/v.m3u8"), .type = "hls"}}, 0,
                                      core::SystemClock().Now());
  res = Run(Job("https://video.example/unsupported"));
  ASSERT_FALSE(res);
  // Two downloads from the playlist run plus one here: an unsupported address is not tried again.
  EXPECT_EQ(Runs("download"), 3);
  EXPECT_EQ(MetaOf("mediaError"), "unsupported_url");
  EXPECT_EQ(rec_->Count(kRefusedLine), 0u);
  EXPECT_TRUE(nginx_->AccessLog().empty());
}

// Refused twice on the page, then a failure of another kind on its repaired address: the repaired
// step gets no retry of its own, and the fallback is still tried.
TEST_F(YtDlpRoad, ARefusalOnTheFirstStepStillLeadsToTheFallback) {
  if (!Serve()) GTEST_SKIP() << www_error_;
  // Only the address that still carries utm_source is refused with the 403; the repaired one
  // without it gets another error.
  Start("case \"$input\" in\n"
        "*utm_source*) printf '%s\\n' '" + std::string(kFragment403) + "' >&2 ;;\n"
        "*) echo 'ERROR: Unsupported URL: https://video.example/' >&2 ;;\n"
        "esac\nexit 1\n");
  const std::string page = std::string(kPage) + "&utm_source=mail";
  home_.svc->recipes().PutPageStreams({page}, {{.url = nginx_->Url("/v.m3u8"), .type = "hls"}},
                                      0, core::SystemClock().Now());
  auto res = Run(Job(page));
  ASSERT_FALSE(res);
  // Twice on the page as given and once on the repaired address. The transient retry was spent on
  // the first step, so the third run stays single.
  EXPECT_EQ(Runs("download"), 3);
  EXPECT_EQ(rec_->Count(kRefusedLine), 1u);
  EXPECT_EQ(rec_->Count(kFallbackLine), 1u);
  // The fallback stream has no segments and fails too, with an error that does not replace the
  // yt-dlp failure, so the last step's reason stands.
  EXPECT_EQ(MetaOf("mediaError"), "unsupported_url");
}

TEST(FallbackFormat, HeightRule) {
  const std::vector<core::MediaFormat> formats = {
      {.id = "drm", .height = 720, .drm = true, .url = "u-drm"},
      {.id = "360", .height = 360, .url = "u-360"},
      {.id = "720", .height = 720, .url = "u-720", .audio_url = "a-720"},
      {.id = "720b", .height = 720, .url = "u-720b"},
      {.id = "1080", .height = 1080, .url = "u-1080"},
      {.id = "1080b", .height = 1080, .url = "u-1080b"},
  };
  // The tallest format within the limit wins, and the first listed among equals: 720 gives "720"
  // and not "720b", 719 falls to "360". With 240 nothing fits and the lowest is taken. Zero and
  // negative limits mean no limit, so "1080" wins.
  const std::pair<int64_t, std::string> rows[] = {
      {720, "720"}, {240, "360"}, {0, "1080"}, {-1, "1080"}, {5000, "1080"}, {719, "360"},
  };
  for (const auto& [max, want] : rows) {
    const auto* f = FallbackFormat(formats, max);
    ASSERT_TRUE(f) << max;
    EXPECT_EQ(f->id, want) << max;
  }
  // Listed from tall to low, so taking the first entry when nothing fits would wrongly give
  // "1080".
  const std::vector<core::MediaFormat> taller = {{.id = "1080", .height = 1080},
                                                 {.id = "480", .height = 480},
                                                 {.id = "480b", .height = 480}};
  EXPECT_EQ(FallbackFormat(taller, 240)->id, "480");
  // A protected format is never chosen, even when it is the only one.
  EXPECT_EQ(FallbackFormat({{.id = "drm", .height = 360, .drm = true}}, 0), nullptr);
}

// The stream host sees none of the task's cookies, secret headers or login, neither while the
// streams are tried nor while the chosen one downloads.
TEST_F(YtDlpRoad, FallbackSendsNoSecrets) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "no ffmpeg";
  platform::ScopedTempDir dir;
  const std::string root = dir.Path();
  ASSERT_EQ(MakeHLS(root), "");
  auto srv = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // Every file of the stream gets its own route, and the server logs the headers of each request
  // for the check at the end.
  for (const auto& e : fs::directory_iterator(root)) {
    ASSERT_TRUE((*srv)->SetRoute(
        {{"path", "/hls/" + e.path().filename().string()}, {"file", e.path().string()}}));
  }
  Start("printf '%s\\n' '" + std::string(kFragment403) + "' >&2; exit 1\n");
  KnownStreams({{.url = (*srv)->Url("/hls/index.m3u8"), .type = "hls"}});

  auto job = Job();
  // Fills each place where a secret can travel: the secret headers, the cookies and the login.
  // X-Plain is an ordinary header.
  NetParams params = Params(job);
  params.headers = {{"X-Plain", "shown"}};
  params.secret = {{"Cookie", "hdr=secret"}};
  params.cookies = "sid=secret";
  params.username = "user";
  params.password = "pass";
  // "always" would give the stream host every cookie the record still carried.
  auto res = RunYtDlp(*home_.svc, core::Context::Background(), job, "always", params, {});
  ASSERT_TRUE(res) << core::ErrorText(res);
  EXPECT_EQ(rec_->Count(kFallbackLine), 1u);

  // Secret headers keep yt-dlp away from a page altogether; the fallback itself drops them too.
  params.secret = {{"Authorization", "Bearer secret-token"}, {"X-Api-Key", "k"}};
  // The second fallback writes into the same job folder, so the files of the first are removed.
  for (const auto& e : fs::directory_iterator(tmp_.Path() + "/job")) fs::remove_all(e.path());
  // A ladder with nothing recorded is enough here, because Fallback is called directly and no
  // yt-dlp attempt comes before it.
  Ladder ladder(Ladder::Config{.policy = "always", .have_cookies = true, .site = "video.example"});
  auto fb = Fallback(*home_.svc, core::Context::Background(), job, "always", ladder, params, {});
  // First that a fallback was tried at all, then that it succeeded; the two layers are checked
  // apart.
  ASSERT_TRUE(fb);
  ASSERT_TRUE(*fb) << core::ErrorText(*fb);

  // Read once at the end, so the requests of both downloads are checked.
  auto log = (*srv)->Log();
  ASSERT_FALSE(log.empty());
  for (const auto& r : log) {
    SCOPED_TRACE(r.target);
    EXPECT_FALSE(r.HasHeader("Cookie"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-Api-Key"));
    // The user agent must still arrive, which shows that the task's request settings are used and
    // only the secrets are held back.
    EXPECT_EQ(r.Header("User-Agent").value_or(""), "road-test");
  }
}

// The stream reads but its segments are gone: the state goes back to yt-dlp, the yt-dlp failure
// stands, and "mediaEngine" names the native kind until the next run.
TEST_F(YtDlpRoad, AFailedFallbackHandsTheTaskBackToYtDlp) {
  if (!Serve()) GTEST_SKIP() << www_error_;
  Start("printf '%s\\n' '" + std::string(kFragment403) + "' >&2; exit 1\n");
  // The playlist reads well, so the native engine takes the task and saves its own state before
  // the missing segments stop it.
  KnownStreams({{.url = nginx_->Url("/v.m3u8"), .type = "hls"}});

  auto res = Run(Job());
  ASSERT_FALSE(res);
  EXPECT_EQ(KindOf(res.error()), "network");
  EXPECT_EQ(MetaOf("mediaError"), "network");
  // The engine name was reported when the native download took over, and nothing takes it back
  // after the failure.
  EXPECT_EQ(MetaOf("mediaEngine"), "native-hls");
  EXPECT_EQ(rec_->Count(kFallbackLine), 1u);
  ASSERT_FALSE(rec_->States().empty());
  // Being the last state matters: the next run must find yt-dlp as the engine and not the stream
  // that failed.
  EXPECT_EQ(rec_->States().back(), R"({"v":1,"engine":"ytdlp"})");

  // A reset that cannot be saved is only logged.
  rec_ = std::make_shared<RecordingReporter>();
  auto job = Job();
  job.state = YtDlpState();
  // From here on every save fails, including the one that hands the state back to yt-dlp.
  rec_->FailSaves(core::Error::New("the store is gone"));
  // Called directly to skip the yt-dlp attempts. The download fails on its missing segments, and
  // the failed save must not hide that or end the run in another way.
  res = RunFallback(*home_.svc, core::Context::Background(), job, "fallback", Params(job),
                    {.url = nginx_->Url("/v.m3u8"), .kind = "hls"}, {});
  ASSERT_FALSE(res);
  auto lines = rec_->Named("cannot persist the media state");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().attrs.at("error"), "the store is gone");
}

// The stand-in lists two HLS formats from two manifests; the taller one's playlist holds
// SAMPLE-AES keys. Its download fails on DRM; the retry leaves the protected format out.
TEST_F(YtDlpRoad, DRMRetryLeavesProtectedFormatsOut) {
  if (!Serve()) GTEST_SKIP() << www_error_;
  const std::string root = www_.Path();
  WriteText(root + "/hd.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
            "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  WriteText(root + "/sd.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  // Each format names a manifest of its own, so the two are judged separately and only the taller
  // one is found protected.
  auto format = [&](const std::string& id, int height, const std::string& name) {
    return "{\"format_id\": \"" + id + "\", \"protocol\": \"m3u8_native\", \"height\": " +
           std::to_string(height) + ", \"vcodec\": \"avc1\", \"acodec\": \"mp4a\", \"url\": \"" +
           nginx_->Url("/" + name + ".m3u8") + "\", \"manifest_url\": \"" +
           nginx_->Url("/" + name + "-master.m3u8") + "\"}";
  };
  const std::string info = "{\"id\": \"42\", \"title\": \"Talk\", \"extractor\": \"generic\", "
                           "\"formats\": [" + format("hls-360", 360, "sd") + ", " +
                           format("hls-720", 720, "hd") + "]}";
  // Three answers: an inspection prints the formats, a download that excludes hls-720 writes the
  // file, and any other download fails as DRM protected.
  Start("if [ $mode = inspect ]; then echo '" + info + "'; exit 0; fi\n"
        "case \"$*\" in *\"format_id!='hls-720'\"*) out Talk.mp4 clear; exit 0 ;; esac\n"
        "echo 'ERROR: [generic] 42: This video is DRM protected' >&2; exit 1\n");

  auto res = Run(Job(), {.format_id = "hls-720"});
  ASSERT_TRUE(res) << core::ErrorText(res);
  // The failed download and the retry, with one inspection between them to find out which formats
  // are protected.
  EXPECT_EQ(Runs("download"), 2);
  EXPECT_EQ(Runs("inspect"), 1);
  auto lines = RunLines();
  ASSERT_FALSE(lines.empty());
  // The last logged command is the retry. It must exclude hls-720 and must not exclude hls-360,
  // which is not protected.
  EXPECT_NE(lines.back().find("[format_id!='hls-720']"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find("format_id!='hls-360'"), std::string::npos) << lines.back();
  auto warned = rec_->Named(
      "the selected format is protected (DRM): the best format that is not protected is "
      "downloaded instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs.at("protected"), "1");
  EXPECT_EQ(MetaOf("mediaError"), "");

  // A playlist task gets no DRM retry: no inspection, and "drm" is the error.
  rec_ = std::make_shared<RecordingReporter>();
  res = Run(Job(), {.playlist = true});
  ASSERT_FALSE(res);
  // Both counters include the run above: inspections stay at 1, and downloads rise from 2 to 3 by
  // a single try.
  EXPECT_EQ(Runs("inspect"), 1);
  EXPECT_EQ(Runs("download"), 3);
  EXPECT_EQ(KindOf(res.error()), "drm_protected");
  EXPECT_EQ(MetaOf("mediaError"), "drm");
}

TEST_F(YtDlpRoad, CancelLeavesNoYtDlpProcess) {
  // The script has already logged its own process id; here it adds that of a child and waits.
  // Cancelling must end both, not only the shell.
  Start("sleep 600 &\necho $! >> \"$log/pids\"\nwait\n");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The result type needs a starting value; the thread overwrites it, and it is read only after
  // the join.
  core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
  auto job = Job();
  std::thread t([&] { res = Run(job, {}, ctx); });
  const std::string pids = home_.dir.Path() + "/pids";
  // Two lines mean that both the script and its child are running, so the cancel meets a live
  // process tree.
  const bool started =
      testsupport::WaitUntil([&] { return ReadLines(pids).size() >= 2; }, testing::kBound);
  // Cancel and join come before the assertion on started: a failed ASSERT leaves the function, and
  // destroying a thread that was not joined would end the whole program.
  cancel();
  t.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error().Message();
  // Failed returns the context's error before any reason is reported.
  EXPECT_EQ(MetaOf("mediaError"), "");
  for (const auto& line : ReadLines(pids)) {
    const pid_t pid = std::stoi(line);
    // Polled, because a process may take a moment to disappear after the run has returned.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(pid); }, testing::kBound)) << pid;
  }
}

// Debian's yt-dlp reads a loopback mp4 through its generic extractor.
TEST_F(YtDlpRoad, DebianYtDlpEndToEnd) {
  if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "no /usr/bin/yt-dlp";
  if (!HaveFFmpeg()) GTEST_SKIP() << "no ffmpeg";
  if (!Serve()) GTEST_SKIP() << www_error_;
  const std::string root = www_.Path();
  ASSERT_EQ(ffmpeg::testing::Generate([&] {
              auto a = ffmpeg::testing::TestSource(2);
              // With faststart the index stands at the front of the mp4, so the file can be read
              // from its beginning over HTTP.
              for (std::string s : {"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"}) {
                a.push_back(s);
              }
              a.push_back(root + "/Loopback.mp4");
              return a;
            }()),
            "");
  // This test does not call Start, since the real yt-dlp takes the place of the script; it links
  // the tools and starts the service itself.
  fs::create_symlink("/usr/bin/yt-dlp", home_.bin() + "/yt-dlp");
  LinkFFmpeg();
  home_.Start([](Options& o) { o.clock = &core::SystemClock(); });

  auto job = Job(nginx_->Url("/Loopback.mp4"));
  auto res = Run(job);
  ASSERT_TRUE(res) << core::ErrorText(res);
  ASSERT_EQ(res->files.size(), 1u);
  // The output has to lie inside the job's temporary folder, as the staged result promises.
  EXPECT_TRUE(fs::path(res->files[0]).string().starts_with(job.temp_dir));
  // Equal sizes show that the file arrived whole.
  EXPECT_EQ(fs::file_size(res->files[0]), fs::file_size(root + "/Loopback.mp4"));
  EXPECT_EQ(res->meta["mediaEngine"], "ytdlp");
}

}  // namespace
}  // namespace dovrik::media
