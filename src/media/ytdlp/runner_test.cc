#include "media/ytdlp/runner.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/enum_names.h"
#include "media/ytdlp/failure.h"
#include "media/ytdlp/ytdlp_testing.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/recording_reporter.h"
#include "support/wait.h"

namespace dovrik::media::ytdlp {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using testing::ReadLines;
using testing::ReadText;
using testing::RecordingLimiter;
using testing::StandIn;
using testing::WriteText;
using testsupport::RecordingReporter;

// Whether args holds want as one contiguous run.
bool HasRun(const std::vector<std::string>& args, const std::vector<std::string>& want) {
  // The run must be contiguous, so a flag and its value are checked as a pair: {"--retries", "3"}
  // does not match when "3" belongs to another flag. An empty want matches every non-empty args
  // and would prove nothing.
  return std::search(args.begin(), args.end(), want.begin(), want.end()) != args.end();
}
// Compares whole arguments, never parts of them, so looking for "--retries" does not hit
// "--fragment-retries".
bool HasArg(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Pins the complete argument list, order included, for a plain video with FFmpeg present. Adding,
// dropping or moving an argument in BuildArgs fails here first, while the Options test checks only
// the pieces each option contributes.
TEST(BuildArgs, WorkedExample) {
  platform::ScopedTempDir dir("dovrik-ytdlp-args");
  Runner r{.cmd = {.path = "/opt/yt-dlp"}, .ffmpeg = "/opt/ffmpeg"};
  DownloadOptions o{.request = {.url = "https://h.example/watch?v=1", .cache_dir = "/cache"},
                    .temp_dir = dir.Path(),
                    .max_name_len = 200};
  auto built = r.BuildArgs(o);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const std::string& t = dir.Path();
  // The page address is absent from the arguments. "--config-locations -" makes yt-dlp read
  // further configuration from standard input, and the address travels there. Both "-P" entries
  // name the same folder, so partial and finished files stay together in the task folder.
  EXPECT_EQ(built->args,
            (std::vector<std::string>{
                "--ignore-config",
                "--cache-dir",
                "/cache",
                "--config-locations",
                "-",
                "--newline",
                "--progress",
                "--progress-template",
                "download:[dovrik] %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                "%(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s",
                "--progress-template",
                "postprocess:[dovrik-pp] %(progress.status)s %(progress.postprocessor)s",
                "--no-mtime",
                "--continue",
                "--no-overwrites",
                "--windows-filenames",
                "-P",
                "home:" + t,
                "-P",
                "temp:" + t,
                "-o",
                "%(title).111B [%(id).37B].%(ext)s",
                "--print-to-file",
                "after_move:filepath",
                "dovrik-ytdlp-files.txt",
                "-f",
                "bv*+ba/b",
                "--format-sort",
                "lang,quality,res,fps,vcodec:h264",
                "--trim-filenames",
                "200",
                "--match-filter",
                "!is_live",
                "--ffmpeg-location",
                "/opt/ffmpeg",
                "--merge-output-format",
                "mp4",
                "--no-playlist"}));
  // One option per line, with the address in single quotes so that characters such as "?" and "="
  // reach yt-dlp as part of one argument.
  EXPECT_EQ(built->config, "'https://h.example/watch?v=1'\n");
  built->cleanup();
}

// Each case breaks one rule of BuildArgs and expects the exact message, which quotes the value as
// the user wrote it ("AVI", not "avi").
TEST(BuildArgs, Refusals) {
  platform::ScopedTempDir dir("dovrik-ytdlp-args");
  struct Case {
    std::string name;
    core::MediaOptions media;
    bool ffmpeg;
    std::string message;  // of the error
  };
  const std::vector<Case> cases = {
      {"container", {.container = "AVI"}, true, "media.container: unsupported container \"AVI\""},
      {"audio format",
       {.audio_only = true, .audio_format = "WMA"},
       true,
       "media.audioFormat: unsupported audio format \"WMA\""},
      {"audio without ffmpeg",
       {.audio_only = true},
       false,
       "tool_missing: ffmpeg is required to convert the audio; install FFmpeg or set "
       "media.ffmpegPath"},
      {"audio quality",
       {.audio_only = true, .audio_quality = "5.5"},
       true,
       "media.audioQuality: invalid audio quality \"5.5\""},
      {"audio quality with a unit",
       {.audio_only = true, .audio_quality = "1k"},
       true,
       "media.audioQuality: invalid audio quality \"1k\""},
      {"playlist items",
       {.playlist = true, .playlist_items = "1;rm -rf"},
       true,
       "media.playlistItems: invalid playlist items \"1;rm -rf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r{.cmd = {.path = "/opt/yt-dlp"}, .ffmpeg = c.ffmpeg ? "/opt/ffmpeg" : ""};
    // Cookies are set in every case so that a run has a reason to write a cookie file into
    // temp_dir; without them the emptiness check after the loop would pass trivially.
    DownloadOptions o{.request = {.url = "https://h.example/v", .cookies = "sid=1"},
                      .media = c.media,
                      .temp_dir = dir.Path()};
    auto built = r.BuildArgs(o);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), c.message);
  }
  // The cases share one folder, so a single check after the loop covers them all: a file left by
  // any refusal would still be there.
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "a refused run left a cookie file";
}

// Each case names runs of arguments that must appear together (has) and arguments that must not
// appear at all (lacks). The address, the folder and the reporter are filled in by the loop, so a
// case states only what it is about.
TEST(BuildArgs, Options) {
  platform::ScopedTempDir dir("dovrik-ytdlp-args");
  struct Case {
    std::string name;
    DownloadOptions options;
    bool ffmpeg = true;
    std::set<std::string> libs;
    std::vector<std::vector<std::string>> has;
    std::vector<std::string> lacks;
  };
  // Some expected values are derived, not copied: 50 fragments are capped at 32, "WebM" becomes
  // "webm/mkv", the language "en" becomes the pattern "en.*", " 1-3,7 " loses its outer blanks,
  // and audio without a named format becomes mp3. Embedding a thumbnail into opus depends on
  // mutagen being in libs, whereas mp3 embeds without it.
  const std::vector<Case> cases = {
      {.name = "concurrency capped",
       .options = {.concurrency = 50, .retries = 3, .rate_limit = 1000},
       .has = {{"--concurrent-fragments", "32"},
               {"--retries", "3", "--fragment-retries", "3"},
               {"--limit-rate", "1000"}}},
      {.name = "negative values pass nothing",
       .options = {.max_name_len = -1,
                   .concurrency = -1,
                   .retries = -1,
                   .rate_limit = -1,
                   .allow_live = true},
       .lacks = {"--concurrent-fragments", "--retries", "--limit-rate", "--trim-filenames",
                 "--match-filter"}},
      {.name = "without ffmpeg",
       .options = {},
       .ffmpeg = false,
       .has = {{"-f", "b"}},
       .lacks = {"--merge-output-format", "--ffmpeg-location", "--embed-thumbnail"}},
      {.name = "webm",
       .options = {.media = {.container = "WebM"}},
       .has = {{"--merge-output-format", "webm/mkv"}}},
      {.name = "opus without mutagen writes the thumbnail",
       .options = {.media = {.audio_only = true, .audio_format = "opus", .embed_thumbnail = true}},
       .has = {{"-x", "--audio-format", "opus"}, {"--write-thumbnail"}},
       .lacks = {"--embed-thumbnail", "--merge-output-format"}},
      {.name = "opus with mutagen embeds",
       .options = {.media = {.audio_only = true, .audio_format = "opus", .embed_thumbnail = true}},
       .libs = {"mutagen"},
       .has = {{"--embed-thumbnail"}},
       .lacks = {"--write-thumbnail"}},
      {.name = "mp3 needs no mutagen",
       .options = {.media = {.audio_only = true, .audio_quality = "320k", .embed_thumbnail = true}},
       .has = {{"--audio-format", "mp3", "--audio-quality", "320k"}, {"--embed-thumbnail"}}},
      {.name = "webm never gets a thumbnail",
       .options = {.media = {.container = "webm", .embed_thumbnail = true}},
       .lacks = {"--embed-thumbnail", "--write-thumbnail"}},
      {.name = "subtitles embedded",
       .options = {.media = {.subtitles = {"en"},
                             .auto_subtitles = true,
                             .embed_subtitles = true,
                             .embed_metadata = true,
                             .embed_chapters = true,
                             .write_thumbnail = true}},
       .has = {{"--write-subs", "--sub-langs", "en.*", "--write-auto-subs", "--embed-subs"},
               {"--embed-metadata", "--embed-chapters", "--write-thumbnail"}}},
      {.name = "audio subtitles are not embedded",
       .options = {.media = {.audio_only = true, .subtitles = {"en"}, .embed_subtitles = true}},
       .has = {{"--write-subs", "--sub-langs", "en.*"}},
       .lacks = {"--embed-subs"}},
      {.name = "playlist items",
       .options = {.media = {.playlist = true, .playlist_items = " 1-3,7 "}},
       .has = {{"--yes-playlist", "--playlist-items", "1-3,7"}},
       .lacks = {"--no-playlist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = std::make_shared<RecordingReporter>();
    Runner r{
        .cmd = {.path = "/opt/yt-dlp"}, .ffmpeg = c.ffmpeg ? "/opt/ffmpeg" : "", .libs = c.libs};
    DownloadOptions o = c.options;
    o.request.url = "https://h.example/v";
    o.temp_dir = dir.Path();
    o.report = report;
    auto built = r.BuildArgs(o);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    for (const auto& run : c.has) EXPECT_TRUE(HasRun(built->args, run)) << run.front();
    for (const auto& a : c.lacks) EXPECT_FALSE(HasArg(built->args, a)) << a;
    // The case is picked by its name, so renaming it in the table sends it to the other branch,
    // where the expected notice counts as an unwanted line. Every other case must build its
    // arguments without logging anything.
    if (c.name == "opus without mutagen writes the thumbnail") {
      EXPECT_TRUE(report->Logged(
          "the thumbnail is kept as a separate file: embedding it into .opus needs the mutagen "
          "module, which this yt-dlp lacks"));
    } else {
      EXPECT_TRUE(report->Lines().empty());
    }
    built->cleanup();
  }
}

// A folder for the stand-in and a task folder beside it.
struct StandInRun {
  // Must stay the first member: members are initialised in declaration order, and bin and temp are
  // built from its path. It is also destroyed last, so the folder outlives the other members.
  platform::ScopedTempDir root{"dovrik-ytdlp-run"};
  std::string bin = root.Path() + "/bin";
  std::string temp = root.Path() + "/task";
  std::shared_ptr<RecordingReporter> report = std::make_shared<RecordingReporter>();
  std::shared_ptr<RecordingLimiter> limiter = std::make_shared<RecordingLimiter>();
  Runner runner;

  // The runner is assigned in the body rather than by an initialiser, so that bin already exists
  // when StandIn is given it. An empty ffmpeg means FFmpeg is missing, which suits the video cases
  // but makes BuildArgs refuse audio.
  explicit StandInRun(const std::string& body, const std::string& ffmpeg = "") {
    fs::create_directories(bin);
    fs::create_directories(temp);
    runner = Runner{.cmd = StandIn(bin, body), .ffmpeg = ffmpeg};
  }
  // Hands out the same reporter and limiter that the fixture keeps, so a test can read what the
  // run recorded after Download has returned. The remaining options keep their defaults.
  DownloadOptions Options(core::MediaOptions media = {}) const {
    return {.request = {.url = "https://media.example.com/watch?v=1"},
            .media = std::move(media),
            .temp_dir = temp,
            .limiter = limiter,
            .report = report};
  }
  core::Result<Output> Download(core::MediaOptions media = {}) const {
    return runner.Download(core::Context::Background(), Options(std::move(media)));
  }
};

// One run through the whole success path. The list names v.mp4 three times (absolute, relative and
// through "sub/..") and has a blank line, yet main must hold it once: paths are normalised before
// duplicates are dropped.
TEST(Download, CollectsFilesReportsProgressAndLogsWarnings) {
  StandInRun run(R"(
printf '[download] Destination: %s/v.f1.mp4\n' "$home"
printf '[dovrik] 1000 NA 4000 10 1\n[dovrik] 3000 3000 NA NA NA\n'
printf '[download] Destination: %s/v.f2.m4a\n' "$home"
printf '[dovrik] 500 500 NA NA NA\n[dovrik-pp] started FFmpegMerger\n'
i=1; while [ $i -le 25 ]; do echo "WARNING: warning $i password=hunter2" >&2; i=$((i+1)); done
echo v > "$home/v.mp4"; echo s > "$home/v.en.vtt"; echo h > "$home/.hidden.vtt"
mkdir -p "$home/sub" "$home/.dovrik-media"; echo j > "$home/sub/p.jpg"; echo x > "$home/.dovrik-media/x.vtt"
printf '%s/v.mp4\nv.mp4\n./sub/../v.mp4\n\n' "$home" >> "$home/dovrik-ytdlp-files.txt"
)");
  // Left-overs of an interrupted run: both go before yt-dlp starts.
  WriteText(run.temp + "/old.mp4", "o");
  // The stale list names a file that exists, so if the list survived into this run old.mp4 would
  // show up in main and fail the comparison below.
  WriteText(run.temp + "/dovrik-ytdlp-files.txt", run.temp + "/old.mp4\n");
  WriteText(run.temp + "/.dovrik-cookies-stale.txt", "x");

  auto out = run.Download();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->main, std::vector<std::string>{run.temp + "/v.mp4"});
  // Side files are found in subfolders too, and come in path order: "sub/p.jpg" before "v.en.vtt".
  // Names beginning with a dot are left out, both the hidden file and the contents of the hidden
  // folder.
  EXPECT_EQ(out->extra,
            (std::vector<std::string>{run.temp + "/sub/p.jpg", run.temp + "/v.en.vtt"}));
  EXPECT_FALSE(fs::exists(run.temp + "/dovrik-ytdlp-files.txt"));
  EXPECT_FALSE(fs::exists(run.temp + "/.dovrik-cookies-stale.txt"));

  EXPECT_EQ(run.report->Phases(),
            (std::vector<std::string>{"connecting", "downloading", "merging"}));
  // The count grows across files. The first line has no exact total, so the estimate 4000 is used;
  // the second reports 3000 of 3000. The next destination starts again at zero, so its 500 of 500
  // is added to the finished 3000 and gives 3500 of 3500.
  EXPECT_EQ(run.report->ProgressCalls(),
            (std::vector<std::pair<int64_t, int64_t>>{{1000, 4000}, {3000, 3000}, {3500, 3500}}));
  // The limiter is charged for the growth only: 1000, then 2000, then 500. Charging each reported
  // count would give 4500.
  EXPECT_EQ(run.limiter->Total(), 3500);

  auto lines = run.report->Lines();
  int warnings = 0;
  for (const auto& l : lines) {
    if (!l.message.starts_with("yt-dlp: warning")) continue;
    ++warnings;
    EXPECT_EQ(l.message.find("hunter2"), std::string::npos) << l.message;
  }
  // The body prints 25 warnings and 20 reach the task log, which bounds what a noisy page can
  // write there.
  EXPECT_EQ(warnings, 20);
  // The blank at the end matters: without it "warning 10" to "warning 19" would match as well.
  EXPECT_TRUE(run.report->Logged("yt-dlp: warning 1 "));
  auto started = run.report->Named("yt-dlp download");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].attrs["url"], "https://media.example.com/watch?v=1");
  EXPECT_EQ(started[0].attrs["cmd"], run.bin + "/yt-dlp");
  EXPECT_EQ(ReadLines(run.bin + "/stdin.txt"),
            std::vector<std::string>{"'https://media.example.com/watch?v=1'"});
}

TEST(Download, Outcomes) {
  struct Case {
    std::string name;
    std::string body;
    bool playlist = false;
    std::string error;  // empty: success
    size_t main = 0;
    std::string logged;
    std::string warning;
  };
  const std::string one_file =
      "echo v > \"$home/a.mp4\"; echo \"$home/a.mp4\" >> \"$home/dovrik-ytdlp-files.txt\"\n";
  // Ends the shell with status 1, so in a combined body it has to come last; anything after it
  // would not run.
  const std::string fail =
      "echo 'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found' >&2; exit 1\n";
  const std::string live = "echo '[download] b: does not pass filter (!is_live), skipping ..'\n";
  // A partial success needs a collection that works. With a listed path outside the folder the
  // playlist case reports yt-dlp's own failure, while after a successful exit the same kind of
  // path is itself the error. Making the list a directory gives a list that exists but cannot be
  // read, unlike an absent one, which counts as empty.
  const std::vector<Case> cases = {
      {.name = "failure is classified",
       .body = fail,
       .error = "not_found (404): media unavailable: removed, deleted or never published at this "
                "address",
       .logged = "yt-dlp error: [generic] Unable to download webpage: HTTP Error 404: Not Found"},
      {.name = "a failed video keeps nothing",
       .body = one_file + fail,
       .error = "not_found (404): media unavailable: …"},
      {.name = "partial playlist",
       .body = one_file + fail,
       .playlist = true,
       .main = 1,
       .logged = "some playlist items could not be downloaded error=media unavailable",
       .warning = "playlist_incomplete"},
      {.name = "failed playlist without files",
       .body = fail,
       .playlist = true,
       .error = "not_found (404): …"},
      {.name = "a path outside rules out a partial success",
       .body = "echo /etc/hostname >> \"$home/dovrik-ytdlp-files.txt\"\n" + one_file + fail,
       .playlist = true,
       .error = "not_found (404): …"},
      {.name = "a path outside fails a successful run",
       .body = one_file + "echo ../outside.mp4 >> \"$home/dovrik-ytdlp-files.txt\"\n",
       .error = "unsafe_path: yt-dlp wrote a file outside the task directory"},
      {.name = "a listed file that is gone is ignored",
       .body = one_file + "echo gone.mp4 >> \"$home/dovrik-ytdlp-files.txt\"\n",
       .main = 1},
      {.name = "only live", .body = live, .playlist = true, .error = "yt-dlp: live stream skipped"},
      {.name = "live skipped beside files",
       .body = live + one_file,
       .playlist = true,
       .main = 1,
       .logged = "live streams of the playlist were skipped count=1"},
      {.name = "success without a file",
       .body = "exit 0\n",
       .error = "internal: yt-dlp reported success but produced no file"},
      {.name = "a file list that cannot be read",
       .body = "mkdir \"$home/dovrik-ytdlp-files.txt\"\n",
       .error = "io: cannot read the yt-dlp file list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for every case gives it an empty task folder and fresh recorders, so the check
    // for no warnings is about this case alone.
    StandInRun run(c.body);
    auto out = run.Download({.playlist = c.playlist});
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(out->main.size(), c.main);
    } else {
      ASSERT_FALSE(out.has_value());
      std::string text = out.error().Message();
      // The ellipsis marks an expectation that was cut short. It takes three bytes in UTF-8, hence
      // the 3 removed before comparing. The other branch compares a prefix as well, so the text
      // may go on after what the table gives.
      if (c.error.ends_with("…")) {
        EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
      } else {
        EXPECT_TRUE(text.starts_with(c.error)) << text;
      }
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.report->Logged(c.logged)) << c.logged;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(run.report->Warnings().empty());
    } else {
      EXPECT_EQ(run.report->Warnings(), std::vector<std::string>{c.warning});
    }
  }
  // Matching text does not prove identity, so the live case runs once more to check that callers
  // can recognise the error with core::Is.
  StandInRun live_run(live);
  auto only_live = live_run.Download({.playlist = true});
  ASSERT_FALSE(only_live.has_value());
  EXPECT_TRUE(core::Is(only_live.error(), ErrLiveStream));
}

