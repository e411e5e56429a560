#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/ffmpeg/internal/steps.h"
#include "media/ffmpeg/runner.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::media::ffmpeg {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using internal::Input;
using Args = std::vector<std::string>;

core::Context Bg() { return core::Context::Background(); }

// Real media files from FFmpeg's test sources, made on first use and kept for the program (each
// test runs as a program of its own, so each makes only what it uses).
class Media {
 public:
  static std::string Path(const std::string& name) {
    static platform::ScopedTempDir dir("dovrik-ff-media");
    static const std::map<std::string, std::string (*)(const std::string&)> kMakers = {
        {"clip.ts", testing::MakeTS},
        {"clip.mp4", testing::MakeMP4},
        {"clip.webm", testing::MakeWebM},
        {"video.mp4", testing::MakeVideoOnly},
        {"audio.aac", testing::MakeAAC}};
    std::string path = dir.Path() + "/" + name;
    if (fs::exists(path)) return path;
    if (name.ends_with(".srt")) {
      testing::MakeSrt(path, name == "en.srt" ? "Hello" : "Hallo");
    } else if (std::string err = kMakers.at(name)(path); !err.empty()) {
      ADD_FAILURE() << "cannot make " << name << ": " << err;
    }
    return path;
  }
};

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = testing::RealRunner();
    if (real_.ffmpeg.empty() || real_.ffprobe.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    testing::WriteRecorder(Path("ffmpeg"), Path("argv"));
    recorder_ = {.ffmpeg = Path("ffmpeg"), .ffprobe = real_.ffprobe};
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // Files of the work folder other than the stand-ins and their records.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      std::string n = e.path().filename().string();
      if (n != "ffmpeg" && n != "argv") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::shared_ptr<const core::TaskError> TaskErr(const core::Result<void>& r) {
    return r.has_value() ? nullptr : core::As<core::TaskError>(r.error());
  }

  platform::ScopedTempDir dir_{"dovrik-ff"};
  Runner real_, recorder_;
};

