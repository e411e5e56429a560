/*
 * Runs Head, Info and Download end to end against real files. FFmpeg makes short clips in a
 * temporary directory, a local HTTP server hands them out by route, and the tests check both the
 * results and the byte ranges in the server's log. Extra keys on a route switch off ranges, drop
 * the length or change later answers, which forces the fallback paths. A route has to be set
 * before its URL is asked for, and the log is cleared right before a download whose requests are
 * checked.
 */
#include "media/direct/probe.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "media/fetch/fetch_testing.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/recording_reporter.h"

namespace dovrik::media::direct {
namespace {

using ffmpeg::testing::Generate;

// The picture input takes the first four arguments and the sound input the last four; With relies
// on that split.
const std::vector<std::string> kSource = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1",
                                          "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};

// Without video the first four arguments are skipped, which leaves the sine input alone. The tail
// comes after the inputs, so FFmpeg applies it to the output file.
std::vector<std::string> With(std::vector<std::string> tail, bool video = true) {
  std::vector<std::string> args = video ? kSource
                                        : std::vector<std::string>(kSource.begin() + 4, kSource.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// A copy of from padded with zero bytes up to size.
void Pad(const std::string& from, const std::string& to, size_t size) {
  std::string data = fetch::testing::ReadWhole(from);
  // The max keeps a file that is already longer than size whole instead of cutting it.
  data.resize(std::max(size, data.size()), '\0');
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // route can serve it.
  std::ofstream(to, std::ios::binary) << data;
}

// Holds the files, the server and the client of one test. Members are destroyed in reverse order,
// so the directory goes last and the served files outlive the server.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies use srv_
    // and client_ without checking them.
    if (ffmpeg::testing::RealRunner().ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    auto s = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(s) << core::ErrorText(s);
    srv_ = std::move(*s);
    client_ = lb_.Make(lb_.Base());
  }

  std::string Make(const std::string& name, const std::vector<std::string>& args) {
    const std::string path = dir_.Path() + "/" + name;
    std::vector<std::string> all = args;
    all.push_back(path);
    // ASSERT cannot be used in a function that returns a value, so a failed run is recorded, the
    // path is still returned and the test goes on.
    EXPECT_EQ(Generate(all), "") << name;
    return path;
  }

  void Serve(const std::string& route, const std::string& file, nlohmann::json extra = {}) {
    nlohmann::json rule = {{"path", route}, {"file", file}};
    // Copied after path and file, so an extra key of the same name replaces them. The default
    // extra is a JSON null, which has no items.
    for (auto& [k, v] : extra.items()) rule[k] = v;
    ASSERT_TRUE(srv_->SetRoute(rule));
  }

  platform::ScopedTempDir dir_;
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
  fetch::testing::LoopbackFetch lb_;
  std::shared_ptr<fetch::Client> client_;
};

TEST_F(DirectTest, HeadJudgesFFmpegMadeFiles) {
  const std::string h264 = "libx264";
  // With faststart the moov comes before the media data, so the head holds it whatever the file's
  // length.
  Serve("/fast.mp4", Make("fast.mp4", With({"-c:v", h264, "-c:a", "aac", "-movflags", "+faststart"})));
  Serve("/sound.mp4", Make("sound.mp4", With({"-c:a", "aac", "-f", "mp4"}, false)));
  // The moov written here has no movie duration, so the one second expected in the table has to
  // come from the sidx.
  Serve("/frag.mp4", Make("frag.mp4", With({"-c:v", h264, "-c:a", "aac", "-movflags",
                                            "frag_keyframe+empty_moov+global_sidx"})));
  // The moov stays at the end here, but the clip is short enough for the head to reach it: tracks,
  // duration and encryption are all expected to be found.
  Serve("/cenc.mp4", Make("cenc.mp4", With({"-c:v", h264, "-c:a", "aac", "-encryption_scheme",
                                            "cenc-aes-ctr", "-encryption_key",
                                            "00112233445566778899aabbccddeeff", "-encryption_kid",
                                            "00112233445566778899aabbccddeeff"})));
  // The moov at the end of a file longer than the head.
  const std::string last = Make("last.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                                             "-f", "lavfi", "-i", "sine=duration=3", "-c:v", h264,
                                             "-b:v", "3M", "-x264-params", "nal-hrd=cbr",
                                             "-minrate", "3M", "-maxrate", "3M", "-bufsize", "1M",
                                             "-c:a", "aac"});
  // The head ends at 262144 bytes. Were the file shorter than that, the moov would be read and the
  // two rows for this file would no longer test the unknown case.
  ASSERT_GT(std::filesystem::file_size(last), size_t{300} << 10);
  Serve("/last.mp4", last);
  // The same bytes under another name: with the tracks not learned, .mp4 counts as video with
  // sound and .m4a as sound alone.
  Serve("/last.m4a", last);
  const std::string webm = Make("a.webm", With({"-c:v", "libvpx-vp9", "-deadline", "realtime",
                                                 "-c:a", "libopus"}));
  Serve("/a.webm", webm);
  Serve("/a.mp3", Make("a.mp3", With({"-c:a", "libmp3lame"}, false)));
  Serve("/a.aac", Make("a.aac", With({"-c:a", "aac", "-f", "adts"}, false)));
  Serve("/a.flac", Make("a.flac", With({"-c:a", "flac"}, false)));
  Serve("/a.wav", Make("a.wav", With({"-c:a", "pcm_s16le"}, false)));
  Serve("/a.ogg", Make("a.ogg", With({"-c:a", "libvorbis"}, false)));
  // 204800 bytes fit in the 262144-byte head and 307200 do not, so the two copies lie on either
  // side of the limit.
  Pad(webm, dir_.Path() + "/200.webm", 200 << 10);
  Pad(webm, dir_.Path() + "/300.webm", 300 << 10);
  Serve("/small-plain.webm", dir_.Path() + "/200.webm", {{"ranges", false}, {"no_length", true}});
  Serve("/large-plain.webm", dir_.Path() + "/300.webm", {{"ranges", false}, {"no_length", true}});
  // The length is stated but no part can be asked for, so the extension has to decide: .webm
  // passes and .bin does not.
  Serve("/large-sized.webm", dir_.Path() + "/300.webm", {{"ranges", false}});
  Serve("/large-sized.bin", dir_.Path() + "/300.webm", {{"ranges", false}});
  ASSERT_TRUE(srv_->SetRoute({{"path", "/page.mp4"}, {"body", "<html>not a video</html>"}}));

  struct Row {
    std::string path, ext;
    bool video, audio, drm;
    double duration;  // < 0: unknown (0)
    int64_t height;
  };
  const Row rows[] = {
      {"/fast.mp4", "mp4", true, true, false, 1, 64},
      {"/sound.mp4", "m4a", false, true, false, 1, 0},
      {"/frag.mp4", "mp4", true, true, false, 1, 64},
      {"/cenc.mp4", "mp4", true, true, true, 1, 64},
      {"/last.mp4", "mp4", true, true, false, -1, 0},
      {"/last.m4a", "m4a", false, true, false, -1, 0},
      {"/a.webm", "webm", true, true, false, -1, 0},
      {"/a.mp3", "mp3", false, true, false, -1, 0},
      {"/a.aac", "aac", false, true, false, -1, 0},
      {"/a.flac", "flac", false, true, false, -1, 0},
      {"/a.wav", "wav", false, true, false, -1, 0},
      {"/a.ogg", "ogg", false, true, false, -1, 0},  // not learned: the extension decides
      {"/small-plain.webm", "webm", true, true, false, -1, 0},
      {"/large-sized.webm", "webm", true, true, false, -1, 0},
  };
  const auto bg = core::Context::Background();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto p = Head(bg, *client_, srv_->Url(row.path));
    ASSERT_TRUE(p) << core::ErrorText(p);
    EXPECT_EQ(p->ext, row.ext);
    EXPECT_EQ(p->has_video, row.video);
    EXPECT_EQ(p->has_audio, row.audio);
    EXPECT_EQ(p->drm, row.drm);
    if (row.duration < 0) {
      EXPECT_EQ(p->duration, 0);
    } else {
      // Encoded sound is made of whole frames, so the length can differ a little from one second.
      EXPECT_NEAR(p->duration, row.duration, 0.1);
    }
    EXPECT_EQ(p->height, row.height);
  }
  // With neither a length nor ranges the body has to be read to be judged, and 307200 bytes
  // overrun the limit. The caller sees that error, not the one for a file that is no media.
  auto large = Head(bg, *client_, srv_->Url("/large-plain.webm"));
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().Message().find("resource larger than 262144 bytes"), std::string::npos)
      << large.error().Message();
  // Two ways to the same message: the first has no media extension to go by, the second has one
  // but its small body is read and shows no signature.
  for (const char* path : {"/large-sized.bin", "/page.mp4"}) {
    SCOPED_TRACE(path);
    auto r = Head(bg, *client_, srv_->Url(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(core::As<core::TaskError>(r.error())->message,
              "the address does not answer with a media file");
  }
  auto info = Info(bg, *client_, srv_->Url("/sound.mp4"));
  ASSERT_TRUE(info) << core::ErrorText(info);
  EXPECT_EQ(info->title, "sound");
  EXPECT_EQ(info->extractor, "direct");
  ASSERT_EQ(info->formats.size(), 1u);
  EXPECT_EQ(info->formats[0].id, "file");
  EXPECT_EQ(info->formats[0].protocol, "http");
  // "none" states that there is no picture, while the empty audio codec below leaves a sound track
  // whose codec is not named.
  EXPECT_EQ(info->formats[0].video_codec, "none");
  EXPECT_EQ(info->formats[0].audio_codec, "");
  EXPECT_GT(info->formats[0].filesize, 0);
}

// The job gets the path alone, so temp must outlive it. Each download below has its own directory,
// which keeps one run's files out of the next.
core::Job JobIn(const platform::ScopedTempDir& temp) {
  core::Job job;
  job.temp_dir = temp.Path();
  job.report = std::make_shared<testsupport::RecordingReporter>();
  return job;
}

TEST_F(DirectTest, DownloadsInPiecesAndNeverTakesAShortFile) {
  const std::string src = Make("src.mp4", With({"-c:v", "libx264", "-c:a", "aac", "-movflags",
                                                "+faststart"}));
  // 20 MiB is two full 8 MiB pieces and one of 4 MiB, so the last range ends at byte 20971519.
  Pad(src, dir_.Path() + "/big.mp4", 20 << 20);
  Serve("/big.mp4", dir_.Path() + "/big.mp4");
  // At 1 MiB this is longer than the head and cannot be read in part, so the extension judges it
  // and the second answer already belongs to the download.
  Pad(src, dir_.Path() + "/plain.mp4", 1 << 20);
  // The size answer is whole; every later one has no length and stops early.
  Serve("/plain.mp4", dir_.Path() + "/plain.mp4",
        {{"ranges", false},
         {"next_after", 1},
         {"next", {{"no_length", true}, {"truncate_after", 1000}}}});
  Serve("/cenc.mp4", Make("cenc.mp4", With({"-c:v", "libx264", "-c:a", "aac", "-encryption_scheme",
                                            "cenc-aes-ctr", "-encryption_key",
                                            "00112233445566778899aabbccddeeff", "-encryption_kid",
                                            "00112233445566778899aabbccddeeff"})));
  const auto bg = core::Context::Background();
  native::Env env{.fetch = client_};  // no FFmpeg: the file stays as it came

  platform::ScopedTempDir t1;
  ASSERT_TRUE(srv_->ClearLog());
  auto res = Download(bg, env, JobIn(t1), srv_->Url("/big.mp4"), "", "Big", {});
  ASSERT_TRUE(res) << core::ErrorText(res);
  ASSERT_EQ(res->files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), "Big.mp4");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(fetch::testing::ReadWhole(res->files[0]) ==
              fetch::testing::ReadWhole(dir_.Path() + "/big.mp4"));
  // A set drops order and repeats, so pieces fetched side by side and the earlier size question do
  // not disturb the check.
  std::set<std::string> ranges;
  for (const auto& req : srv_->Log()) ranges.insert(req.range);
  EXPECT_TRUE(ranges.contains("bytes=0-8388607"));
  EXPECT_TRUE(ranges.contains("bytes=8388608-16777215"));
  EXPECT_TRUE(ranges.contains("bytes=16777216-20971519"));
  EXPECT_EQ(res->meta["mediaEngine"], "native-direct");
  EXPECT_EQ(res->meta["mediaFormat"], "file");

  platform::ScopedTempDir t2;
  auto cut = Download(bg, env, JobIn(t2), srv_->Url("/plain.mp4"), "", "", {});
  // The cut answer states no length, so its 1000 bytes can be told from a whole file just by the
  // size learned first.
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("short range response"), std::string::npos)
      << cut.error().Message();

