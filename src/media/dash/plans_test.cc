/*
 * Checks the DASH planning code in three layers: pure functions on parsed XML strings, plans and
 * info built from manifests that a local test server hands out, and full downloads of ffmpeg-made
 * streams from nginx. Most fixture tests pass XML through Plan, which sets it as a route body and
 * calls BuildPlan, so fetching, parsing and URL resolution take part too. Table rows are
 * independent of one another, and SCOPED_TRACE names the failing one. The download test needs
 * ffmpeg, ffprobe and nginx and is skipped without them.
 */
#include "media/dash/plans.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/dash/dash_testing.h"
#include "media/dash/info.h"
#include "media/fetch/fetch_testing.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"

namespace dovrik::media::dash {
namespace {

// A parse failure is reported with EXPECT because ASSERT cannot be used in a function that returns
// a value; the caller then goes on with an empty MPD.
MPD MustParse(const std::string& xml) {
  auto mpd = Parse(xml);
  EXPECT_TRUE(mpd) << core::ErrorText(mpd);
  return mpd ? std::move(*mpd) : MPD{};
}

using testing::MessageOf;

TEST(DASHKinds, KindsExtensionsAndFrameRates) {
  struct Row {
    std::string set, want;
  };
  // The rows pin the order of the sources. In the first, contentType "video" beats an audio mime
  // type. In the second, application/mp4 tells nothing, so the codec wvtt decides. The third and
  // fourth fall back to the representation when the set's mime type is absent or blank, and
  // "Audio/MP4" shows that case is ignored.
  const Row rows[] = {
      {R"(<AdaptationSet contentType="video" mimeType="audio/mp4"/>)", "video"},
      {R"(<AdaptationSet mimeType="application/mp4" codecs="wvtt"/>)", "text"},
      {R"(<AdaptationSet><Representation mimeType="video/mp4"/></AdaptationSet>)", "video"},
      {R"(<AdaptationSet mimeType=" "><Representation mimeType="Audio/MP4"/></AdaptationSet>)",
       "audio"},
      {R"(<AdaptationSet mimeType="application/ttml+xml"/>)", "text"},
      {R"(<AdaptationSet><Representation codecs="stpp"/></AdaptationSet>)", "text"},
      {R"(<AdaptationSet mimeType="image/jpeg"/>)", "other"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.set);
    const MPD mpd = MustParse("<MPD><Period>" + row.set + "</Period></MPD>");
    EXPECT_EQ(Kind(mpd.periods.at(0).adaptation_sets.at(0)), row.want);
  }
  EXPECT_EQ(ExtOf("video/WebM", "video"), "webm");
  EXPECT_EQ(ExtOf("audio/mp4", "audio"), "m4a");
  EXPECT_EQ(ExtOf("text/vtt", "text"), "vtt");
  EXPECT_EQ(ExtOf("video/mp4", "video"), "mp4");
  // 30000/1001 is 29.97002997..., so this holds only with the rounding to three decimals;
  // EXPECT_DOUBLE_EQ would not forgive the rest.
  EXPECT_DOUBLE_EQ(FrameRate("30000/1001"), 29.97);
  EXPECT_DOUBLE_EQ(FrameRate("25"), 25);
  // A zero denominator must not produce infinity; like unparsable text it counts as an unknown
  // rate.
  EXPECT_DOUBLE_EQ(FrameRate("25/0"), 0);
  EXPECT_DOUBLE_EQ(FrameRate("x/2"), 0);
  // Common number parsers accept "nan" and "inf", so these two rows demand a finite result and not
  // merely a successful parse.
  EXPECT_DOUBLE_EQ(FrameRate("nan"), 0);
  EXPECT_DOUBLE_EQ(FrameRate("inf/1"), 0);
  EXPECT_DOUBLE_EQ(FrameRate(""), 0);
}

// Height 0 stands for an unknown height and is what the audio representations below pass.
std::string Rep(std::string id, int height, int64_t bw, std::string codecs = "avc1.64") {
  return fmt::format(R"(<Representation id="{}" height="{}" bandwidth="{}" codecs="{}"/>)", id,
                     height, bw, codecs);
}

TEST(DASHPick, VideoAndAudioChoices) {
  // The bandwidths are chosen to separate the rules: 1080b beats 1080a by bandwidth alone, and
  // fr-hi has the highest audio bandwidth but lacks the main role. The protected representation is
  // 100 high, so it would win the 480 limit if it were let through.
  const MPD mpd = MustParse(
      "<MPD><Period>"
      "<AdaptationSet contentType=\"video\">" + Rep("2160", 2160, 9) + Rep("1080a", 1080, 3) +
      Rep("1080b", 1080, 5) + Rep("720", 720, 2) + Rep("hevc", 720, 1, "hvc1.1") +
      "</AdaptationSet>"
      "<AdaptationSet contentType=\"video\"><ContentProtection/>" + Rep("drm", 100, 1) +
      "</AdaptationSet>"
      "<AdaptationSet contentType=\"audio\" lang=\"fr\">" + Rep("fr-hi", 0, 900, "mp4a") +
      "</AdaptationSet>"
      "<AdaptationSet contentType=\"audio\" lang=\"en\"><Role value=\"MAIN\"/>" +
      Rep("en-lo", 0, 100, "mp4a") + Rep("en-hi", 0, 200, "ac-3") + "</AdaptationSet>"
      "</Period></MPD>");
  const Period& p = mpd.periods[0];
  const Candidates video = CandidatesOf(p, "video");
  // The flag is set although five clear video representations remain; it records that something
  // was left out, not that nothing is left.
  EXPECT_TRUE(video.drm);
  ASSERT_EQ(video.list.size(), 5u);
  const Candidates audio = CandidatesOf(p, "audio");
  EXPECT_FALSE(audio.drm);
  struct Row {
    std::string name;
    native::Selection sel;
    std::string video, audio;
  };
  // With a limit of 480 nothing fits, so the lowest height, 720, is taken, and there bandwidth 2
  // beats the hevc entry's 1. For audio the main role puts en-hi (200) before fr-hi (900), until a
  // language is asked for. "fr-CA" matches "fr" by its primary part, while "de" matches nothing
  // and bandwidth alone decides, so fr-hi wins. "720+en-lo" names one id for each kind, and an id
  // that is not found falls back to the best choice.
  const Row rows[] = {
      {"best", {}, "2160", "en-hi"},
      {"height limit", {.max_height = 1080}, "1080b", "en-hi"},
      {"below every height: the lowest", {.max_height = 480}, "720", "en-hi"},
      {"codec", {.video_codec = "hevc", .audio_codec = "aac"}, "hevc", "en-lo"},
      {"ids", {.format_id = "720+en-lo"}, "720", "en-lo"},
      {"unknown id", {.format_id = "nothing"}, "2160", "en-hi"},
      {"language", {.audio_language = "fr-CA"}, "2160", "fr-hi"},
      {"language without a match: all by bandwidth", {.audio_language = "de"}, "2160", "fr-hi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The optional is dereferenced unchecked, which holds because both lists are non-empty and the
    // picks fall back instead of failing.
    EXPECT_EQ(PickVideo(video.list, row.sel)->rep->id, row.video);
    EXPECT_EQ(PickAudio(audio.list, row.sel)->rep->id, row.audio);
  }
  EXPECT_FALSE(PickVideo({}, {}));

  // Without a main role: the first set only, never another set's higher bandwidth.
  const MPD plain = MustParse(
      "<MPD><Period><AdaptationSet contentType=\"audio\" lang=\"en\">" + Rep("a", 0, 1) +
      Rep("b", 0, 2) + "</AdaptationSet><AdaptationSet contentType=\"audio\" lang=\"fr\">" +
      Rep("c", 0, 9) + "</AdaptationSet></Period></MPD>");
  // "b" has bandwidth 2 and "c" has 9, yet "b" wins because the choice stays within the first set.
  EXPECT_EQ(PickAudio(CandidatesOf(plain.periods[0], "audio").list, {})->rep->id, "b");
  // A height-less representation fits any limit.
  const MPD unknown = MustParse("<MPD><Period><AdaptationSet contentType=\"video\">" +
                                Rep("720", 720, 9) + Rep("none", 0, 1) +
                                "</AdaptationSet></Period></MPD>");
  // 720 exceeds the limit, so its bandwidth of 9 does not count against the representation of
  // unknown height.
  EXPECT_EQ(PickVideo(CandidatesOf(unknown.periods[0], "video").list, {.max_height = 480})->rep->id,
            "none");
}

// Manifests served by the scriptable server; the plans are built, not run.
class DASHPlanTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use srv_ and client_
  // without checking them.
  void SetUp() override {
    auto s = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(s) << core::ErrorText(s);
    srv_ = std::move(*s);
    client_ = lb_.Make(lb_.Base());
  }

  // Serves xml at a fixed path and plans it. A test may call this repeatedly; the last route set
  // is the one that has to answer. The empty title makes BuildPlan derive one from the manifest or
  // its URL.
  core::Result<native::Plan> Plan(const std::string& xml, native::Selection sel = {}) {
    EXPECT_TRUE(srv_->SetRoute({{"path", "/show/manifest.mpd"}, {"body", xml}}));
    return BuildPlan(core::Context::Background(), *client_, srv_->Url("/show/manifest.mpd"), "",
                     sel);
  }

  // Members are destroyed in reverse order, so the client's reference goes first, then the
  // loopback helper that made it, and the server last.
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
  fetch::testing::LoopbackFetch lb_;
  std::shared_ptr<fetch::Client> client_;
};

// The two placeholders take extra child elements and the initialization name. With no timescale
// the duration is in seconds, so a period of 4 seconds yields v1.m4s and v2.m4s.
constexpr const char* kVideoSet =
    R"(<AdaptationSet contentType="video" mimeType="video/mp4">%s<SegmentTemplate media="v$Number$.m4s" initialization="%s" duration="2"/>
<Representation id="v" height="720" bandwidth="1000" codecs="avc1.64001f"/></AdaptationSet>)";
// The placeholders are the language, extra child elements and the language again as part of the
// id. There is no initialization, so the audio track has only media segments.
constexpr const char* kAudioSet =
    R"(<AdaptationSet contentType="audio" mimeType="audio/mp4" lang="%s">%s<SegmentTemplate media="a$Number$.m4s" duration="2"/>
<Representation id="a-%s" bandwidth="100" codecs="mp4a.40.2"/></AdaptationSet>)";