TEST_F(Ops, ArgumentListsAreExact) {
  const std::string prefix = "-hide_banner -nostdin -y -loglevel error -nostats -progress pipe:1";
  std::string ts = Media::Path("clip.ts"), mp4 = Media::Path("clip.mp4"),
              webm = Media::Path("clip.webm"), aac = Media::Path("audio.aac"),
              video = Media::Path("video.mp4"), en = Media::Path("en.srt"),
              xx = Media::Path("xx.srt");
  Tags tags = {{"artist", "Someone"}};
  struct Row {
    const char* name;
    std::function<core::Result<void>(const Runner&, const std::string& out)> op;
    std::string out;   // name of the output in the work folder
    bool ffprobe;      // the stand-in runs with the real ffprobe
    std::string want;  // after the prefix; words split at spaces, $in etc. replaced
  } rows[] = {
      {.name = "remux ts with aac into mp4",
       .op = [&](const Runner& r, const std::string& o) { return r.Remux(Bg(), ts, o); },
       .out = "out.mp4",
       .ffprobe = true,
       .want = "-i $ts -map 0:v? -map 0:a? -dn -c copy -bsf:a aac_adtstoasc -movflags +faststart "
               "-f mp4 $tmp"},
      {.name = "remux mp4 into mov needs no repair",
       .op = [&](const Runner& r, const std::string& o) { return r.Remux(Bg(), mp4, o); },
       .out = "out.mov",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:v? -map 0:a? -dn -c copy -movflags +faststart -f mov $tmp"},
      {.name = "remux into mkv takes subtitles",
       .op = [&](const Runner& r, const std::string& o) { return r.Remux(Bg(), ts, o); },
       .out = "out.mkv",
       .ffprobe = true,
       .want = "-i $ts -map 0:v? -map 0:a? -dn -c copy -map 0:s? -f matroska $tmp"},
      {.name = "remux into webm",
       .op = [&](const Runner& r, const std::string& o) { return r.Remux(Bg(), ts, o); },
       .out = "out.webm",
       .ffprobe = true,
       .want = "-i $ts -map 0:v? -map 0:a? -dn -c copy -f webm $tmp"},
      {.name = "merge video, audio and two subtitles into mkv",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Merge(Bg(), video, aac, {{en, "en-US", "English"}, {xx, "", ""}}, o,
                            "A Title", &tags);
           },
       .out = "out.mkv",
       .ffprobe = true,
       .want = "-i $video -i $aac -i $en -i $xx -map 0:v? -map 1:a:0 -map 2:0 -map 3:0 -dn -c "
               "copy -c:s srt -metadata:s:s:0 language=eng -metadata:s:s:0 title=English "
               "-metadata:s:s:1 language=und -metadata title=A_Title -metadata artist=Someone "
               "-f matroska $tmp"},
      {.name = "merge without audio into mp4 repairs the video's adts audio",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Merge(Bg(), ts, "", {{en, "fr", ""}, {xx, "qa", ""}}, o, "", nullptr);
           },
       .out = "out.mp4",
       .ffprobe = true,
       .want = "-i $ts -i $en -i $xx -map 0:v? -map 0:a? -map 1:0 -map 2:0 -dn -c copy -c:s "
               "mov_text -metadata:s:s:0 language=fra -metadata:s:s:1 language=und -bsf:a "
               "aac_adtstoasc -movflags +faststart -f mp4 $tmp"},
      {.name = "extract mp3 at level 0",
       .op = [&](const Runner& r,
                 const std::string& o) { return r.Extract(Bg(), mp4, o, "mp3", "0", "", nullptr); },
       .out = "out.mp3",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a libmp3lame -q:a 0 "
               "-id3v2_version 3 -f mp3 $tmp"},
      {.name = "extract mp3 at 192K",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), mp4, o, "MP3", "192K", "", nullptr);
           },
       .out = "out.mp3",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a libmp3lame -b:a 192k "
               "-id3v2_version 3 -f mp3 $tmp"},
      {.name = "extract mp3 without quality",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), mp4, o, "mp3", "", "Song", &tags);
           },
       .out = "out.mp3",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a libmp3lame -q:a 2 "
               "-id3v2_version 3 -metadata title=Song -metadata artist=Someone -f mp3 $tmp"},
      {.name = "extract mp3 at 9.6 caps the level",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), mp4, o, "mp3", "9.6", "", nullptr);
           },
       .out = "out.mp3",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a libmp3lame -q:a 9 "
               "-id3v2_version 3 -f mp3 $tmp"},
      {.name = "extract aac from webm at level 5",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), webm, o, "aac", "5", "", nullptr);
           },
       .out = "out.aac",
       .ffprobe = true,
       .want = "-i $webm -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a aac -b:a 192k -f adts $tmp"},
      {.name = "extract aac at level 10 without ffprobe",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), mp4, o, "aac", "10", "", nullptr);
           },
       .out = "out.aac",
       .ffprobe = false,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a aac -b:a 64k -f adts $tmp"},
      {.name = "extract aac at 5000 caps the rate",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), webm, o, "aac", "5000", "", nullptr);
           },
       .out = "out.aac",
       .ffprobe = true,
       .want = "-i $webm -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a aac -b:a 1000k -f adts $tmp"},
      {.name = "extract aac from aac copies",
       .op = [&](const Runner& r,
                 const std::string& o) { return r.Extract(Bg(), mp4, o, "aac", "", "", nullptr); },
       .out = "out.aac",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a copy -f adts $tmp"},
      {.name = "extract m4a from ts copies and repairs",
       .op = [&](const Runner& r,
                 const std::string& o) { return r.Extract(Bg(), ts, o, "m4a", "", "", nullptr); },
       .out = "out.m4a",
       .ffprobe = true,
       .want = "-i $ts -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a copy -bsf:a aac_adtstoasc -f "
               "ipod $tmp"},
      {.name = "extract m4a from ts without ffprobe encodes and adds no repair",
       .op = [&](const Runner& r,
                 const std::string& o) { return r.Extract(Bg(), ts, o, "m4a", "", "", nullptr); },
       .out = "out.m4a",
       .ffprobe = false,
       .want = "-i $ts -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a aac -b:a 192k -f ipod $tmp"},
      {.name = "extract vorbis at level 3",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), mp4, o, "vorbis", "3", "", nullptr);
           },
       .out = "out.ogg",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a libvorbis -q:a 7 -f ogg $tmp"},
      {.name = "extract opus from webm copies",
       .op =
           [&](const Runner& r, const std::string& o) {
             return r.Extract(Bg(), webm, o, "opus", "", "", nullptr);
           },
       .out = "out.opus",
       .ffprobe = true,
       .want = "-i $webm -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a copy -f opus $tmp"},
      {.name = "extract wav always encodes",
       .op = [&](const Runner& r,
                 const std::string& o) { return r.Extract(Bg(), mp4, o, "wav", "0", "", nullptr); },
       .out = "out.wav",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:a:0 -vn -sn -dn -map_metadata 0 -c:a pcm_s16le -f wav $tmp"},
      {.name = "transcode into mp4",
       .op = [&](const Runner& r, const std::string& o) { return r.Transcode(Bg(), webm, o); },
       .out = "out.mp4",
       .ffprobe = true,
       .want = "-i $webm -map 0:v:0? -map 0:a? -dn -sn -map_metadata 0 -c:v libx264 -preset "
               "veryfast -crf 23 -pix_fmt yuv420p -c:a aac -b:a 192k -movflags +faststart -f mp4 "
               "$tmp"},
      {.name = "transcode into webm",
       .op = [&](const Runner& r, const std::string& o) { return r.Transcode(Bg(), mp4, o); },
       .out = "out.webm",
       .ffprobe = true,
       .want = "-i $mp4 -map 0:v:0? -map 0:a? -dn -sn -map_metadata 0 -c:v libvpx-vp9 -b:v 0 -crf "
               "32 -row-mt 1 -deadline good -cpu-used 4 -c:a libopus -b:a 128k -f webm $tmp"},
  };
  std::map<std::string, std::string> files = {{"$ts", ts},   {"$mp4", mp4},     {"$webm", webm},
                                              {"$aac", aac}, {"$video", video}, {"$en", en},
                                              {"$xx", xx}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Runner r = recorder_;
    if (!row.ffprobe) r.ffprobe.clear();
    std::string out = Path(row.out);
    auto done = row.op(r, out);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    Args want;
    std::istringstream words(prefix + " " + row.want);
    for (std::string w; words >> w;) {
      if (files.contains(w)) w = Input(files[w]);
      // A space inside one argument is written as "_" in the table.
      if (w == "title=A_Title") w = "title=A Title";
      want.push_back(w);
    }
    Args got = testing::ReadLines(Path("argv"));
    ASSERT_EQ(got.size(), want.size()) << fmt::format("{}", fmt::join(got, " "));
    std::string tmp = got.back();
    EXPECT_TRUE(tmp.starts_with("file:" + dir_.Path() + "/.dovrik-ff-")) << tmp;
    EXPECT_TRUE(tmp.ends_with(fs::path(out).extension().string())) << tmp;
    want.back() = tmp;
    EXPECT_EQ(got, want);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(Leftovers(), Args{row.out});
    fs::remove(out);
  }
}

