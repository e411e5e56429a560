#include "media/ffmpeg/internal/steps.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::media::ffmpeg::internal {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;

TEST(Classify, FirstMatchingRuleDecidesTheKindAndTheLastLineTheMessage) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    ErrorKind kind;
    std::string message;
  } rows[] = {
      {.name = "no output", .lines = {}, .kind = ErrorKind::kInternal, .message = "ffmpeg failed"},
      {.name = "permission before corrupted, any case",
       .lines = {"x: Invalid data found when processing input", "y: PERMISSION DENIED"},
       .kind = ErrorKind::kPermission,
       .message = "ffmpeg: y: PERMISSION DENIED"},
      {.name = "disk full first",
       .lines = {"Permission denied", "No space left on device"},
       .kind = ErrorKind::kDiskFull,
       .message = "ffmpeg: No space left on device"},
      {.name = "moov atom",
       .lines = {"moov atom not found"},
       .kind = ErrorKind::kCorrupted,
       .message = "ffmpeg: moov atom not found"},
      {.name = "unsupported before corrupted",
       .lines = {"Could not find tag for codec h264 in stream #0", "Invalid argument"},
       .kind = ErrorKind::kUnsupported,
       .message = "ffmpeg: Invalid argument"},
      {.name = "missing file alone",
       .lines = {"in.mp4: No such file or directory"},
       .kind = ErrorKind::kIO,
       .message = "ffmpeg: in.mp4: No such file or directory"},
      {.name = "anything else",
       .lines = {"Conversion failed!"},
       .kind = ErrorKind::kInternal,
       .message = "ffmpeg: Conversion failed!"},
      {.name = "a password in the last line is redacted",
       .lines = {"https://user:hunter2@example.com/v.m3u8: Server returned 403 Forbidden"},
       .kind = ErrorKind::kInternal,
       .message = "ffmpeg: https://user:***@example.com/v.m3u8: Server returned 403 Forbidden"},
  };
  core::Error wait = core::Error::New("exit status 1");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto te = core::As<core::TaskError>(ClassifiedError(row.lines, wait));
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->op, "postprocess");
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->err, wait);
    EXPECT_EQ(te->retryable, core::DefaultRetryable(row.kind));
  }
}