// Each replacement fills the first placeholder still present, so the order of these lines must
// follow the order in kVideoSet, and extra must not contain "%s" itself.
std::string Video(std::string extra = "", std::string init = "vi.mp4") {
  std::string s = kVideoSet;
  s.replace(s.find("%s"), 2, extra);
  s.replace(s.find("%s"), 2, init);
  return s;
}
// lang is used twice, in the attribute and in the id, with extra in between, as kAudioSet lays
// them out.
std::string Audio(std::string lang = "en", std::string extra = "") {
  std::string s = kAudioSet;
  s.replace(s.find("%s"), 2, lang);
  s.replace(s.find("%s"), 2, extra);
  s.replace(s.find("%s"), 2, lang);
  return s;
}

TEST_F(DASHPlanTest, ChoosesTracksOverPeriods) {
  auto plan = Plan("<MPD><ProgramInformation><Title> </Title><Title> The Talk </Title>"
                   "</ProgramInformation><Period duration=\"PT4S\">" + Video() + Audio() +
                   "</Period><Period duration=\"PT2S\">" + Video() + Audio() +
                   "</Period><Period duration=\"PT2S\">" + Video() + Audio() + "</Period></MPD>");
  ASSERT_TRUE(plan) << core::ErrorText(plan);
  EXPECT_EQ(plan->engine, "dash");
  // The blank first title is passed over and the second is trimmed.
  EXPECT_EQ(plan->title, "The Talk");
  // The sum of the periods: 4 + 2 + 2 seconds.
  EXPECT_DOUBLE_EQ(plan->duration, 8);
  EXPECT_EQ(plan->format, "720p avc1.64001f audio en");
  ASSERT_EQ(plan->tracks.size(), 2u);
  const auto& v = plan->tracks[0];
  EXPECT_EQ(v.id, "video");
  EXPECT_EQ(v.type, "video");
  EXPECT_EQ(v.container, "mp4");
  // The three periods name the same initialization, so the track can carry a single one for all
  // its segments.
  ASSERT_TRUE(v.init);
  EXPECT_EQ(v.init->url, srv_->Url("/show/vi.mp4"));
  ASSERT_EQ(v.segments.size(), 4u);  // 2 + 1 + 1, in period order
  // Index 2 is the first segment of the second period, where numbering starts again at 1. The same
  // URL as segment 0 is expected and must not be dropped as a duplicate.
  EXPECT_EQ(v.segments[2].url, srv_->Url("/show/v1.m4s"));
  EXPECT_EQ(plan->tracks[1].container, "m4a");
  EXPECT_EQ(plan->tracks[1].lang, "en");

  auto audio_only = Plan("<MPD><Period duration=\"PT2S\">" + Video() + Audio() + "</Period></MPD>",
                         {.audio_only = true});
  ASSERT_TRUE(audio_only) << core::ErrorText(audio_only);
  ASSERT_EQ(audio_only->tracks.size(), 1u);
  EXPECT_EQ(audio_only->tracks[0].type, "audio");
  // The format text describes just the tracks taken, so the video part is gone.
  EXPECT_EQ(audio_only->format, "audio en");
  // Audio-only without audio: the video as a muxed track.
  auto muxed = Plan("<MPD><Period duration=\"PT2S\">" + Video() + "</Period></MPD>",
                    {.audio_only = true});
  ASSERT_TRUE(muxed) << core::ErrorText(muxed);
  EXPECT_EQ(muxed->tracks.at(0).type, "muxed");
  // The manifest has no title, so one comes from the URL: the directory "show" is used and not the
  // bare name "manifest".
  EXPECT_EQ(muxed->title, "show");
}

