/*
 * Runs Converter and ReserveName on real files in a temporary folder and compares the folder's
 * listing with what should be there. The fixture looks up the installed FFmpeg, builds converters
 * that count how often the runner is asked for, and probes results for their codecs. Small scripts
 * take FFmpeg's place where a run has to fail or hang. Tests on the fixture are skipped without
 * ffmpeg and ffprobe; the ReserveName test needs neither.
 */
#include "media/internal/convert.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::media {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using Names = std::vector<std::string>;
namespace ft = ffmpeg::testing;

core::Context Bg() { return core::Context::Background(); }

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = ft::RealRunner();
    if (real_.ffmpeg.empty() || real_.ffprobe.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // Sorted because directory iteration has no fixed order, and the lists are compared whole.
  Names Files() const {
    Names names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The length getter returns 0, which sends Convert to its default of 200 bytes. The runner is
  // copied into the getter, but the counter is reached through this, so a Converter must not
  // outlive the fixture.
  Converter With(ffmpeg::Runner r) {
    return {.ffmpeg_runner =
                [this, r] {
                  ++runner_calls_;
                  return core::Result<ffmpeg::Runner>(r);
                },
            .max_filename_length = [] { return 0; }};
  }
  // Gives the container's name, then the codecs in stream order, such as "matroska,webm h264 aac".
  // A failed probe gives its message instead, which then shows up in the failed comparison.
  std::string ProbedCodecs(const std::string& path) {
    auto info = real_.Probe(Bg(), path);
    if (!info.has_value()) return info.error().Message();
    std::string codecs = info->format.format_name;
    for (const auto& s : info->streams) codecs += " " + s.codec_name;
    return codecs;
  }

  platform::ScopedTempDir dir_{"dovrik-convert"};
  ffmpeg::Runner real_;
  int runner_calls_ = 0;
};

TEST_F(ConvertTest, ContainersGetFreeNamesBesideTheInput) {
  ASSERT_EQ(ft::MakeMP4(Path("clip.mp4")), "");
  Converter c = With(real_);

  // The empty folder means beside the input, and ".MKV" checks that the dot and the case are
  // dropped.
  auto out = c.Convert(Bg(), Path("clip.mp4"), "", ".MKV", "");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Path("clip.mkv"));
  EXPECT_EQ(ProbedCodecs(*out), "matroska,webm h264 aac");

  // The same folder, now named outright: clip.mkv is taken by the first result, so number 1 is
  // used.
  out = c.Convert(Bg(), Path("clip.mp4"), dir_.Path(), "mkv", "");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Path("clip (1).mkv"));

  // Already in the container: the input itself, nothing written.
  fs::rename(Path("clip.mkv"), Path("clip.MKV"));
  // With the capital extension the match depends on OwnExtension's lower case, while the returned
  // path must keep its spelling.
  Names before = Files();
  out = c.Convert(Bg(), Path("clip.MKV"), "", "mkv", "");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Path("clip.MKV"));
  EXPECT_EQ(Files(), before);

  // Streams WebM cannot carry are re-encoded into the same reserved name.
  out = c.Convert(Bg(), Path("clip.mp4"), "", "webm", "");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Path("clip.webm"));
  EXPECT_EQ(ProbedCodecs(*out), "matroska,webm vp9 opus");
  // Byte order puts the space before the dot and capitals before small letters, hence "clip
  // (1).mkv" first and "clip.MKV" before "clip.mp4".
  EXPECT_EQ(Files(), (Names{"clip (1).mkv", "clip.MKV", "clip.mp4", "clip.webm"}));
}

TEST_F(ConvertTest, AudioFormatsExtractEvenIntoTheirOwnFormat) {
  ASSERT_EQ(ft::Generate(
                {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", Path("song.mp3")}),
            "");
  Converter c = With(real_);
  // For a container this would return the input. Audio is extracted anew, and as song.mp3 is taken
  // by the source itself, the result gets number 1.
  auto out = c.Convert(Bg(), Path("song.mp3"), "", "mp3", "");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Path("song (1).mp3"));
  EXPECT_EQ(ProbedCodecs(*out), "mp3 mp3");

  // The capital V is folded, and the extension comes from the audio format, ogg, not from the word
  // given.
  out = c.Convert(Bg(), Path("song.mp3"), "", "Vorbis", "3");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Path("song.ogg"));
  EXPECT_EQ(ProbedCodecs(*out), "ogg vorbis");
}