// Three ways a link can lead out of the task folder, with two different results. A link that is
// itself the side file or the listed file is passed over and the run succeeds with a.mp4; a listed
// file reached through a linked folder resolves outside and fails the whole collection.
TEST(Download, LinksNeverStageOutsideFiles) {
  platform::ScopedTempDir outside("dovrik-ytdlp-outside");
  WriteText(outside.Path() + "/secret.vtt", "s");
  WriteText(outside.Path() + "/secret.mp4", "s");
  const std::string add =
      "echo v > \"$home/a.mp4\"; echo a.mp4 >> \"$home/dovrik-ytdlp-files.txt\"\n";
  {
    SCOPED_TRACE("a linked side file");
    StandInRun run(add + "ln -s '" + outside.Path() + "/secret.vtt' \"$home/a.vtt\"\n");
    auto out = run.Download();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->main, std::vector<std::string>{run.temp + "/a.mp4"});
    EXPECT_TRUE(out->extra.empty());
  }
  {
    SCOPED_TRACE("a listed link");
    StandInRun run(
        add + "ln -s '" + outside.Path() +
        "/secret.mp4' \"$home/b.mp4\"; echo b.mp4 >> \"$home/dovrik-ytdlp-files.txt\"\n");
    auto out = run.Download();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->main, std::vector<std::string>{run.temp + "/a.mp4"});
  }
  {
    SCOPED_TRACE("a file under a linked folder");
    StandInRun run(add + "ln -s '" + outside.Path() +
                   "' \"$home/d\"; echo d/secret.mp4 >> \"$home/dovrik-ytdlp-files.txt\"\n");
    auto out = run.Download();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "unsafe_path: yt-dlp wrote a file outside the task directory");
  }
}