TEST_F(Ops, RefusalsComeBeforeAnyFile) {
  std::string mp4 = Media::Path("clip.mp4");
  Runner no_ffmpeg;
  Runner missing{.ffmpeg = Path("no-such-ffmpeg"), .ffprobe = real_.ffprobe};
  const std::string missing_text =
      "ffmpeg is required for this operation but was not found; install FFmpeg or set "
      "media.ffmpegPath";
  struct Row {
    const char* name;
    std::function<core::Result<void>()> op;
    ErrorKind kind;
    std::string message;
  } rows[] = {
      {.name = "remux into avi",
       .op = [&] { return recorder_.Remux(Bg(), mp4, Path("o.avi")); },
       .kind = ErrorKind::kUnsupported,
       .message = "unsupported container avi"},
      {.name = "remux without extension",
       .op = [&] { return recorder_.Remux(Bg(), mp4, Path("o")); },
       .kind = ErrorKind::kUnsupported,
       .message = "unsupported container "},
      {.name = "merge into avi",
       .op = [&] { return recorder_.Merge(Bg(), mp4, "", {}, Path("o.avi"), "", nullptr); },
       .kind = ErrorKind::kUnsupported,
       .message = "unsupported container avi"},
      {.name = "merge without video",
       .op = [&] { return recorder_.Merge(Bg(), "", mp4, {}, Path("o.mkv"), "", nullptr); },
       .kind = ErrorKind::kInternal,
       .message = "merge without input"},
      {.name = "merge subtitles into ts",
       .op =
           [&] {
             return recorder_.Merge(Bg(), mp4, "", {{Media::Path("en.srt"), "en", ""}},
                                    Path("o.ts"), "", nullptr);
           },
       .kind = ErrorKind::kUnsupported,
       .message = "container ts cannot embed subtitles"},
      {.name = "extract wma",
       .op = [&] { return recorder_.Extract(Bg(), mp4, Path("o.wma"), "WMA", "", "", nullptr); },
       .kind = ErrorKind::kUnsupported,
       .message = "unsupported audio format wma"},
      {.name = "extract from a file without audio",
       .op =
           [&] {
             return recorder_.Extract(Bg(), Media::Path("video.mp4"), Path("o.mp3"), "mp3", "", "",
                                      nullptr);
           },
       .kind = ErrorKind::kUnsupported,
       .message = "the input has no audio stream"},
      {.name = "transcode into mka",
       .op = [&] { return recorder_.Transcode(Bg(), mp4, Path("o.mka")); },
       .kind = ErrorKind::kUnsupported,
       .message = "unsupported video container mka"},
      {.name = "no ffmpeg",
       .op = [&] { return no_ffmpeg.Remux(Bg(), mp4, Path("o.mkv")); },
       .kind = ErrorKind::kToolMissing,
       .message = missing_text},
      {.name = "ffmpeg path that does not exist",
       .op = [&] { return missing.Transcode(Bg(), mp4, Path("o.mkv")); },
       .kind = ErrorKind::kToolMissing,
       .message = missing_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = row.op();
    auto te = TaskErr(r);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->op, "postprocess");
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(Leftovers(), Args{});
    EXPECT_FALSE(fs::exists(Path("argv")));
  }
}