TEST_F(ConvertTest, RefusalsInTheirOrder) {
  // Plain text will do as a clip, since each row is refused before FFmpeg would read it.
  ft::WriteText(Path("clip.mp4"), "not really");
  fs::create_directory(Path("folder"));
  fs::create_symlink(Path("clip.mp4"), Path("link.mp4"));
  core::Error missing_ffmpeg = core::NewError(ErrorKind::kToolMissing, "", "ffmpeg missing");
  // Fields a row leaves out are empty or 0: no folder means the input's own, and runner_calls 0
  // means the refusal came before the runner was asked for.
  struct Row {
    const char* name;
    std::string input, folder, format;
    bool ffmpeg_found;
    ErrorKind kind;
    std::string message;
    int runner_calls;
  } rows[] = {
      {.name = "missing input before a bad format",
       .input = Path("gone.mp4"),
       .format = "avi",
       .ffmpeg_found = true,
       .kind = ErrorKind::kInvalidInput,
       .message = "the file to convert does not exist"},
      {.name = "a folder as input",
       .input = Path("folder"),
       .format = "mkv",
       .ffmpeg_found = true,
       .kind = ErrorKind::kInvalidInput,
       .message = "the file to convert does not exist"},
      {.name = "a link as input",
       .input = Path("link.mp4"),
       .format = "mkv",
       .ffmpeg_found = true,
       .kind = ErrorKind::kInvalidInput,
       .message = "the file to convert does not exist"},
      {.name = "missing folder",
       .input = Path("clip.mp4"),
       .folder = Path("nowhere"),
       .format = "mkv",
       .ffmpeg_found = true,
       .kind = ErrorKind::kInvalidInput,
       .message = "the conversion directory does not exist"},
      {.name = "a file as folder",
       .input = Path("clip.mp4"),
       .folder = Path("clip.mp4"),
       .format = "mkv",
       .ffmpeg_found = true,
       .kind = ErrorKind::kInvalidInput,
       .message = "the conversion directory does not exist"},
      {.name = "unknown format before FFmpeg is looked for",
       .input = Path("clip.mp4"),
       .format = " .AVI",
       .ffmpeg_found = false,
       .kind = ErrorKind::kUnsupported,
       .message = "unsupported conversion format avi"},
      {.name = "no FFmpeg",
       .input = Path("clip.mp4"),
       .format = "mkv",
       .ffmpeg_found = false,
       .kind = ErrorKind::kToolMissing,
       .message = "ffmpeg missing",
       .runner_calls = 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    runner_calls_ = 0;
    // No length getter is set: each row fails before Convert reads the limit.
    Converter c = {.ffmpeg_runner = [&]() -> core::Result<ffmpeg::Runner> {
      ++runner_calls_;
      if (!row.ffmpeg_found) return core::Fail(missing_ffmpeg);
      return real_;
    }};
    Names before = Files();
    auto out = c.Convert(Bg(), row.input, row.folder, row.format, "");
    ASSERT_FALSE(out.has_value());
    auto te = core::As<core::TaskError>(out.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(runner_calls_, row.runner_calls);
    if (row.kind == ErrorKind::kToolMissing) {
      // The whole error is compared, not just its kind, to show that Convert passes the getter's
      // error on unwrapped.
      EXPECT_EQ(out.error(), missing_ffmpeg);
    }
    // An unchanged listing shows that no name was reserved before the refusal.
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(ConvertTest, FailedOrCancelledConversionsLeaveNoFile) {
  ASSERT_EQ(ft::MakeMP4(Path("clip.mp4")), "");
  ft::WriteScript(Path("failing"), "echo 'Conversion failed!' >&2; exit 1\n");
  auto out = With({.ffmpeg = Path("failing")}).Convert(Bg(), Path("clip.mp4"), "", "mkv", "");
  ASSERT_FALSE(out.has_value());
  auto te = core::As<core::TaskError>(out.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->message, "ffmpeg: Conversion failed!");
  // The script itself stays; the reserved clip.mkv must be gone.
  EXPECT_EQ(Files(), (Names{"clip.mp4", "failing"}));

  // The marker file tells the test that the run has begun, so the cancellation meets a running
  // process. With exec, sleep replaces the shell instead of becoming its child, so ending the
  // process ends the sleep too.
  ft::WriteScript(Path("slow"), "touch '" + Path("started") + "'; exec sleep 300\n");
  auto [ctx, cancel] = core::WithCancel(Bg());
  // The thread is joined when the test's scope ends, before the context and the cancel function it
  // was made from are destroyed.
  std::jthread canceller([&, cancel] {
    testsupport::WaitUntil([&] { return fs::exists(Path("started")); });
    cancel();
  });
  out = With({.ffmpeg = Path("slow")}).Convert(ctx, Path("clip.mp4"), "", "mp3", "0");
  ASSERT_FALSE(out.has_value());
  // The caller sees the cancellation, not the failure of the process that was stopped.
  EXPECT_EQ(out.error(), core::ErrCanceled);
  EXPECT_EQ(Files(), (Names{"clip.mp4", "failing", "slow", "started"}));
}

// The colon in "a: b" is replaced in the file name, and ".MKV" and "mkv" lead to the same
// extension, so the calls compete for one series of names.
TEST(ReserveName, NumbersTakenNamesUpTo999) {
  platform::ScopedTempDir dir("dovrik-reserve");
  auto first = ReserveName(dir.Path(), "a: b", ".MKV", 0);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, dir.Path() + "/a - b.mkv");
  struct stat st;
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The reservation is an empty file, to be filled by whoever asked for it.
  EXPECT_EQ(st.st_size, 0);
  auto second = ReserveName(dir.Path(), "a: b", "mkv", 0);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, dir.Path() + "/a - b (1).mkv");

  // Fills numbers 2 to 998. With the plain name and number 1 taken above, 999 is the last one
  // free.
  for (int n = 2; n < 999; ++n) ft::WriteText(fmt::format("{}/a - b ({}).mkv", dir.Path(), n), "");
  auto last = ReserveName(dir.Path(), "a: b", "mkv", 0);
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(*last, dir.Path() + "/a - b (999).mkv");
  // All 1000 candidates now exist, so the loop runs out.
  auto full = ReserveName(dir.Path(), "a: b", "mkv", 0);
  ASSERT_FALSE(full.has_value());
  auto te = core::As<core::TaskError>(full.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kIO);
  EXPECT_EQ(te->message, "no free file name for the converted file");

  // A missing folder is not a taken name: the first attempt fails with the creation error instead
  // of running through the numbers.
  auto unwritable = ReserveName(dir.Path() + "/missing", "x", "mkv", 0);
  ASSERT_FALSE(unwritable.has_value());
  te = core::As<core::TaskError>(unwritable.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->message, "cannot create the converted file");
}

}  // namespace
}  // namespace dovrik::media
