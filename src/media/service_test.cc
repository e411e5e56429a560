// The media service's construction, scratch folders, file digest and the conversion service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.h"
#include "media/internal/media_testing.h"
#include "platform/fs.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;

// Drives the service through its public calls: construction with missing and partial options,
// scratch folders on disk, the replaceable digest function and the conversion callback. Each test
// works in temporary folders of its own, so the order of the tests does not matter. Failures are
// checked by error kind and often by exact message, so rewording a message in the service breaks a
// test here. The last test needs a real FFmpeg and is skipped where /usr/bin/ffmpeg is absent.
TEST(ServiceNew, RefusesAMissingEnvOrDataFolder) {
  MediaHome h;
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"no http", [](Options& o) { o.env.http = nullptr; },
            "media: Env with HTTP and Settings is required"},
           {"no settings", [](Options& o) { o.env.settings = nullptr; },
            "media: Env with HTTP and Settings is required"},
           {"no folder",
            [](Options& o) {
              // Both fields are cleared because an empty data_dir alone falls back to
              // env.data_dir.
              o.data_dir.clear();
              o.env.data_dir.clear();
            },
            "media: data directory required"}}) {
    SCOPED_TRACE(c.name);
    Options o = h.BaseOptions();
    c.edit(o);
    auto made = Service::New(std::move(o));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.message);
  }
}

TEST(ServiceNew, DurationsTakeTheirDefaultsAndTheFolderIsMadeAbsolute) {
  MediaHome h;
  // Zero and minus five seconds must act alike: any duration that is not positive means "not
  // given".
  for (core::Duration given : {core::Duration::zero(), core::Duration(-std::chrono::seconds(5))}) {
    Options o = h.BaseOptions();
    o.info_budget = o.attempt_timeout = o.transient_retry_wait = given;
    auto made = Service::New(std::move(o));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->budget(), std::chrono::seconds(50));
    EXPECT_EQ((*made)->attempt_to(), std::chrono::seconds(30));
    EXPECT_EQ((*made)->retry_wait(), std::chrono::seconds(3));
    EXPECT_TRUE((*made)->Close());
  }
  Options o = h.BaseOptions();
  // A positive budget is kept as given. The folder now comes from env.data_dir, and its relative
  // path is joined to the working directory, which also moves the managed yt-dlp below it.
  o.info_budget = std::chrono::seconds(7);
  o.data_dir.clear();
  o.env.data_dir = "relative/data";
  auto made = Service::New(std::move(o));
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->budget(), std::chrono::seconds(7));
  EXPECT_EQ((*made)->data_dir(), (std::filesystem::current_path() / "relative/data").string());
  EXPECT_EQ((*made)->updater().ManagedPath(),
            (std::filesystem::current_path() / "relative/data/tools/yt-dlp").string());
}

TEST(ServiceTmpDir, PrivateFoldersRemovedByTheirCleanup) {
  MediaHome h;
  Service& s = h.Start();
  auto a = s.TmpDir();
  auto b = s.TmpDir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(std::filesystem::path(a->path).parent_path().string(), h.data() + "/tmp");
  EXPECT_TRUE(std::filesystem::path(a->path).filename().string().starts_with("media-"));
  // The mask drops the file type bits of the mode. The shared parent must be as private as the
  // folders inside it.
  EXPECT_EQ(*platform::FileMode(h.data() + "/tmp") & 0777, 0700u);
  EXPECT_EQ(*platform::FileMode(a->path) & 0777, 0700u);
  // A file inside the folder makes the cleanup prove that it removes contents too; folder b must
  // survive, since a cleanup owns one folder only.
  ASSERT_TRUE(platform::WriteFileAtomic(a->path + "/page.json", "{}", 0600));
  a->cleanup();
  EXPECT_FALSE(std::filesystem::exists(a->path));
  EXPECT_TRUE(std::filesystem::exists(b->path));

  // A file where the scratch parent belongs.
  MediaHome blocked;
  std::filesystem::create_directories(blocked.data());
  // A regular file named tmp makes creating the folder fail for every user, whereas a permission
  // bit would not stop root.
  ASSERT_TRUE(platform::WriteFileAtomic(blocked.data() + "/tmp", "x", 0600));
  auto failed = blocked.Start().TmpDir();
  ASSERT_FALSE(failed);
  auto te = core::AsTaskError(failed.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->op, "probe");
  EXPECT_EQ(te->message, "cannot create a temporary directory");
}

TEST(FileDigest, HashesTheWholeFileAndStopsWhenCancelled) {
  platform::ScopedTempDir dir("dovrik-digest");
  const std::string path = dir.Path() + "/abc";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "abc", 0600));
  auto sum = file_digest(core::Context::Background(), path);
  ASSERT_TRUE(sum);
  std::string hex;
  for (uint8_t b : *sum) hex += fmt::format("{:02x}", b);
  // The published SHA-256 test value for the three bytes "abc".
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call: the file exists and can be read, so only the context can cause this
  // failure.
  cancel();
  auto cancelled = file_digest(ctx, path);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled));
  EXPECT_FALSE(file_digest(core::Context::Background(), dir.Path() + "/missing"));
}

TEST(ConvertService, AnUnchangedFileGivesAnEmptyListAndANewOneItsPath) {
  MediaHome h;
  Service& s = h.Start();
  ConvertFunc convert = s.ConvertService();
  const std::string clip = h.dir.Path() + "/clip.mkv";
  ASSERT_TRUE(platform::WriteFileAtomic(clip, "not really a video", 0644));
  const core::Context bg = core::Context::Background();
  // Without FFmpeg the conversion fails before anything is written.
  auto missing = convert(bg, clip, {{"format", "mkv"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::AsTaskError(missing.error())->kind, core::ErrorKind::kToolMissing);

  // FFmpeg appears after the failed call, on the same running service, so the next call passes
  // only if the earlier miss is not held against it.
  h.Tool("ffmpeg", testing::kFFmpeg);
  // The format is matched without regard to case: "MKV" equals the clip's own extension, so the
  // call succeeds and lists no new file.
  auto same = convert(bg, clip, {{"format", "MKV"}});
  ASSERT_TRUE(same) << testing::Failure(same);
  EXPECT_TRUE(same->empty());
  auto bad = convert(bg, clip, {{"format", "avi"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::AsTaskError(bad.error())->message, "unsupported conversion format avi");
}

TEST(ConvertService, WritesTheNewFileBesideTheSourceWithTheRealFFmpeg) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  MediaHome h;
  std::filesystem::create_symlink("/usr/bin/ffmpeg", h.bin() + "/ffmpeg");
  std::filesystem::create_symlink("/usr/bin/ffprobe", h.bin() + "/ffprobe");
  Service& s = h.Start();
  const std::string clip = h.dir.Path() + "/clip.mp4";
  // One second of a 64x48 test picture with a tone gives a valid clip with both video and audio
  // that converts quickly.
  components::testing::Shell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=d=1:s=64x48 "
                             "-f lavfi -i sine=d=1 -shortest -c:v mpeg4 -c:a aac '" +
                             clip + "'");
  auto out = s.ConvertService()(core::Context::Background(), clip, {{"format", "mkv"}});
  ASSERT_TRUE(out) << testing::Failure(out);
  // No folder is passed, so the result keeps the source's folder and stem and changes only the
  // extension.
  EXPECT_EQ(*out, (std::vector<std::string>{h.dir.Path() + "/clip.mkv"}));
  EXPECT_GT(std::filesystem::file_size(h.dir.Path() + "/clip.mkv"), 0u);
}

}  // namespace
}  // namespace dovrik::media
