/*
 * Checks the path from playlist text to a downloaded file in layers. The pure choices of variant,
 * audio and title run on hand-built values, and the container, key and refusal rules run on short
 * playlist texts put through the real parser. Plans and descriptions are then built from playlists
 * served by a local HTTP server. The last layer lets ffmpeg make real streams, serves them with
 * nginx, downloads them and probes the result; those tests skip when the tools are absent. No
 * state is shared between tests: each sets up its own servers, clients and folders.
 */
#include "media/hls/plans.h"

#include <limits>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/fetch/fetch_testing.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/hls/info.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"

namespace dovrik::media::hls {
namespace {

// An average of 0 or an empty codec string is also what the parser stores for an absent attribute,
// so the defaults model a variant line without them. The index is set by hand and is what the
// tests compare, since it survives any reordering inside the choice.
Variant V(int index, int height, int64_t bw, std::string codecs = "", int64_t avg = 0) {
  return Variant{.index = index,
                 .uri = fmt::format("https://h/v{}.m3u8", index),
                 .bandwidth = bw,
                 .average_bandwidth = avg,
                 .height = height,
                 .codecs = std::move(codecs)};
}

TEST(HLSPick, Variants) {
  // Listed tallest first, as many masters are, so the "tallest" row alone would also pass by
  // taking the first entry. The bandwidth and codec rows below place the winner second to rule
  // that out.
  const std::vector<Variant> ladder = {V(0, 1080, 5000000), V(1, 720, 3000000), V(2, 480, 1000000)};
  struct Row {
    std::string name;
    std::vector<Variant> variants;
    native::Selection sel;
    int want;  // index, -1 for none
  };
  // The choices interact. With a limit of 720 the 1080 entry drops out and 720 wins; with 240
  // nothing fits, so the smallest, 480, is taken instead of failing. An average of 3500000
  // outranks a plain 3000000 although its own peak value is only 2000000. A codec that matches
  // beats height (720 hvc1 over 1080 avc1), but one that matches nothing is ignored. For audio
  // only, index 0 is the cheapest yet lists just a video codec, so index 1 at 200 wins over the
  // 900 without codecs.
  const Row rows[] = {
      {"tallest", ladder, {}, 0},
      {"height limit", ladder, {.max_height = 720}, 1},
      {"below every height: the smallest", ladder, {.max_height = 240}, 2},
      {"format id wins over the limit", ladder, {.format_id = "v2+a1", .max_height = 2000}, 2},
      {"bandwidth breaks ties", {V(0, 720, 2000000), V(1, 720, 3000000)}, {}, 1},
      {"average bandwidth first", {V(0, 720, 2000000, "", 3500000), V(1, 720, 3000000)}, {}, 0},
      {"codec without match keeps all",
       {V(0, 720, 1, "avc1.4d401f"), V(1, 1080, 1, "avc1.64")},
       {.video_codec = "hevc"},
       1},
      {"codec match",
       {V(0, 720, 1, "hvc1.1"), V(1, 1080, 1, "avc1.64")},
       {.video_codec = "hevc"},
       0},
      {"audio only skips video-only codecs",
       {V(0, 240, 100, "avc1.42"), V(1, 480, 200, "avc1.4d,mp4a.40.2"), V(2, 720, 900)},
       {.audio_only = true},
       1},
      {"none", {}, {}, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = PickVariant(row.variants, row.sel);
    // Fatal on a mismatch, so the index is compared only when a variant is both expected and
    // present. The empty list is the one row that must give nothing.
    ASSERT_EQ(v.has_value(), row.want >= 0);
    if (v) {
      EXPECT_EQ(v->index, row.want);
    }
  }
}

TEST(HLSPick, AudioRenditionsAndTitles) {
  // Index 3 shares group and language with index 1 and differs only in type, so group and language
  // alone do not identify an audio rendition. Index 2 is reachable only through its own group or
  // an empty one.
  const std::vector<Rendition> r = {
      {.index = 0, .type = "AUDIO", .group_id = "aac", .language = "en", .is_default = true},
      {.index = 1, .type = "AUDIO", .group_id = "aac", .language = "fr"},
      {.index = 2, .type = "AUDIO", .group_id = "other", .language = "de"},
      {.index = 3, .type = "SUBTITLES", .group_id = "aac", .language = "fr"},
  };
  // A regional tag matches its base language: "fr-CA" finds "fr". With no language asked for, the
  // default rendition of the group wins.
  EXPECT_EQ(PickAudio(r, "aac", {.audio_language = "fr-CA"})->index, 1);
  EXPECT_EQ(PickAudio(r, "aac", {})->index, 0);
  // A format id joins a video and an audio half with a plus sign. The variant choice reads "v2"
  // and this one reads "a1", so the same string can be handed to both.
  EXPECT_EQ(PickAudio(r, "aac", {.format_id = "v2+a1"})->index, 1);
  EXPECT_EQ(PickAudio(r, "aac", {.format_id = "a2"})->index, 0);  // not of the group
  EXPECT_EQ(PickAudio(r, "", {.audio_language = "de"})->index, 2);
  EXPECT_FALSE(PickAudio(r, "none", {}));

  struct Row {
    std::string url, title;
  };
  // Generic names are climbed past one after another: in /show/media/index.m3u8 both "index" and
  // "media" are skipped, leaving "show". Only the last extension of a file name goes
  // ("episode.one.m3u8" gives "episode.one"), and a folder reached by climbing keeps its dot
  // ("show.v1"). Escapes are decoded, the query is dropped, and a host used as the title loses its
  // port.
  const Row rows[] = {
      {"https://cdn.example/movie/master.m3u8", "movie"},
      {"https://cdn.example:8443/index.m3u8", "cdn.example"},
      {"https://cdn.example/My%20Talk/playlist.m3u8?x=1", "My Talk"},
      {"https://cdn.example/show/media/index.m3u8", "show"},
      {"https://cdn.example/a/episode.one.m3u8", "episode.one"},
      {"https://cdn.example/show.v1/master/", "show.v1"},
      {"https://cdn.example/", "cdn.example"},
      {"%zz", "media"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(TitleFromURL(row.url), row.title);
  }
}

// Returns a value, so it can't use the fatal assertions, which need a void function. Text that
// fails to parse, or that turns out to be a master, is recorded as a failure and yields an empty
// playlist, letting the caller go on. Relative names resolve under /p/ on the base host.
MediaPlaylist Parsed(std::string_view text) {
  auto p = Parse(text, core::ParseURL("https://cdn.example/p/index.m3u8").value());
  EXPECT_TRUE(p && p->media) << core::ErrorText(p);
  return p && p->media ? *p->media : MediaPlaylist{};
}

TEST(HLSTracks, ChecksContainersAndKeys) {
  struct Row {
    std::string name, text, message;
  };
  const std::string drm = "protected content (DRM) cannot be downloaded";
  const std::string live =
      "live HLS streams (playlist without EXT-X-ENDLIST) are not supported by the native engine";
  // The three DRM rows reach Key::Protected by different ways: a method other than AES-128, an
  // skd: URI under plain AES-128, and a key format other than "identity". They all end with
  // EXT-X-ENDLIST, so being live can't be the cause. An EVENT type does not count as ended, and
  // the empty playlist is ended so that only its missing segments are left to refuse.
  const Row rows[] = {
      {"SAMPLE-AES",
       "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n", drm},
      {"skd",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"skd://x\"\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n",
       drm},
      {"key format",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.x\"\n#EXTINF:1,\na.ts\n#EXT-X-"
       "ENDLIST\n",
       drm},
      {"live", "#EXTM3U\n#EXTINF:1,\na.ts\n", live},
      {"event", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:1,\na.ts\n", live},
      {"empty", "#EXTM3U\n#EXT-X-ENDLIST\n", "invalid HLS playlist: empty media playlist"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = CheckMedia(Parsed(row.text));
    ASSERT_FALSE(c);
    EXPECT_EQ(core::AsTaskError(c.error())->message, row.message);
  }
  // The VOD type stands in for a missing EXT-X-ENDLIST.
  EXPECT_TRUE(CheckMedia(Parsed("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1,\na.ts\n")));

  // The extension is read without the query and in lower case. Fragment names map to mp4, an
  // initialization map forces mp4 even over a .ts name, and a name without extension falls back to
  // ts.
  EXPECT_EQ(ContainerOf(Parsed("#EXTM3U\n#EXTINF:1,\na.AAC?x\n")), "aac");
  EXPECT_EQ(ContainerOf(Parsed("#EXTM3U\n#EXTINF:1,\na.m4s\n")), "mp4");
  EXPECT_EQ(ContainerOf(Parsed("#EXTM3U\n#EXT-X-MAP:URI=\"i\"\n#EXTINF:1,\na.ts\n")), "mp4");
  EXPECT_EQ(ContainerOf(Parsed("#EXTM3U\n#EXTINF:1,\nseg\n")), "ts");

  // Gaps skipped, sequence IVs, the map's key with the media sequence.
  auto t =
      BuildTrack("main", native::kMuxed,
                 Parsed("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n"
                        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/key\"\n"
                        "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\na.m4s\n"
                        "#EXT-X-GAP\n#EXTINF:1,\ngap.m4s\n#EXTINF:1,\nb.m4s\n#EXT-X-ENDLIST\n"),
                 "", "");
  ASSERT_TRUE(t) << core::ErrorText(t);
  // Three segments were parsed; the gap in the middle is dropped from the track.
  ASSERT_EQ(t->segments.size(), 2u);
  // With no IV attribute the IV is the segment's sequence number as 16 big-endian bytes. The
  // numbering starts at 7 and the gap still uses up 8, so the second kept segment has 9. Counting
  // after dropping gaps would give 8 and decrypt it wrongly.
  EXPECT_EQ(t->segments[0].key->iv, std::string(15, '\0') + "\x07");
  EXPECT_EQ(t->segments[1].key->iv, std::string(15, '\0') + "\x09");
  ASSERT_TRUE(t->init);
  EXPECT_EQ(t->init->url, "https://cdn.example/p/init.mp4");
  // The key tag comes before the map tag, so the parser attaches the key in force to the map. An
  // initialization section has no sequence number of its own, hence the playlist's first one, 7.
  EXPECT_EQ(t->init->key->iv, std::string(15, '\0') + "\x07");
  EXPECT_EQ(t->container, "mp4");

  // The parser accepts all three texts; the refusal comes from building the track. The gap-only
  // playlist does hold one segment, so it differs from an empty one and fails only after gaps are
  // skipped. The data: key is ordinary AES-128 and not DRM, so it gets the message about key
  // location.
  const Row refused[] = {
      {"changing map",
       "#EXTM3U\n#EXT-X-MAP:URI=\"i1\"\n#EXTINF:1,\na\n#EXT-X-MAP:URI=\"i2\"\n#EXTINF:1,\nb\n",
       "HLS streams changing their EXT-X-MAP initialization section are not supported"},
      {"gaps only", "#EXTM3U\n#EXT-X-GAP\n#EXTINF:1,\na\n",
       "invalid HLS playlist: no media segment"},
      {"data key",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain,abc\"\n#EXTINF:1,\na\n",
       "unsupported AES-128 key location (only http/https keys are supported)"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto r = BuildTrack("main", native::kMuxed, Parsed(row.text), "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(core::AsTaskError(r.error())->message, row.message);
  }
}

// A hand-written master with a height ladder, two audio languages and subtitles, served by the
// test server: the plan's choice, and refusals before any segment is asked for.
TEST(HLSPlan, MasterChoicesAndRefusals) {
  auto s = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(s) << core::ErrorText(s);
  auto& srv = **s;
  // A single 2-second segment, named relative to the playlist that lists it.
  auto media = [](std::string seg) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + seg + "\n#EXT-X-ENDLIST\n";
  };
  // The parser numbers renditions across all types in file order: en 0, fr 1, E1 2, E2 3, E3 4.
  // The subtitle ids expected below depend on that order, so inserting a rendition here shifts
  // them.
  ASSERT_TRUE(srv.SetRoute(
      {{"path", "/show/master.m3u8"},
       {"body",
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",NAME=\"English\","
        "DEFAULT=YES,URI=\"en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"fr\",NAME=\"Français\",URI=\"fr.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",NAME=\"E1\",URI=\"s1.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"EN\",NAME=\"E2\",URI=\"s2.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en-US\",NAME=\"E3\",URI=\"s3."
        "m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,CODECS=\"avc1.64001f,mp4a.40.2\","
        "AUDIO=\"a\",SUBTITLES=\"s\"\nv720.m3u8?tok=1\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\","
        "AUDIO=\"a\",SUBTITLES=\"s\"\nv360.m3u8?tok=1\n"}}));
  // Only playlists get routes. The .ts names they list are not served, because planning needs no
  // segment.
  for (std::string name : {"v720", "v360", "en", "fr", "s1", "s2", "s3"}) {
    ASSERT_TRUE(srv.SetRoute({{"path", "/show/" + name + ".m3u8"}, {"body", media(name + ".ts")}}));
  }
  ASSERT_TRUE(
      srv.SetRoute({{"path", "/drm.m3u8"},
                    {"body",
                     "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXTINF:2,\nx.ts\n"
                     "#EXT-X-ENDLIST\n"}}));
  ASSERT_TRUE(srv.SetRoute({{"path", "/live.m3u8"}, {"body", "#EXTM3U\n#EXTINF:2,\nx.ts\n"}}));
  fetch::testing::LoopbackFetch lb;
  auto client = lb.Make(lb.Base());
  const auto bg = core::Context::Background();

  // The limit of 480 excludes the 720 variant and leaves 360. The title is empty, so it is derived
  // from the URL.
  auto plan = BuildPlan(bg, *client, srv.Url("/show/master.m3u8"), "",
                        {.max_height = 480, .audio_language = "fr", .subtitles = {"en"}});
  ASSERT_TRUE(plan) << core::ErrorText(plan);
  EXPECT_EQ(plan->title, "show");
  EXPECT_EQ(plan->engine, "hls");
  ASSERT_EQ(plan->tracks.size(), 2u);
  EXPECT_EQ(plan->tracks[0].id, "video");
  EXPECT_EQ(plan->tracks[0].type, "video");
  // The segment resolves against the variant playlist's own URL, v360.m3u8?tok=1, whose query is
  // not carried over.
  EXPECT_EQ(plan->tracks[0].segments[0].url, srv.Url("/show/v360.ts"));
  EXPECT_EQ(plan->tracks[1].id, "audio");
  EXPECT_EQ(plan->tracks[1].lang, "fr");
  EXPECT_EQ(plan->format, "360p avc1.4d401e,mp4a.40.2 audio fr");
  ASSERT_EQ(plan->subtitles.size(), 2u);  // "en" and "EN" are one language, "en-US" another
  // The number at the end is the rendition index, not a position among the chosen subtitles: E1 is
  // 2, E2 at 3 is dropped as a repeat, and E3 is 4. The language part is the base tag, so "en-US"
  // also reads "en" and the index keeps the two ids apart.
  EXPECT_EQ(plan->subtitles[0].id, "sub-en-2");
  EXPECT_EQ(plan->subtitles[1].id, "sub-en-4");
  EXPECT_EQ(plan->subtitles[1].name, "E3");
  // Video and audio each last 2 seconds and play together, so their lengths are not added.
  EXPECT_DOUBLE_EQ(plan->duration, 2);

  // Another variant signs differently even where its segment paths would match.
  auto tall = BuildPlan(bg, *client, srv.Url("/show/master.m3u8"), "T", {});
  ASSERT_TRUE(tall) << core::ErrorText(tall);
  // No language was asked for, so DEFAULT=YES decides. Subtitles, in contrast, are included only
  // on request.
  EXPECT_EQ(tall->tracks[1].lang, "en");
  EXPECT_TRUE(tall->subtitles.empty());
  EXPECT_NE(tall->tracks[0].source, plan->tracks[0].source);

  // Drops the requests of the two successful plans, so the log checked below covers the refused
  // ones alone.
  ASSERT_TRUE(srv.ClearLog());
  for (const char* path : {"/drm.m3u8", "/live.m3u8"}) {
    SCOPED_TRACE(path);
    auto r = BuildPlan(bg, *client, srv.Url(path), "", {});
    ASSERT_FALSE(r);
  }
  for (const auto& req : srv.Log()) EXPECT_TRUE(req.path.ends_with(".m3u8")) << req.path;
  auto drm = BuildPlan(bg, *client, srv.Url("/drm.m3u8"), "", {});
  EXPECT_EQ(core::AsTaskError(drm.error())->kind, core::ErrorKind::kDRMProtected);
}

// ffmpeg-made AES-128 HLS (with and without an IV line in the key info file) served by nginx,
// downloaded by the segment engine into one transport stream that ffprobe reads whole.
TEST(HLSPlan, FFmpegMadeEncryptedStreamsDownload) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  platform::ScopedTempDir root;
  // AES-128 takes exactly 16 bytes. The block after this closes the stream, so the key is on disk
  // before ffmpeg and nginx read it.
  const std::string key(16, 'k');
  { std::ofstream(root.Path() + "/enc.key", std::ios::binary) << key; }
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();
  for (bool with_iv : {true, false}) {
    SCOPED_TRACE(with_iv);
    // Both rounds name their playlist Talk.m3u8, so each needs its own folder.
    const std::string name = with_iv ? "iv" : "seq";
    std::filesystem::create_directories(root.Path() + "/" + name);
    {
      std::ofstream info(root.Path() + "/" + name + ".keyinfo");
      // The key info file has the key's URL for the playlist, then the path ffmpeg reads the key
      // from, then an optional IV in hex. Without the third line ffmpeg encrypts with the
      // segment's sequence number, which the engine must work out by itself.
      info << (*nginx)->Url("/enc.key") << "\n" << root.Path() << "/enc.key\n";
      if (with_iv) info << "000102030405060708090a0b0c0d0e0f\n";
    }
    // At 10 frames a second, -g 10 gives a keyframe every second, which lets -hls_time 1 cut
    // there. The 4 seconds therefore span several segments and test that each is decrypted with
    // its own IV.
    const std::string cmd = fmt::format(
        "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440 "
        "-t 4 -c:v libx264 -g 10 -c:a aac -hls_time 1 -hls_playlist_type vod "
        "-hls_key_info_file {0}/{1}.keyinfo -hls_segment_filename {0}/{1}/s%03d.ts "
        "{0}/{1}/Talk.m3u8",
        root.Path(), name);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    fetch::testing::LoopbackFetch lb;
    platform::ScopedTempDir temp;
    core::Job job;
    job.temp_dir = temp.Path();
    job.report = std::make_shared<testsupport::RecordingReporter>();
    native::Env env{.fetch = lb.Make(lb.Base())};
    auto res = Download(core::Context::Background(), env, job,
                        (*nginx)->Url("/" + name + "/Talk.m3u8"), "", {}, {});
    ASSERT_TRUE(res) << core::ErrorText(res);
    ASSERT_EQ(res->files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), "Talk.ts");
    // The csv format with p=0 prints the bare number, which is what stod needs.
    const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                              res->files[0] + " > " + temp.Path() + "/d.txt";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    const double duration = std::stod(fetch::testing::ReadWhole(temp.Path() + "/d.txt"));
    // The tolerance covers audio frame padding and timestamp rounding, yet a lost 1-second segment
    // would exceed it.
    EXPECT_NEAR(duration, 4.0, 0.15);
    auto& rec = static_cast<testsupport::RecordingReporter&>(*job.report);
    EXPECT_EQ(rec.Phases().front(), "connecting");
    // No FFmpeg in the env: the stream stays a transport stream, with the warning.
    EXPECT_EQ(rec.WarningCount("ffmpeg_missing"), 1u);
    EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  }
}

}  // namespace
}  // namespace dovrik::media::hls

namespace dovrik::media::hls {
namespace {

// An ffmpeg-made master with two heights and an audio group in en and fr: a height limit between
// the two and the language fr give the lower variant with the fr audio, merged into Talk.mp4.
TEST(HLSPlan, FFmpegMadeMasterMergesChosenVariantAndAudio) {
  ffmpeg::Runner real = ffmpeg::testing::RealRunner();
  if (real.ffmpeg.empty() || real.ffprobe.empty()) GTEST_SKIP() << "no ffmpeg";
  platform::ScopedTempDir root;
  // The folder name matters: "master" is climbed past when the title is derived, so this is where
  // Talk.mp4 gets its name.
  const std::string dir = root.Path() + "/Talk";
  std::filesystem::create_directories(dir);
  // One test picture is split into 320x240 and 160x120, and two tones (440 and 660 Hz) become the
  // en and fr renditions. In the output paths %v takes the name given in the stream map, so the
  // audio lands in out_en and out_fr, which the access log check relies on.
  const std::string err =
      ffmpeg::testing::Generate({"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=320x240:rate=10",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=660",
                                 "-t",
                                 "4",
                                 "-filter_complex",
                                 "[0:v]split=2[big][s];[s]scale=160:120[small]",
                                 "-map",
                                 "[big]",
                                 "-map",
                                 "[small]",
                                 "-map",
                                 "1:a",
                                 "-map",
                                 "2:a",
                                 "-c:v",
                                 "libx264",
                                 "-g",
                                 "10",
                                 "-c:a",
                                 "aac",
                                 "-var_stream_map",
                                 "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:en,name:en "
                                 "a:1,agroup:aud,language:fr,name:fr",
                                 "-master_pl_name",
                                 "master.m3u8",
                                 "-hls_time",
                                 "1",
                                 "-hls_playlist_type",
                                 "vod",
                                 "-hls_segment_filename",
                                 dir + "/out_%v/s%03d.ts",
                                 dir + "/out_%v/index.m3u8"});
  ASSERT_EQ(err, "");
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();

  fetch::testing::LoopbackFetch lb;
  platform::ScopedTempDir temp;
  core::Job job;
  job.temp_dir = temp.Path();
  auto rec = std::make_shared<testsupport::RecordingReporter>();
  job.report = rec;
  native::Env env{.fetch = lb.Make(lb.Base()), .ffmpeg = real};
  auto res = Download(core::Context::Background(), env, job, (*nginx)->Url("/Talk/master.m3u8"), "",
                      {.max_height = 200, .audio_language = "fr"}, {.container = "mp4"});
  ASSERT_TRUE(res) << core::ErrorText(res);
  ASSERT_EQ(res->files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), "Talk.mp4");
  EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  auto info = real.Probe(core::Context::Background(), res->files[0]);
  ASSERT_TRUE(info) << core::ErrorText(info);
  // The variants carry video only, so a second stream proves that the separate audio rendition was
  // merged in.
  ASSERT_EQ(info->streams.size(), 2u);
  EXPECT_EQ(info->streams[0].codec_name, "h264");
  EXPECT_EQ(info->streams[0].height, 120);
  EXPECT_EQ(info->streams[1].codec_name, "aac");
  EXPECT_NEAR(std::stod(info->format.duration), 4.0, 0.15);
  bool fr = false, en = false;
  // Both languages are AAC of equal length, so the file's probed codecs can't tell which one was
  // taken. The server's log can: a segment of fr must have been requested, and nothing at all
  // under out_en, not even its playlist.
  for (const auto& line : (*nginx)->AccessLog()) {
    fr |= line.find("/Talk/out_fr/s000.ts") != std::string::npos;
    en |= line.find("/Talk/out_en/") != std::string::npos;
  }
  EXPECT_TRUE(fr);
  EXPECT_FALSE(en);
}

}  // namespace
}  // namespace dovrik::media::hls

namespace dovrik::media::hls {
namespace {

TEST(HLSInfo, DescribesMastersAndLiveStreams) {
  auto s = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(s) << core::ErrorText(s);
  auto& srv = **s;
  // Two fr renditions share a group, but Commentary has no URI. The second variant has no CODECS
  // and a bandwidth of the largest signed 64-bit value, which the parser still accepts.
  ASSERT_TRUE(srv.SetRoute(
      {{"path", "/m/master.m3u8"},
       {"body",
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"fr\",NAME=\"Français\",URI=\"fr.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"fr\",NAME=\"Commentary\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",NAME=\"English\",URI=\"s."
        "m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,CODECS=\"avc1.64001f\",AUDIO="
        "\"a\"\n"
        "v.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=9223372036854775807\nhuge.m3u8\n"}}));
  ASSERT_TRUE(
      srv.SetRoute({{"path", "/m/v.m3u8"},
                    {"body", "#EXTM3U\n#EXTINF:8,\na.ts\n#EXTINF:8,\nb.ts\n#EXT-X-ENDLIST\n"}}));
  ASSERT_TRUE(srv.SetRoute({{"path", "/event/index.m3u8"},
                            {"body", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:4,\na.ts\n"}}));
  fetch::testing::LoopbackFetch lb;
  auto client = lb.Make(lb.Base());
  const auto bg = core::Context::Background();

  auto info = Info(bg, *client, srv.Url("/m/master.m3u8"));
  ASSERT_TRUE(info) << core::ErrorText(info);
  EXPECT_EQ(info->title, "m");
  EXPECT_EQ(info->extractor, "native-hls");
  // Two segments of 8 seconds in v.m3u8, the only media playlist served under /m. A master states
  // no duration itself.
  EXPECT_DOUBLE_EQ(info->duration, 16);
  EXPECT_FALSE(info->is_live);
  // Two variants and one audio rendition. Commentary has no playlist of its own to fetch, so it is
  // not offered as a format.
  ASSERT_EQ(info->formats.size(), 3u);
  const auto& v0 = info->formats[0];
  EXPECT_EQ(v0.id, "v0");
  EXPECT_EQ(v0.video_codec, "avc1.64001f");
  EXPECT_EQ(v0.audio_codec, "none");
  EXPECT_TRUE(v0.has_video);
  // A codec list naming only video means no audio in the variant itself, even though it points to
  // an audio group. The second variant lists no codecs and is taken to have audio.
  EXPECT_FALSE(v0.has_audio);
  EXPECT_EQ(v0.note, "720p");
  // Bits per second times seconds, over 8: 3000000 * 16 / 8 = 6000000 bytes. The bitrate below is
  // in thousands of bits, hence 3000.
  EXPECT_EQ(v0.filesize, 3000000 * 16 / 8);
  EXPECT_DOUBLE_EQ(v0.bitrate, 3000);
  // A bandwidth at the top of 64 bits: the size is clamped, not wrapped.
  EXPECT_EQ(info->formats[1].filesize, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(info->formats[1].has_audio);
  EXPECT_EQ(info->formats[2].id, "a0");
  EXPECT_EQ(info->formats[2].audio_language, "fr");
  EXPECT_EQ(info->audio_languages, std::vector<std::string>{"fr"});
  ASSERT_EQ(info->subtitles.size(), 1u);
  EXPECT_EQ(info->subtitles[0].url, srv.Url("/m/s.m3u8"));

  // An EVENT playlist is described as live here, and refused by the plan.
  auto live = Info(bg, *client, srv.Url("/event/index.m3u8"));
  ASSERT_TRUE(live) << core::ErrorText(live);
  EXPECT_TRUE(live->is_live);
  EXPECT_EQ(live->title, "event");
  EXPECT_FALSE(BuildPlan(bg, *client, srv.Url("/event/index.m3u8"), "", {}));
}

}  // namespace
}  // namespace dovrik::media::hls

namespace dovrik::media::hls {
namespace {

// ffmpeg-made streams addressed by an initialization map, by byte ranges of one file, or both,
// served by nginx and downloaded through the segment engine into Talk.mp4 (h264 + aac, the
// source's duration).
TEST(HLSPlan, FFmpegMadeMapAndByteRangeStreamsDownload) {
  ffmpeg::Runner real = ffmpeg::testing::RealRunner();
  if (real.ffmpeg.empty() || real.ffprobe.empty()) GTEST_SKIP() << "no ffmpeg";
  platform::ScopedTempDir root;
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string playlist_has;
  };
  // The last field is text the generated playlist must contain. The rows cover a separate
  // initialization file, ranges of one transport stream, and a map that is itself a byte range of
  // the media file.
  const Row rows[] = {
      {"fmp4", {"-hls_segment_type", "fmp4", "-hls_segment_filename", "f%03d.m4s"},
       "#EXT-X-MAP:URI=\"init.mp4\""},
      {"single-ts", {"-hls_flags", "single_file"}, "#EXT-X-BYTERANGE:"},
      {"single-fmp4", {"-hls_segment_type", "fmp4", "-hls_flags", "single_file"},
       ",BYTERANGE=\""},
  };
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = root.Path() + "/" + row.name;
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = ffmpeg::testing::TestSource(4);
    args.insert(args.end(), {"-c:v", "libx264", "-g", "10", "-c:a", "aac", "-hls_time", "1",
                             "-hls_playlist_type", "vod"});
    for (const auto& a : row.args) {
      // Segment names are relative to the playlist's folder.
      args.push_back(a.find('%') != std::string::npos ? dir + "/" + a : a);
    }
    args.push_back(dir + "/Talk.m3u8");
    ASSERT_EQ(ffmpeg::testing::Generate(args), "");
    // Guards the premise: had ffmpeg ignored a flag, the download could pass without ever using
    // the addressing the row is about.
    EXPECT_NE(fetch::testing::ReadWhole(dir + "/Talk.m3u8").find(row.playlist_has),
              std::string::npos);

    fetch::testing::LoopbackFetch lb;
    platform::ScopedTempDir temp;
    core::Job job;
    job.temp_dir = temp.Path();
    job.report = std::make_shared<testsupport::RecordingReporter>();
    native::Env env{.fetch = lb.Make(lb.Base()), .ffmpeg = real};
    // The mp4 container is asked for in every row, so the transport stream has to be remuxed while
    // the fragmented rows already start from mp4 data.
    auto res = Download(core::Context::Background(), env, job,
                        (*nginx)->Url("/" + row.name + "/Talk.m3u8"), "", {}, {.container = "mp4"});
    ASSERT_TRUE(res) << core::ErrorText(res);
    ASSERT_EQ(res->files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), "Talk.mp4");
    ffmpeg::testing::ExpectH264AndAAC(real, res->files[0], 4.0);
  }
}

}  // namespace
}  // namespace dovrik::media::hls