// A template's folders as yt-dlp leaves them (each begun with the mark): the finished files, side
// files included, move to folders named by our rules beneath the task folder; what yt-dlp has not
// finished stays for its next run, and a marked link is never followed.
TEST(Download, TemplateFoldersAreSettledBeneathTheTaskFolder) {
  platform::ScopedTempDir outside("dovrik-ytdlp-outside");
  WriteText(outside.Path() + "/secret.mp4", "s");
  // The shell makes the mark, byte 1, with printf, and each folder name of the template begins
  // with it. Behind the mark ".." is an ordinary name, so "${m}../${m}Up" is two nested folders
  // and not a step upwards.
  StandInRun run("m=$(printf '\\001')\n"
                 "mkdir -p \"$home/${m}../${m}Up\" \"$home/${m} -a\"\n"
                 "echo v > \"$home/${m}../${m}Up/v.mp4\"; echo s > \"$home/${m}../${m}Up/v.en.vtt\"\n"
                 "echo p > \"$home/${m}../${m}Up/w.mp4.part\"; echo w > \"$home/${m} -a/w.mp4\"\n"
                 "ln -s '" + outside.Path() + "' \"$home/${m}link\"\n"
                 "printf '%s\\n' \"$home/${m}../${m}Up/v.mp4\" \"${m} -a/w.mp4\" "
                 "\"${m}link/secret.mp4\" >> \"$home/dovrik-ytdlp-files.txt\"\n");
  DownloadOptions options = run.Options();
  options.output_template = "%(uploader)s/%(title)s/%(id)s.%(ext)s";
  options.max_name_len = 100;
  auto out = run.runner.Download(core::Context::Background(), options);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The names are settled one folder at a time: "..", unusable as a name, becomes "download", "Up"
  // stays, and " -a" becomes "_-a". The listed paths follow the move, and the one under the marked
  // link is dropped without failing the run.
  EXPECT_EQ(out->main,
            (std::vector<std::string>{run.temp + "/download/Up/v.mp4", run.temp + "/_-a/w.mp4"}));
  EXPECT_EQ(out->extra, std::vector<std::string>{run.temp + "/download/Up/v.en.vtt"});
  // The unfinished file keeps its old marked folder, where yt-dlp would look for it to resume; the
  // folder whose only file was finished is gone.
  EXPECT_EQ(ReadText(run.temp + "/\001../\001Up/w.mp4.part"), "p\n");
  EXPECT_FALSE(fs::exists(run.temp + "/\001 -a"));
  EXPECT_TRUE(fs::is_symlink(run.temp + "/\001link"));
  EXPECT_TRUE(fs::exists(outside.Path() + "/secret.mp4"));
  // yt-dlp was asked for the marked folders, without trimming the whole path.
  const std::vector<std::string> args = ReadLines(run.bin + "/args.txt");
  auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  // Each folder of the template gets the mark and a byte limit of its own, and the file name gets
  // a smaller one. These limits replace "--trim-filenames", although max_name_len is set here as
  // it is in the BuildArgs example that does pass the flag.
  EXPECT_EQ(*std::next(o), "\001%(uploader).60B/\001%(title).60B/%(id).52B.%(ext)s");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--trim-filenames"), args.end());
}