  platform::ScopedTempDir t3;
  ASSERT_TRUE(srv_->ClearLog());
  auto drm = Download(bg, env, JobIn(t3), srv_->Url("/cenc.mp4"), "", "", {});
  ASSERT_FALSE(drm);
  EXPECT_EQ(core::AsTaskError(drm.error())->kind, core::ErrorKind::kDRMProtected);
  // Only the size question and the head were asked.
  for (const auto& req : srv_->Log()) {
    EXPECT_TRUE(req.range == "bytes=0-0" || req.range.starts_with("bytes=0-")) << req.range;
  }
  // The first piece of a download would also start at byte 0 and pass the range check above; the
  // count is what shows that no media was fetched.
  EXPECT_LE(srv_->Log().size(), 2u);
}

TEST_F(DirectTest, SilentVideoWithASeparateSound) {
  ffmpeg::Runner real = ffmpeg::testing::RealRunner();
  // SetUp asks for ffmpeg alone, and the check of the joined file needs ffprobe too.
  if (real.ffprobe.empty()) GTEST_SKIP() << "no ffprobe";
  // The moov lies in the head, so the missing sound is learned from the tracks. Judged by its
  // extension, an .mp4 would count as having sound.
  Serve("/silent.mp4", Make("silent.mp4", {"-f", "lavfi", "-i",
                                           "testsrc=size=96x64:rate=10:duration=1", "-c:v",
                                           "libx264", "-movflags", "+faststart"}));
  Serve("/sound.m4a", Make("sound.m4a", With({"-c:a", "aac"}, false)));
  const auto bg = core::Context::Background();
  native::Env env{.fetch = client_, .ffmpeg = real};

  platform::ScopedTempDir t1;
  // Audio-only with a silent video and no audio address is an error rather than an empty result.
  auto refused = Download(bg, env, JobIn(t1), srv_->Url("/silent.mp4"), "", "", {.audio_only = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::As<core::TaskError>(refused.error())->message,
            "this video file has no sound of its own: its audio is a separate file, which was "
            "not given");

  platform::ScopedTempDir t2;
  ASSERT_TRUE(srv_->ClearLog());
  auto audio = Download(bg, env, JobIn(t2), srv_->Url("/silent.mp4"), srv_->Url("/sound.m4a"), "",
                        {.audio_only = true, .audio_format = "m4a"});
  ASSERT_TRUE(audio) << core::ErrorText(audio);
  for (const auto& req : srv_->Log()) {
    // The video was only sized and sniffed.
    if (req.path == "/silent.mp4") {
      // A later piece of the video would start past byte 0 and fail here.
      EXPECT_TRUE(req.range.starts_with("bytes=0-")) << req.range;
    }
  }

  platform::ScopedTempDir t3;
  auto both = Download(bg, env, JobIn(t3), srv_->Url("/silent.mp4"), srv_->Url("/sound.m4a"),
                       "Talk", {.container = "mp4"});
  ASSERT_TRUE(both) << core::ErrorText(both);
  // Both sources are named in the format, in contrast to the plain "file" of the silent download
  // below.
  EXPECT_EQ(both->meta["mediaFormat"], "file + audio");
  ffmpeg::testing::ExpectH264AndAAC(real, both->files.at(0), 1.0);

  // Without the sound and without audio-only: the silent video as it is.
  platform::ScopedTempDir t4;
  auto silent = Download(bg, env, JobIn(t4), srv_->Url("/silent.mp4"), "", "", {});
  ASSERT_TRUE(silent) << core::ErrorText(silent);
  EXPECT_EQ(silent->meta["mediaFormat"], "file");
}

}  // namespace
}  // namespace dovrik::media::direct