TEST_F(DASHPlanTest, RefusesWhatCannotBeFollowed) {
  const std::string drm = "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9\"/>";
  struct Row {
    std::string name, xml;
    native::Selection sel;
    std::string message;
  };
  // "nothing" holds a protected text set, which must not turn the answer into a DRM one, since
  // text is neither audio nor video. "video protected" shows that clear audio does not save a
  // selection that wants video. In "no segments" the period ends at tick 5 and both entries start
  // at 5 with an open-ended repeat, so each repeats up to a limit it has already reached and
  // yields nothing.
  const Row rows[] = {
      {"live", "<MPD type=\"dynamic\"><Period>" + Video() + "</Period></MPD>", {},
       "live DASH streams (dynamic MPD) are not supported by the native engine"},
      {"nothing", "<MPD><Period><AdaptationSet contentType=\"text\"><ContentProtection/>"
                  "<Representation id=\"t\"/></AdaptationSet></Period></MPD>",
       {}, "the DASH manifest has no audio or video representation"},
      {"all protected", "<MPD><Period>" + Video(drm) + Audio("en", drm) + "</Period></MPD>", {},
       "protected content (DRM) cannot be downloaded"},
      {"video protected", "<MPD><Period duration=\"PT2S\">" + Video(drm) + Audio() +
                              "</Period></MPD>",
       {}, "protected content (DRM) cannot be downloaded"},
      {"representation missing later",
       "<MPD><Period duration=\"PT2S\">" + Video() + "</Period><Period duration=\"PT2S\">" +
           Audio() + "</Period></MPD>",
       {}, "multi-period DASH manifests whose representations change between periods are not "
           "supported"},
      {"init changes later",
       "<MPD><Period duration=\"PT2S\">" + Video() + "</Period><Period duration=\"PT2S\">" +
           Video("", "other.mp4") + "</Period></MPD>",
       {}, "multi-period DASH manifests with different initialization segments are not supported"},
      {"protected later",
       "<MPD><Period duration=\"PT2S\">" + Video() + "</Period><Period duration=\"PT2S\">" +
           Video(drm) + "</Period></MPD>",
       {}, "protected content (DRM) cannot be downloaded"},
      {"no segments",
       "<MPD><Period duration=\"PT5S\"><AdaptationSet contentType=\"video\"><SegmentTemplate "
       "media=\"$Time$\"><SegmentTimeline><S t=\"5\" d=\"1\" r=\"-1\"/><S t=\"5\" d=\"1\" "
       "r=\"-1\"/></SegmentTimeline></SegmentTemplate><Representation id=\"v\"/>"
       "</AdaptationSet></Period></MPD>",
       {}, "invalid DASH manifest: representation without segments"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = Plan(row.xml, row.sel);
    ASSERT_FALSE(plan);
    EXPECT_EQ(MessageOf(plan.error()), row.message);
    const auto kind = core::As<core::TaskError>(plan.error())->kind;
    // The expected kind follows from the message text, which spares the table a column: the DRM
    // message goes with kDRMProtected, the others with kUnsupported.
    EXPECT_EQ(kind, row.message.starts_with("protected") ? core::ErrorKind::kDRMProtected
                                                          : core::ErrorKind::kUnsupported);
  }
  // Protected video but clear audio is enough for an audio-only selection.
  auto audio = Plan("<MPD><Period duration=\"PT2S\">" + Video(drm) + Audio() + "</Period></MPD>",
                    {.audio_only = true});
  ASSERT_TRUE(audio) << core::ErrorText(audio);
  EXPECT_EQ(audio->tracks.at(0).id, "audio");
  // Nothing but manifests was asked for.
  for (const auto& req : srv_->Log()) EXPECT_TRUE(req.path.ends_with(".mpd")) << req.path;
}

TEST_F(DASHPlanTest, WebVTTSubtitlesOncePerLanguage) {
  const std::string vtt = R"(<AdaptationSet contentType="text" mimeType="text/vtt" lang="%s">
<Representation id="%s"><BaseURL>%s.vtt</BaseURL></Representation></AdaptationSet>)";
  // Builds one text set. The mime type is replaced last, and the search for "text/vtt" finds the
  // mimeType attribute because contentType holds just "text".
  auto sub = [&](std::string lang, std::string id, std::string mime = "text/vtt") {
    std::string s = vtt;
    s.replace(s.find("%s"), 2, lang);
    s.replace(s.find("%s"), 2, id);
    s.replace(s.find("%s"), 2, id);
    s.replace(s.find("text/vtt"), 8, mime);
    return s;
  };
  // Positions matter here, as subtitle ids end in the zero-based index of the set: video 0, audio
  // 1, TTML 2, en1 3, en2 4, the set without a language 5 and fr 6.
  const std::string xml = "<MPD><Period duration=\"PT2S\">" + Video() + Audio() +
                          sub("en", "ttml", "application/ttml+xml") + sub("en", "en1") +
                          sub("en", "en2") + sub("", "und") + sub("fr", "fr") + "</Period></MPD>";
  // "en" passes over the TTML set and takes en1, the first WebVTT one; en2 is a repeat of the
  // language. "und" matches nothing: it is a filler for the id of a set without a language, not a
  // language to select by.
  auto plan = Plan(xml, {.subtitles = {"en", "und"}});
  ASSERT_TRUE(plan) << core::ErrorText(plan);
  ASSERT_EQ(plan->subtitles.size(), 1u);
  EXPECT_EQ(plan->subtitles[0].id, "sub-en-3");
  EXPECT_EQ(plan->subtitles[0].type, "subtitle");
  EXPECT_EQ(plan->subtitles[0].container, "vtt");
  ASSERT_EQ(plan->subtitles[0].segments.size(), 1u);  // a subtitle file is not cut
  EXPECT_EQ(plan->subtitles[0].segments[0].url, srv_->Url("/show/en1.vtt"));
  EXPECT_FALSE(plan->subtitles[0].segments[0].range);
  auto all = Plan(xml, {.subtitles = {"all"}});
  ASSERT_TRUE(all) << core::ErrorText(all);
  // One each for en, the set without a language, and fr.
  ASSERT_EQ(all->subtitles.size(), 3u);
  EXPECT_EQ(all->subtitles[1].id, "sub-und-5");
  EXPECT_EQ(all->subtitles[2].id, "sub-fr-6");
  // Subtitles are left out unless the selection asks for them.
  EXPECT_TRUE(Plan(xml)->subtitles.empty());
}