// An unset path and a path to nothing must give the same error, so a caller needs to handle only
// one kind.
TEST(Download, MissingYtDlp) {
  StandInRun run("exit 0\n");
  for (const std::string& path : {std::string(), run.bin + "/nothing-here"}) {
    SCOPED_TRACE(path);
    Runner r{.cmd = {.path = path, .dir = run.bin + "/work"}};
    auto out = r.Download(core::Context::Background(), run.Options());
    ASSERT_FALSE(out.has_value());
    auto te = core::AsTaskError(out.error());
    EXPECT_EQ(te->kind, ErrorKind::kToolMissing);
    // Message() puts the kind in front of the text, while the task error's message field has the
    // text alone, so the prefix is cut off before comparing.
    EXPECT_EQ(te->message,
              MissingYtDlpError().Message().substr(std::string("tool_missing: ").size()));
  }
}

// The same opus request with two answers to the library probe. A probe that fails does not fail
// the download: it is logged, and the thumbnail is written beside the audio instead of embedded.
TEST(Download, ProbesForMutagenBeforeEmbeddingAThumbnail) {
  const core::MediaOptions opus{
      .audio_only = true, .audio_format = "Opus", .embed_thumbnail = true};
  const std::string made =
      "echo a > \"$home/a.opus\"; echo a.opus >> \"$home/dovrik-ytdlp-files.txt\"\n";
  struct Case {
    std::string name;
    std::string probe;  // the answer to the library probe
    std::string want;
    std::string logged;
  };
  for (const auto& c : std::vector<Case>{
           {"with mutagen",
            "echo '[debug] Optional libraries: brotli-1.0, mutagen-1.46.0' >&2; exit 0",
            "--embed-thumbnail", ""},
           {"probe fails", "exit 2", "--write-thumbnail",
            "cannot list the yt-dlp optional libraries error=internal: yt-dlp did not report its "
            "optional libraries"},
       }) {
    SCOPED_TRACE(c.name);
    StandInRun run("case \"$*\" in *--simulate*) " + c.probe + ";; esac\n" + made, "/usr/bin/true");
    auto out = run.Download(opus);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    auto args = ReadLines(run.bin + "/args.txt");
    EXPECT_TRUE(HasArg(args, c.want));
    EXPECT_TRUE(HasRun(args, {"-x", "--audio-format", "opus"}));
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.report->Logged(c.logged));
    }
  }
}

