/*
 * Checks the path from yt-dlp's JSON to an Inspection in two layers. The first tests feed literal
 * documents to DecodeInfo and look at what InfoOf, OneVideo and SingleEntry make of them, with no
 * process involved. The later ones give a Runner a shell script in place of yt-dlp, so Inspect and
 * Dump go through real runs, exit codes, output limits and deadlines. Each script lives in a
 * temporary folder of its own, and the arguments it was called with are read back from args.txt
 * there.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "media/ytdlp/internal/info.h"
#include "media/ytdlp/runner.h"
#include "media/ytdlp/ytdlp_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::media::ytdlp {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using nlohmann::json;
using testing::ReadLines;
using testing::StandIn;
using testing::WriteText;

// EXPECT is used because ASSERT needs a function returning void. A document that does not decode
// therefore fails the test but still yields an empty Inspection, and the caller's own checks go
// on.
Inspection Read(const std::string& text) {
  auto page = DecodeInfo(text);
  EXPECT_TRUE(page.has_value()) << page.error().Message();
  return page.has_value() ? InfoOf(*page) : Inspection{};
}

// Lets a test compare which formats were kept and their order in one step.
std::vector<std::string> FormatIDs(const core::MediaInfo& info) {
  std::vector<std::string> ids;
  for (const auto& f : info.formats) ids.push_back(f.id);
  return ids;
}

// One document holds most of the odd input at once. Three formats must vanish: sb0 for its note,
// matched without regard to case, mh for its protocol although it names a video codec, and nothing
// because it has neither picture nor sound. The text after the closing brace must not disturb
// decoding.
TEST(InfoOf, FormatsSubtitlesAndLanguages) {
  auto got = Read(R"({
    "id": "v1", "title": "T", "channel": "Chan", "duration": 12.5, "upload_date": "20240101",
    "webpage_url": "", "url": "https://h/w", "extractor": "generic", "chapters": [{}, 1],
    "is_live": null, "live_status": "is_live", "unknown": {"deep": [1, 2]},
    "formats": [
      {"format_id": "sb0", "format_note": "StoryBoard", "vcodec": "none", "acodec": "none"},
      {"format_id": "mh", "protocol": "mhtml", "vcodec": "avc1"},
      {"format_id": "nothing", "vcodec": "none", "acodec": "none"},
      {"format_id": "a1", "vcodec": "none", "acodec": "mp4a", "language": "en",
       "protocol": "m3u8_native", "url": "https://h/a.m3u8", "manifest_url": "https://h/m.m3u8",
       "has_drm": "maybe"},
      {"format_id": "bare-audio", "video_ext": "none"},
      {"format_id": "bare"},
      {"format_id": "v1", "vcodec": "avc1", "acodec": "none", "width": 1920.7, "height": 1080,
       "fps": 29.97, "tbr": 1500.5, "filesize": 1e300, "filesize_approx": 500, "ext": "mp4"},
      {"format_id": "de", "acodec": "opus", "language": "de", "protocol": "m3u8",
       "url": "https://h/d.m3u8", "width": 18446744073709551616},
      {"format_id": "en2", "acodec": "aac", "language": "en", "filesize": null}
    ],
    "subtitles": {"fr": [{"ext": "json3", "url": "j"}, {"ext": "vtt", "url": "v", "name": "French"}],
                  "live_chat": [{"ext": "json"}], "de": [],
                  "en": [{"ext": "srv1"}, {"ext": "ttml", "url": "t"}]},
    "automatic_captions": {"es": [{"ext": "weird", "url": "w"}, {"ext": "other"}]}
  } trailing text that is not JSON)");
  const auto& info = got.info;
  EXPECT_EQ(info.id, "v1");
  EXPECT_EQ(info.uploader, "Chan");
  EXPECT_EQ(info.duration, 12.5);
  // An empty webpage_url counts as absent, so url takes its place.
  EXPECT_EQ(info.webpage_url, "https://h/w");
  EXPECT_EQ(info.extractor, "generic");
  // Chapters are counted, not read: the list holds an object and a number, which makes 2.
  EXPECT_EQ(info.chapters, 2);
  // is_live is null here, so live_status alone decides.
  EXPECT_TRUE(info.is_live);
  EXPECT_FALSE(info.drm);
  EXPECT_FALSE(info.playlist.has_value());
  EXPECT_EQ(FormatIDs(info),
            (std::vector<std::string>{"a1", "bare-audio", "bare", "v1", "de", "en2"}));
  ASSERT_EQ(info.formats.size(), 6u);
  // The text "maybe" is no boolean, and only a boolean true marks a format as protected.
  EXPECT_FALSE(info.formats[0].drm);
  // Without a vcodec, a video_ext of "none" rules the picture out. A missing acodec does not rule
  // out sound; only the text "none" does.
  EXPECT_FALSE(info.formats[1].has_video);
  EXPECT_TRUE(info.formats[1].has_audio);
  // A format that says nothing about its codecs is taken to have both picture and sound.
  EXPECT_TRUE(info.formats[2].has_video);
  EXPECT_TRUE(info.formats[2].has_audio);
  // Fractions are cut off, not rounded: 1920.7 becomes 1920.
  EXPECT_EQ(info.formats[3].width, 1920);
  // The exact size, 1e300, is too large for an int64_t and reads as 0, which lets filesize_approx
  // supply 500.
  EXPECT_EQ(info.formats[3].filesize, 500);
  EXPECT_EQ(info.formats[3].bitrate, 1500.5);
  EXPECT_FALSE(info.formats[3].has_audio);
  EXPECT_EQ(info.formats[4].width, 0) << "a width past 64 bits counts as 0";
  // Languages keep the order of first appearance; the second "en", from en2, adds nothing.
  EXPECT_EQ(info.audio_languages, (std::vector<std::string>{"en", "de"}));
  // Only a1 and de have an m3u8 protocol along with an address.
  ASSERT_EQ(got.hls.size(), 2u);
  EXPECT_EQ(got.hls[0].id, "a1");
  EXPECT_EQ(got.hls[0].playlist, "https://h/a.m3u8");
  EXPECT_EQ(got.hls[0].manifest, "https://h/m.m3u8");
  EXPECT_EQ(got.hls[1].id, "de");
  EXPECT_EQ(got.hls[1].manifest, "");
  // Of the manual tracks, live_chat and the empty "de" list drop out, and the rest come in
  // language order. The automatic track follows them, although "es" sorts before "fr".
  ASSERT_EQ(info.subtitles.size(), 3u);
  EXPECT_EQ(info.subtitles[0].lang, "en");
  // The preference order beats the order in the document: ttml ranks above srv1, which is listed
  // first.
  EXPECT_EQ(info.subtitles[0].ext, "ttml");
  EXPECT_EQ(info.subtitles[1].lang, "fr");
  EXPECT_EQ(info.subtitles[1].ext, "vtt");
  EXPECT_EQ(info.subtitles[1].name, "French");
  EXPECT_FALSE(info.subtitles[1].auto_generated);
  EXPECT_EQ(info.subtitles[2].lang, "es");
  // Neither "weird" nor "other" is a preferred type, so the first item of the list is taken.
  EXPECT_EQ(info.subtitles[2].url, "w");
  EXPECT_TRUE(info.subtitles[2].auto_generated);
}

// Media counts as protected only if at least one format was kept and every kept one is protected.
// The last case drops its only format and so reports false, even though that format had has_drm
// set. The top-level case has no formats list, and its one format is built from the page itself.
TEST(InfoOf, DRMAndTopLevelFormat) {
  struct Case {
    std::string name;
    std::string doc;
    bool drm;
    size_t formats;
  };
  for (
      const auto& c : std::vector<Case>{
          {"every format protected",
           R"({"formats": [{"acodec": "aac", "has_drm": true}, {"acodec": "aac", "has_drm": true}]})",
           true, 2},
          {"one format open",
           R"({"formats": [{"acodec": "aac", "has_drm": true}, {"acodec": "aac", "has_drm": false}]})",
           false, 2},
          {"top-level format",
           R"({"id": "x", "format_id": "f", "ext": "mp4", "vcodec": "h264", "acodec": "aac", "has_drm": true})",
           true, 1},
          {"no kept format",
           R"({"formats": [{"vcodec": "none", "acodec": "none", "has_drm": true}]})", false, 0},
      }) {
    SCOPED_TRACE(c.name);
    auto got = Read(c.doc);
    EXPECT_EQ(got.info.drm, c.drm);
    EXPECT_EQ(got.info.formats.size(), c.formats);
  }
}

TEST(InfoOf, Playlist) {
  auto got = Read(R"({"_type": "playlist", "id": "pl", "title": "P", "webpage_url": "https://h/pl",
    "playlist_count": 5, "formats": [{"format_id": "ignored", "acodec": "aac"}],
    "entries": [
      {"_type": "url", "url": "https://h/a", "webpage_url": "https://h/other", "id": "a", "title": "A", "duration": 3},
      {"id": "b", "title": "B", "webpage_url": "https://h/pl",
       "formats": [{"url": "x", "manifest_url": "https://h/b.m3u8"}, {"url": "y", "manifest_url": "https://h/b.m3u8"}]},
      {"id": "c", "webpage_url": "https://h/c"},
      {"id": "d", "formats": [{"manifest_url": "https://h/1"}, {"manifest_url": "https://h/2"}], "url": "https://h/d"}
    ]})");
  ASSERT_TRUE(got.info.playlist.has_value());
  const auto& pl = *got.info.playlist;
  EXPECT_EQ(pl.id, "pl");
  EXPECT_EQ(pl.title, "P");
  // The stated count of 5 is larger than the four entries listed, so it wins.
  EXPECT_EQ(pl.count, 5);
  ASSERT_EQ(pl.entries.size(), 4u);
  EXPECT_EQ(pl.entries[0].index, 1);
  // An entry of type "url" puts url before webpage_url.
  EXPECT_EQ(pl.entries[0].url, "https://h/a");
  EXPECT_EQ(pl.entries[0].duration, 3);
  // This entry's webpage_url is the playlist's own address, which would lead back to the list. The
  // manifest shared by both its formats is used instead.
  EXPECT_EQ(pl.entries[1].url, "https://h/b.m3u8");
  EXPECT_EQ(pl.entries[2].url, "https://h/c");
  // The two formats name different manifests, so neither can stand for the entry and its url is
  // used.
  EXPECT_EQ(pl.entries[3].url, "https://h/d");
  // Formats at the top level of a playlist are ignored.
  EXPECT_TRUE(got.info.formats.empty());
  EXPECT_TRUE(got.hls.empty());
  auto small = Read(R"({"_type": "multi_video", "playlist_count": 1, "entries": [{}, {}]})");
  // A stated count below the number of entries is raised to that number, here from 1 to 2.
  EXPECT_EQ(small.info.playlist->count, 2);
}

// The two flags differ for a flat entry: a lone entry counts as one video without any comparison,
// but with no formats there is nothing for SingleEntry to return. In the "same format addresses"
// case both entries carry the page's own address, which proves nothing, so the equal format lists
// decide. The title stays "A" there because the page has none.
TEST(SingleEntry, WhenAPlaylistIsOneVideo) {
  struct Case {
    std::string name;
    std::string doc;
    bool one_video;
    bool single;
    std::string title;
  };
  const std::string fmt =
      R"("formats": [{"format_id": "f", "url": "https://cdn/x", "vcodec": "h264"}])";
  for (const auto& c : std::vector<Case>{
           {"one entry keeps its title",
            R"({"_type": "playlist", "title": "Page", "webpage_url": "https://h/p",
                "entries": [{"title": "Own", )" +
                fmt + "}]}",
            true, true, "Own"},
           {"one untitled entry takes the page's",
            R"({"_type": "playlist", "title": "Page", "entries": [{)" + fmt + "}]}", true, true,
            "Page"},
           {"several entries of one video take the page's title",
            R"({"_type": "playlist", "title": "Page", "webpage_url": "https://h/p", "entries": [
                {"title": "A", "webpage_url": "https://h/v", )" +
                fmt + R"(},
                {"title": "B", "webpage_url": "https://h/v"}]})",
            true, true, "Page"},
           {"same format addresses",
            R"({"_type": "playlist", "webpage_url": "https://h/p", "entries": [
                {"title": "A", "webpage_url": "https://h/p", )" +
                fmt + R"(},
                {"title": "B", "webpage_url": "https://h/p", )" +
                fmt + "}]}",
            true, true, "A"},
           {"different videos",
            R"({"_type": "playlist", "webpage_url": "https://h/p", "entries": [
                {"webpage_url": "https://h/1", )" +
                fmt + R"(}, {"webpage_url": "https://h/2"}]})",
            false, false, ""},
           {"a flat entry has no formats",
            R"({"_type": "url", "entries": [{"_type": "url", "url": "https://h/v"}]})", true, false,
            ""},
           {"no entries", R"({"_type": "playlist", "entries": []})", false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto page = DecodeInfo(c.doc);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(OneVideo(*page), c.one_video);
    auto single = SingleEntry(*page);
    // This must be fatal, since the lines below read through single.
    ASSERT_EQ(single.has_value(), c.single);
    if (!single) continue;
    EXPECT_EQ(single->info.title, c.title);
    EXPECT_EQ(FormatIDs(single->info), std::vector<std::string>{"f"});
  }
}

// "null and more" passes the early text check and is caught only once the parser has read a null
// value. The plain null with spaces is caught before parsing, after trimming.
TEST(DecodeInfo, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"", "unsupported: yt-dlp returned no media information"},
           {" \n null \n", "unsupported: yt-dlp returned no media information"},
           {"null and more", "unsupported: yt-dlp returned no media information"},
           {"{\"id\": ", "internal: cannot parse yt-dlp output"},
           {"NaN", "internal: cannot parse yt-dlp output"},
           {"<html>", "internal: cannot parse yt-dlp output"},
       }) {
    auto got = DecodeInfo(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Only the start is compared, because the parser's own message may follow.
    EXPECT_EQ(got.error().Message().substr(0, c.message.size()), c.message) << c.text;
  }
}

// dir is declared first, so the folder exists when the constructor puts the script in it and is
// removed after runner is gone.
struct Inspector {
  platform::ScopedTempDir dir{"dovrik-ytdlp-inspect"};
  Runner runner;
  explicit Inspector(const std::string& body) { runner.cmd = StandIn(dir.Path(), body); }
  std::vector<std::string> Args() const { return ReadLines(dir.Path() + "/args.txt"); }
};

const Request kPage{.url = "https://h.example/p"};

// The script answers by its arguments: a flat list with one bare entry first, then the full entry
// once --playlist-items is passed. A single video in the result therefore shows that both runs
// took place.
TEST(Inspect, AOneEntryPlaylistInspectsAsThatVideo) {
  Inspector in(R"(
case "$*" in
*--playlist-items*)
  echo '{"_type": "playlist", "title": "List", "webpage_url": "", "entries": [{"id": "v", "title": "Video", "formats": [{"format_id": "hls-1", "protocol": "m3u8_native", "url": "https://h.example/v.m3u8", "vcodec": "h264"}]}]}' ;;
*) echo '{"_type": "playlist", "title": "List", "webpage_url": "https://h.example/p", "entries": [{"_type": "url", "url": "https://h.example/v", "title": "Video"}]}' ;;
esac
)");
  auto got = in.runner.Inspect(core::Context::Background(), true, in.dir.Path(), kPage);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->info.playlist.has_value());
  EXPECT_EQ(got->info.title, "Video");
  // The second answer has no address of its own, so this one must come from the first.
  EXPECT_EQ(got->info.webpage_url, "https://h.example/p");
  EXPECT_EQ(FormatIDs(got->info), std::vector<std::string>{"hls-1"});
  ASSERT_EQ(got->hls.size(), 1u);
  auto args = in.Args();
  EXPECT_NE(std::find(args.begin(), args.end(), "--playlist-items"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "-J"), args.end());
}

// The first run leaves a lone entry without formats, which forces the second one. Its exit code 1
// must not surface as an error.
TEST(Inspect, ASecondRunThatFailsKeepsThePlaylist) {
  Inspector in(R"(
case "$*" in
*--playlist-items*) echo 'ERROR: boom' >&2; exit 1 ;;
*) echo '{"_type": "playlist", "title": "List", "entries": [{"_type": "url", "url": "https://h.example/v"}]}' ;;
esac
)");
  auto got = in.runner.Inspect(core::Context::Background(), true, in.dir.Path(), kPage);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->info.playlist.has_value());
  EXPECT_EQ(got->info.playlist->entries.size(), 1u);
  EXPECT_TRUE(got->hls.empty());
}

TEST(Dump, Outcomes) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: success
  };
  // The bound is 64 << 20, or 67108864 bytes, so the two size cases sit on it and one past it.
  // Their zero bytes are not JSON and still succeed, because Dump does not parse. The deadline
  // case prints a whole document before it sleeps, yet must count as a timeout. Its exec makes
  // sleep take over the shell's process, leaving no separate child behind.
  const std::vector<Case> cases = {
      {"trailing text", "echo '{\"id\": \"x\"}'; echo 'Deleting original file'\n", ""},
      {"too large", "head -c 67108865 /dev/zero\n", "unsupported: media information too large"},
      {"exactly the bound", "head -c 67108864 /dev/zero\n", ""},
      {"failure classified", "echo 'ERROR: Unsupported URL: https://h.example/p' >&2; exit 1\n",
       "unsupported: unsupported site or URL: h.example"},
      {"past the deadline", "echo '{\"id\": \"x\"}'; exec sleep 30\n",
       "timeout: yt-dlp did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inspector in(c.body);
    // The sleep outlasts 300 ms by far, while a minute leaves the 64 MiB cases ample time.
    in.runner.info_limit = std::chrono::milliseconds(c.name == "past the deadline" ? 300 : 60000);
    auto got = in.runner.Dump(core::Context::Background(), in.dir.Path(), {"--no-playlist"}, kPage);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(Dump, CallerCancelledAndMissingTool) {
  Inspector in("echo '{}'\n");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto got = in.runner.Dump(ctx, "", {}, kPage);
  ASSERT_FALSE(got.has_value());
  // A context cancelled beforehand must give the caller's own error, not the timeout.
  EXPECT_EQ(got.error(), core::ErrCanceled);

  // A command with no path and one whose file does not exist must end in the same message.
  for (const std::string& path : {std::string(), in.dir.Path() + "/absent"}) {
    Runner r{.cmd = {.path = path, .dir = in.dir.Path() + "/work"}};
    auto missing = r.Inspect(core::Context::Background(), false, "", kPage);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), MissingYtDlpError().Message()) << path;
  }
}

TEST(Dump, APrivateScratchFolderHoldsTheCookiesAndGoes) {
  Inspector in("echo '{\"id\": \"x\"}'\n");
  Request req = kPage;
  req.cookies = "sid=1";
  auto got = in.runner.Dump(core::Context::Background(), "", {"--no-playlist"}, req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto args = in.Args();
  auto it = std::find(args.begin(), args.end(), "--cookies");
  ASSERT_NE(it, args.end());
  // Guards the read below, in case --cookies were the last argument.
  ASSERT_NE(it + 1, args.end());
  fs::path cookie(*(it + 1));
  // The cookie file's folder must carry the prefix Dump uses for folders it creates, which shows
  // that the empty scratch argument led to a private one.
  EXPECT_TRUE(cookie.parent_path().filename().string().starts_with("dovrik-ytdlp-"));
  EXPECT_FALSE(fs::exists(cookie.parent_path()));
  // The cookie text must not appear as an argument, since command lines can be seen by other
  // processes.
  EXPECT_EQ(std::find(args.begin(), args.end(), "sid=1"), args.end());
}

}  // namespace
}  // namespace dovrik::media::ytdlp