TEST(ParseQuality, LevelsBitRatesAndTextsThatDoNotParse) {
  struct Row {
    std::string text;
    int level, bitrate;
  } rows[] = {
      {"0", 0, -1},
      {"5", 5, -1},
      {" 4.4 ", 4, -1},
      {"4.5", 5, -1},
      {"9.6", 10, -1},
      {"10", 10, -1},
      {"10.4", -1, 10},
      {"192", -1, 192},
      {"192k", -1, 192},
      {"192KBPS", -1, 192},
      {"192.9k", -1, 192},
      {"5000", -1, 1000},
      {"", -1, -1},
      {"-1", -1, -1},
      {"abc", -1, -1},
      {"nan", -1, -1},
      {"inf", -1, -1},
      {"-inf", -1, -1},
      {"0x10", -1, -1},
      {"1e3", -1, -1},
      {"1_000", -1, -1},
      {".", -1, -1},
      {"k", -1, -1},
      {"99999999999999999999", -1, -1},
      {"9223372036854775808", -1, -1},
      {"9223372036854774784", -1, 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Quality q = ParseQuality(row.text);
    EXPECT_EQ(q.level, row.level);
    EXPECT_EQ(q.bitrate, row.bitrate);
  }
}

TEST(Metadata, TitleAndUsableTagsInByteOrder) {
  Tags tags = {{"artist", "A\tB\nC\x7f"}, {"album name", "x"}, {std::string(65, 'k'), "x"},
               {"title", "tag title"},    {"Album_2", "y"},    {"", "z"}};
  EXPECT_EQ(MetadataArgs("T\x01itle", &tags),
            (std::vector<std::string>{"-metadata", "title=Title", "-metadata", "Album_2=y",
                                      "-metadata", "artist=AB\nC"}));
  EXPECT_EQ(MetadataArgs("", &tags),
            (std::vector<std::string>{"-metadata", "Album_2=y", "-metadata", "artist=AB\nC",
                                      "-metadata", "title=tag title"}));
  EXPECT_TRUE(MetadataArgs("", nullptr).empty());

  EXPECT_EQ(CleanTag(std::string(5000, 'a')), std::string(4096, 'a'));
  // A cut never splits a character.
  std::string accented = std::string(4095, 'a') + "\xc3\xa9";
  EXPECT_EQ(CleanTag(accented), std::string(4095, 'a'));
}

TEST(TempOutput, BesideTheFinalPathWithItsExtensionAndCommittedOrRemoved) {
  platform::ScopedTempDir dir("dovrik-ff");
  struct Row {
    std::string final_name;
    std::string ext;
  } rows[] = {
      {.final_name = "out.mkv", .ext = ".mkv"},
      {.final_name = "out.abcdefghijklmnop", .ext = ""},  // 17 bytes with the dot
      {.final_name = "out.abcdefghijklmno", .ext = ".abcdefghijklmno"},
      {.final_name = "no-extension", .ext = ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.final_name);
    std::string final_path = dir.Path() + "/" + row.final_name;
    auto temp = TempOut(final_path);
    ASSERT_TRUE(temp.has_value()) << temp.error().Message();
    std::string name = fs::path(*temp).filename().string();
    EXPECT_TRUE(name.starts_with(".dovrik-ff-")) << name;
    EXPECT_TRUE(name.ends_with(row.ext)) << name;
    EXPECT_EQ(fs::path(*temp).parent_path(), fs::path(dir.Path()));
    EXPECT_EQ(name.size(), std::string(".dovrik-ff-XXXXXX").size() + row.ext.size());
    struct stat st;
    ASSERT_EQ(::stat(temp->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    testing::WriteText(*temp, "new");
    ASSERT_TRUE(Commit(*temp, final_path, {}).has_value());
    EXPECT_EQ(testing::ReadText(final_path), "new");
    EXPECT_FALSE(fs::exists(*temp));
  }

  std::string final_path = dir.Path() + "/kept.mp4";
  testing::WriteText(final_path, "old");
  core::Error run_err = core::Error::New("run failed");
  auto temp = TempOut(final_path);
  ASSERT_TRUE(temp.has_value());
  auto committed = Commit(*temp, final_path, run_err);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), run_err);
  EXPECT_FALSE(fs::exists(*temp));
  EXPECT_EQ(testing::ReadText(final_path), "old");

  // A final path whose folder is gone cannot receive the output.
  temp = TempOut(final_path);
  ASSERT_TRUE(temp.has_value());
  committed = Commit(*temp, dir.Path() + "/missing/out.mp4", {});
  ASSERT_FALSE(committed.has_value());
  auto te = core::As<core::TaskError>(committed.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kIO);
  EXPECT_TRUE(te->message.starts_with("cannot move ffmpeg output: ")) << te->message;
  EXPECT_FALSE(fs::exists(*temp));

  auto refused = TempOut(dir.Path() + "/missing/out.mp4");
  ASSERT_FALSE(refused.has_value());
  te = core::As<core::TaskError>(refused.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kIO);
  EXPECT_TRUE(te->message.starts_with("cannot create the ffmpeg output file: ")) << te->message;
}

TEST(Names, ContainersMuxersAndAudioFormats) {
  EXPECT_EQ(ContainerOf("/a.b/clip.MKV"), "mkv");
  EXPECT_EQ(ContainerOf("/a.b/clip"), "");
  EXPECT_EQ(ContainerOf("dir\\x.y\\clip"), "");
  EXPECT_EQ(Input("/a/./b/../c.mp4"), "file:/a/c.mp4");
  EXPECT_EQ(Input("-rel"), "file:" + fs::current_path().string() + "/-rel");

  struct Row {
    const char* ext;
    const char* muxer;
  } rows[] = {
      {"mp4", "mp4"},      {".M4V", "mp4"},  {"mov", "mov"},   {"m4a", "ipod"}, {"mkv", "matroska"},
      {"mka", "matroska"}, {"webm", "webm"}, {"ts", "mpegts"}, {"mp3", "mp3"},  {"aac", "adts"},
      {"flac", "flac"},    {"wav", "wav"},   {"opus", "opus"}, {"ogg", "ogg"},  {"oga", "ogg"},
      {"avi", ""},         {"", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ext);
    EXPECT_EQ(Muxer(row.ext), row.muxer);
  }
  for (const char* c : {"mov", "MP4", "m4a", "m4v", "mkv", "webm"})
    EXPECT_TRUE(SupportsSubtitles(c)) << c;
  for (const char* c : {"ts", "mka", "mp3", ""}) EXPECT_FALSE(SupportsSubtitles(c)) << c;
  EXPECT_EQ(AudioExt("Vorbis"), "ogg");
  EXPECT_EQ(AudioExt("mp3"), "mp3");
  EXPECT_EQ(AudioExt("wma"), std::nullopt);
  EXPECT_EQ(AudioExt(" mp3"), std::nullopt);

  ProbeInfo info;
  info.format.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  EXPECT_TRUE(info.HasFormat("mp4"));
  EXPECT_TRUE(info.HasFormat("mj2"));
  EXPECT_FALSE(info.HasFormat("MP4"));
  EXPECT_FALSE(info.HasFormat("mp"));
  EXPECT_FALSE(info.HasFormat(""));

  EXPECT_EQ(ParseVersion("ffmpeg version 7.1 Copyright (c) 2000-2024"), "7.1");
  EXPECT_EQ(ParseVersion("ffprobe version  5.1.6-0+deb12u1 Copyright"), "5.1.6-0+deb12u1");
  EXPECT_EQ(ParseVersion("  some tool 3.2  "), "some tool 3.2");
  EXPECT_EQ(ParseVersion("tool version"), "tool version");
}

}  // namespace
}  // namespace dovrik::media::ffmpeg::internal