TEST_F(Ops, RealOutputsProbeAsExpected) {
  // Remux of MPEG-TS with AAC into mp4.
  std::string out = Path("remuxed.mp4");
  ASSERT_TRUE(real_.Remux(Bg(), Media::Path("clip.ts"), out).has_value());
  auto info = real_.Probe(Bg(), out);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_TRUE(info->HasFormat("mp4"));
  ASSERT_EQ(info->streams.size(), 2u);
  EXPECT_EQ(info->streams[0].codec_name, "h264");
  EXPECT_EQ(info->streams[0].width, 96);
  EXPECT_EQ(info->streams[1].codec_name, "aac");
  EXPECT_NE(info->format.duration, "");

  // Merge of video, audio and two subtitles into mkv, with metadata.
  out = Path("merged.mkv");
  Tags tags = {{"artist", "Someone"}};
  ASSERT_TRUE(
      real_
          .Merge(Bg(), Media::Path("video.mp4"), Media::Path("audio.aac"),
                 {{Media::Path("en.srt"), "en-US", "English"}, {Media::Path("xx.srt"), "", ""}},
                 out, "Merged", &tags)
          .has_value());
  info = real_.Probe(Bg(), out);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  ASSERT_EQ(info->streams.size(), 4u);
  EXPECT_EQ(info->streams[0].codec_type, "video");
  EXPECT_EQ(info->streams[1].codec_name, "aac");
  EXPECT_EQ(info->streams[2].codec_name, "subrip");
  EXPECT_EQ(info->streams[2].tags["language"], "eng");
  EXPECT_EQ(info->streams[2].tags["title"], "English");
  // Matroska readers leave out the default language "und"; the argument table shows it is passed.
  const Tags& last = info->streams[3].tags;
  EXPECT_TRUE(!last.contains("language") || last.at("language") == "und");
  EXPECT_EQ(info->format.tags["title"], "Merged");
  EXPECT_EQ(info->format.tags["ARTIST"], "Someone");

  // Audio extraction and a transcode.
  out = Path("song.mp3");
  ASSERT_TRUE(
      real_.Extract(Bg(), Media::Path("clip.webm"), out, "mp3", "192k", "", nullptr).has_value());
  info = real_.Probe(Bg(), out);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  ASSERT_EQ(info->streams.size(), 1u);
  EXPECT_EQ(info->streams[0].codec_name, "mp3");

  out = Path("re.webm");
  ASSERT_TRUE(real_.Transcode(Bg(), Media::Path("clip.mp4"), out).has_value());
  info = real_.Probe(Bg(), out);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  ASSERT_EQ(info->streams.size(), 2u);
  EXPECT_EQ(info->streams[0].codec_name, "vp9");
  EXPECT_EQ(info->streams[1].codec_name, "opus");

  // No temporary file stays behind after any of them.
  for (const auto& n : Leftovers()) EXPECT_FALSE(n.starts_with(".dovrik-ff-")) << n;
}