// Reads the state letter from the process's stat line. The program name stands in parentheses and
// may itself contain ")" or blanks, so the last ")" is taken: in "42 (a) b) Z 1" it is at index 8
// and the state at 10. A zombie counts as gone, as it has ended and merely waits for its parent to
// collect it.
bool Gone(pid_t pid) {
  std::string text = platform::testing::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Cancels while Download is held up in the limiter, which proves that the blocked wait ends too
// and that the kill reaches a grandchild, not only the process Download started.
TEST(Download, CancellingAThrottledRunEndsYtDlpAndItsFFmpeg) {
  auto ffmpeg = ffmpeg::testing::RealRunner().ffmpeg;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // The sine source has no end, so FFmpeg runs until it is killed, and wait keeps the shell alive
  // with it. Both process ids are written before the progress line, so they are on disk by the
  // time the limiter is called and the cancel follows.
  StandInRun run(R"(
ff=''; prev=''
for a in "$@"; do [ "$prev" = --ffmpeg-location ] && ff="$a"; prev="$a"; done
"$ff" -nostdin -loglevel quiet -re -f lavfi -i sine -f null - &
echo $! > "$home/../ffmpeg.pid"
echo $$ > "$home/../ytdlp.pid"
printf '[dovrik] 5000000 10000000 NA NA NA\n'
wait
)",
                 ffmpeg);
  auto limiter = std::make_shared<RecordingLimiter>(/*block=*/true);
  auto options = run.Options();
  options.limiter = limiter;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Waits for the first limiter call so that the cancel lands during the block. If none comes
  // within 30 seconds it cancels anyway, so the test fails instead of hanging. The thread is
  // declared after the limiter it refers to, and so joins before that is destroyed.
  std::jthread canceller([&, cancel = cancel] {
    testsupport::WaitUntil([&] { return limiter->Calls() > 0; }, std::chrono::seconds(30));
    cancel();
  });
  auto out = run.runner.Download(ctx, options);
  ASSERT_FALSE(out.has_value());
  // The context's own error must come back unchanged, not a classified failure made from the
  // killed process's exit status.
  EXPECT_EQ(out.error(), core::ErrCanceled);
  auto pids = ReadLines(run.root.Path() + "/ffmpeg.pid");
  auto own = ReadLines(run.root.Path() + "/ytdlp.pid");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(own.size(), 1u);
  // FFmpeg is polled because it is not Download's direct child and may take a moment to disappear.
  // The shell itself must already be gone when Download returns, so it is checked once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(std::stoi(pids[0])); }));
  EXPECT_TRUE(Gone(std::stoi(own[0])));
}

}  // namespace
}  // namespace dovrik::media::ytdlp