// Info accepts what a plan refuses: the manifest is dynamic and its video protected, yet both are
// described and not turned into an error.
TEST_F(DASHPlanTest, InfoDescribesTheFirstPeriod) {
  const std::string drm = "<ContentProtection/>";
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/i/manifest.mpd"},
       {"body",
        "<MPD type=\"dynamic\" mediaPresentationDuration=\"PT600S\"><Period>"
        "<AdaptationSet contentType=\"video\" mimeType=\"video/webm\" height=\"1080\" "
        "frameRate=\"30000/1001\">" +
            drm +
            "<Representation id=\"v\" bandwidth=\"1000000\" codecs=\"vp9\"/></AdaptationSet>"
            "<AdaptationSet contentType=\"audio\" lang=\"en\" label=\"Main\">"
            "<Representation id=\"a\" bandwidth=\"128000\" codecs=\"mp4a.40.2\"/>"
            "<Representation id=\"a2\" bandwidth=\"64000\"/></AdaptationSet>"
            "<AdaptationSet contentType=\"text\" mimeType=\"text/vtt\" lang=\"de\">"
            "<Representation id=\"s\"><BaseURL>de.vtt</BaseURL></Representation>"
            "</AdaptationSet></Period><Period><AdaptationSet contentType=\"audio\">"
            "<Representation id=\"later\"/></AdaptationSet></Period></MPD>"}}));
  auto info = Info(core::Context::Background(), *client_, srv_->Url("/i/manifest.mpd"));
  ASSERT_TRUE(info) << core::ErrorText(info);
  EXPECT_EQ(info->extractor, "native-dash");
  EXPECT_EQ(info->title, "i");
  EXPECT_TRUE(info->is_live);
  EXPECT_DOUBLE_EQ(info->duration, 600);
  EXPECT_FALSE(info->drm);  // one clear format is enough
  // One video and two audio representations. The text set is listed under subtitles, and the
  // second period's "later" is not counted.
  ASSERT_EQ(info->formats.size(), 3u);
  const auto& v = info->formats[0];
  EXPECT_EQ(v.id, "v");
  EXPECT_EQ(v.ext, "webm");
  // Height, frame rate and mime type stand on the adaptation set, so these checks also cover
  // inheritance by the representation.
  EXPECT_EQ(v.height, 1080);
  EXPECT_DOUBLE_EQ(v.fps, 29.97);
  EXPECT_EQ(v.note, "1080p");
  EXPECT_EQ(v.audio_codec, "none");
  // Estimated from bandwidth and duration: 1,000,000 bits per second * 600 seconds / 8.
  EXPECT_EQ(v.filesize, 75'000'000);
  EXPECT_DOUBLE_EQ(v.bitrate, 1000);
  EXPECT_TRUE(v.drm);
  EXPECT_EQ(info->formats[1].ext, "m4a");
  EXPECT_EQ(info->formats[1].note, "Main");
  EXPECT_FALSE(info->formats[1].drm);
  // Two representations share the language, which is listed once.
  EXPECT_EQ(info->audio_languages, std::vector<std::string>{"en"});
  ASSERT_EQ(info->subtitles.size(), 1u);
  EXPECT_EQ(info->subtitles[0].url, srv_->Url("/i/de.vtt"));

  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/p/manifest.mpd"},
                      {"body", "<MPD><Period><AdaptationSet contentType=\"audio\">" + drm +
                                   "<Representation id=\"a\"/></AdaptationSet></Period></MPD>"}}));
  auto all = Info(core::Context::Background(), *client_, srv_->Url("/p/manifest.mpd"));
  ASSERT_TRUE(all) << core::ErrorText(all);
  // With its single format protected, the whole item is marked as such.
  EXPECT_TRUE(all->drm);
}