TEST_F(Ops, FailuresAreClassifiedAndRedactedAndLeaveTheOutputAlone) {
  std::string out = Path("out.mkv");
  testing::WriteText(out, "old");
  testing::WriteScript(
      Path("failing"),
      "echo 'frame=1' ; echo 'first line' >&2\n"
      "echo 'https://user:hunter2@cdn.example/v.m3u8?token=abc: Invalid data found "
      "when processing input' >&2; exit 1\n");
  core::MemoryWriter* log = nullptr;
  auto writer = std::make_shared<core::MemoryWriter>();
  log = writer.get();
  Runner r{.ffmpeg = Path("failing"),
           .logger = core::Logger(core::NewTextHandler(writer, {.level = core::Level::kDebug}))};
  Tags tags = {{"comment", "from https://user:hunter2@cdn.example/v.m3u8?token=abc"}};
  auto done = r.Merge(Bg(), Media::Path("en.srt"), "", {}, out, "", &tags);
  auto te = TaskErr(done);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kCorrupted);
  EXPECT_EQ(te->message.find("hunter2"), std::string::npos) << te->message;
  EXPECT_EQ(te->message.find("token=abc"), std::string::npos) << te->message;
  EXPECT_TRUE(te->message.starts_with("ffmpeg: https://user:***@cdn.example/")) << te->message;
  EXPECT_TRUE(te->message.ends_with("Invalid data found when processing input")) << te->message;
  EXPECT_EQ(testing::ReadText(out), "old");
  EXPECT_EQ(Leftovers(), (Args{"failing", "out.mkv"}));
  // Only the redacted command line reaches the log.
  std::string logged = log->Contents();
  EXPECT_NE(logged.find("comment=from https://user:***@cdn.example/"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
}

TEST_F(Ops, CancellingStopsTheToolAndLeavesNoTemporaryFile) {
  std::string out = Path("out.mp4");
  testing::WriteText(out, "old");
  testing::WriteScript(Path("slow"), "touch '" + Path("started") + "'; exec sleep 300\n");
  Runner r{.ffmpeg = Path("slow")};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([&, cancel] {
    testsupport::WaitUntil([&] { return fs::exists(Path("started")); });
    cancel();
  });
  auto done = r.Transcode(ctx, Media::Path("clip.webm"), out);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(core::Is(done.error(), core::ErrCanceled)) << done.error().Message();
  EXPECT_EQ(core::As<core::TaskError>(done.error()), nullptr);
  EXPECT_EQ(testing::ReadText(out), "old");
  EXPECT_EQ(Leftovers(), (Args{"out.mp4", "slow", "started"}));
}

TEST_F(Ops, ProbeLimitsAndParseFailures) {
  // A stand-in ffprobe printing a JSON document of exactly the given size.
  auto sized = [&](size_t total) {
    std::string head = "{\"format\":{\"format_name\":\"", tail = "\"}}";
    std::string body(total - head.size() - tail.size(), 'a');
    testing::WriteText(Path("out.json"), head + body + tail);
    testing::WriteScript(Path("ffprobe"), "cat '" + Path("out.json") + "'\n");
    return Runner{.ffprobe = Path("ffprobe")};
  };
  auto probe = sized(8 << 20).Probe(Bg(), "x.mp4");
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->format.format_name.size(), (8u << 20) - 29);

  probe = sized((8 << 20) + 1).Probe(Bg(), "x.mp4");
  ASSERT_FALSE(probe.has_value());
  auto te = core::As<core::TaskError>(probe.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kUnsupported);
  EXPECT_EQ(te->message, "ffprobe output too large");

  struct Row {
    const char* name;
    std::string script;
    ErrorKind kind;
    std::string message;
  } rows[] = {
      {.name = "not json",
       .script = "echo hello",
       .kind = ErrorKind::kInternal,
       .message = "cannot parse ffprobe output"},
      {.name = "a number past 64 bits",
       .script = "echo '{\"streams\":[{\"width\":99999999999999999999999}]}'",
       .kind = ErrorKind::kInternal,
       .message = "cannot parse ffprobe output"},
      {.name = "a fraction where a count belongs",
       .script = "echo '{\"streams\":[{\"channels\":1.5}]}'",
       .kind = ErrorKind::kInternal,
       .message = "cannot parse ffprobe output"},
      {.name = "failure",
       .script = "echo 'x.mp4: moov atom not found' >&2; exit 1",
       .kind = ErrorKind::kCorrupted,
       .message = "ffmpeg: x.mp4: moov atom not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::WriteScript(Path("ffprobe"), row.script + "\n");
    probe = Runner{.ffprobe = Path("ffprobe")}.Probe(Bg(), "x.mp4");
    ASSERT_FALSE(probe.has_value());
    te = core::As<core::TaskError>(probe.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->message, row.message);
  }

  probe = Runner{}.Probe(Bg(), "x.mp4");
  ASSERT_FALSE(probe.has_value());
  te = core::As<core::TaskError>(probe.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kToolMissing);
  EXPECT_EQ(te->message,
            "ffprobe is required but was not found; install FFmpeg or set media.ffmpegPath");
}

TEST_F(Ops, ToolVersions) {
  auto v = ToolVersion(Bg(), real_.ffmpeg);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_FALSE(v->empty());
  EXPECT_EQ(v->find(' '), std::string::npos) << *v;

  testing::WriteScript(Path("quiet"), "exit 0\n");
  testing::WriteScript(Path("broken"), "exit 1\n");
  struct Row {
    std::string path;
    std::string message;
  } rows[] = {
      {.path = Path("quiet"), .message = "empty version output"},
      {.path = Path("broken"), .message = "cannot run broken -version"},
      {.path = Path("nope"), .message = "cannot run nope -version"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    v = ToolVersion(Bg(), row.path);
    ASSERT_FALSE(v.has_value());
    auto te = core::As<core::TaskError>(v.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, ErrorKind::kToolMissing);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message, row.message);
  }
  v = ToolVersion(Bg(), "");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(core::As<core::TaskError>(v.error())->op, "postprocess");
}

}  // namespace
}  // namespace dovrik::media::ffmpeg