// ffmpeg-made DASH in its three addressing forms (timeline, numbered durations, one file per
// stream with byte ranges), served by nginx and merged into Talk.mp4 with the source's duration.
TEST(DASHDownload, FFmpegMadeManifestsDownload) {
  ffmpeg::Runner real = ffmpeg::testing::RealRunner();
  if (real.ffmpeg.empty() || real.ffprobe.empty()) GTEST_SKIP() << "no ffmpeg";
  platform::ScopedTempDir root;
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();
  struct Row {
    std::string name;
    std::vector<std::string> flags;
    std::string manifest_has;
  };
  // The third column is text that the manifest must contain, proving that ffmpeg really wrote the
  // addressing form under test. The search is case-sensitive, so mediaPresentationDuration does
  // not satisfy "duration=".
  const Row rows[] = {
      {"timeline", {"-use_timeline", "1"}, "<S t=\"0\""},
      {"numbered", {"-use_timeline", "0"}, "duration=\""},
      {"single", {"-single_file", "1"}, "mediaRange=\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = root.Path() + "/" + row.name;
    // ffmpeg does not create the output directory itself.
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = ffmpeg::testing::TestSource(4);
    // A keyframe every 10 frames gives the muxer places to cut segments of about one second.
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "10", "-c:a",
                             "aac", "-seg_duration", "1"});
    // ffmpeg applies output options to the file named after them, so the row's flags must come
    // before the output path.
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    args.insert(args.end(), {"-f", "dash", dir + "/Talk.mpd"});
    ASSERT_EQ(ffmpeg::testing::Generate(args), "");
    EXPECT_NE(fetch::testing::ReadWhole(dir + "/Talk.mpd").find(row.manifest_has),
              std::string::npos);

    fetch::testing::LoopbackFetch lb;
    platform::ScopedTempDir temp;
    core::Job job;
    job.temp_dir = temp.Path();
    auto rec = std::make_shared<testsupport::RecordingReporter>();
    job.report = rec;
    native::Env env{.fetch = lb.Make(lb.Base()), .ffmpeg = real};
    // Title is empty, so the file name Talk.mp4 checked below is derived from Talk.mpd.
    auto res = Download(core::Context::Background(), env, job,
                        (*nginx)->Url("/" + row.name + "/Talk.mpd"), "", {}, {.container = "mp4"});
    ASSERT_TRUE(res) << core::ErrorText(res);
    EXPECT_EQ(rec->Phases().front(), "connecting");
    ASSERT_EQ(res->files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), "Talk.mp4");
    EXPECT_EQ(res->meta["mediaEngine"], "native-dash");
    ffmpeg::testing::ExpectH264AndAAC(real, res->files[0], 4.0);
  }
}

}  // namespace
}  // namespace dovrik::media::dash
