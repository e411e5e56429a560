/*
 * Checks the stream walk from its pure helpers up to whole runs over HTTP. The first tests call
 * validation, kind guessing, length formatting and pairing directly on made-up values. The
 * StreamsTest fixture then serves playlists and generated files from a local server and drives
 * TryStreams through Walk. Those tests judge a run by the returned description, the step that won,
 * the attempts left in the ladder and the requests the server counted, so the order of walks
 * within one test matters.
 */
#include "media/internal/streams.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/info_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"

namespace dovrik::media {
namespace {

using testing::MediaTestDeps;

// A media playlist whose segments last the given seconds.
std::string MediaPlaylist(const std::vector<double>& extinf, bool ended = true) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:11\n";
  int i = 0;
  // Segment names only fill the playlist; no test serves them, as a description needs nothing
  // beyond the playlist.
  for (double d : extinf) out += fmt::format("#EXTINF:{},\nseg{}.ts\n", d, i++);
  // Without the end tag the playlist counts as live, which LiveFallbackAndDRM relies on.
  if (ended) out += "#EXT-X-ENDLIST\n";
  return out;
}

// Joins field and message so that one comparison covers both. An error of another class gives a
// text that matches no expected value and shows what came instead.
std::string FieldMessage(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  return v ? v->field + "|" + v->message : "not a validation error: " + err.Message();
}

TEST(CleanStreams, RefusalsAndCleaning) {
  // Thirteen copies of one URL are refused although they would shrink to one: the count is checked
  // before repeats are dropped.
  auto many = std::vector<core::MediaStream>(13, core::MediaStream{.url = "https://a.example/x"});
  EXPECT_EQ(FieldMessage(CleanStreams(many).error()), "streams|at most 12 streams");
  many.pop_back();
  // Twelve is the limit itself and passes; the number added to each URL makes them distinct.
  for (size_t i = 0; i < many.size(); ++i) many[i].url += std::to_string(i);
  EXPECT_TRUE(CleanStreams(many));

  const std::string base = "https://a.example/";
  struct Row {
    std::string name;
    // Placed third in the list, after two good streams, hence "stream 2" in the messages.
    core::MediaStream third;
    std::string want;  // field|message, or empty when accepted
  };
  // Lengths sit on both sides of a limit or one above it: a URL of 8192 characters in all passes
  // and 8193 fails, and 1025 and 16385 exceed the MIME and cookie limits by one. The MIME type
  // with a NUL is built with length 10, nine characters and the NUL; without the length the string
  // would end before it.
  const std::vector<Row> rows = {
      {"ftp", {.url = "ftp://a.example/x"},
       "streams|stream 2 is not an absolute http or https URL of at most 8192 characters"},
      {"relative", {.url = "/x.m3u8"},
       "streams|stream 2 is not an absolute http or https URL of at most 8192 characters"},
      {"8192 bytes", {.url = base + std::string(8192 - base.size(), 'u')}, ""},
      {"8193 bytes", {.url = base + std::string(8193 - base.size(), 'u')},
       "streams|stream 2 is not an absolute http or https URL of at most 8192 characters"},
      {"type in capitals", {.url = base + "t", .type = "HLS"},
       "streams|stream 2 has an unknown type (hls, dash, video, audio)"},
      {"cookies with a line feed", {.url = base + "c", .cookies = "a=1\nb=2"},
       "streams|stream 2 holds control characters"},
      {"mime with a NUL", {.url = base + "m", .mime = std::string("video/mp4\0", 10)},
       "streams|stream 2 holds control characters"},
      {"mime too long", {.url = base + "m", .mime = std::string(1025, 'm')},
       "streams|stream 2 is too long"},
      {"cookies too long", {.url = base + "m", .cookies = std::string(16385, 'c')},
       "streams|stream 2 is too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = CleanStreams({{.url = base + "0"}, {.url = base + "1"}, row.third});
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // Must stop here on an unexpected success, since there would be no error to read below.
      ASSERT_FALSE(got);
      EXPECT_EQ(FieldMessage(got.error()), row.want);
    }
  }

  // The first two URLs are equal only after trimming, so this also shows that the trim comes
  // before the search for repeats.
  auto got = CleanStreams({{.url = " https://a.example/m.m3u8 ", .referer = "javascript:alert(1)"},
                           {.url = "https://a.example/m.m3u8", .type = "hls"},
                           {.url = "https://a.example/v.mp4", .type = "", .size = -5,
                            .referer = "https://p.example/"}});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].url, "https://a.example/m.m3u8");
  EXPECT_EQ((*got)[0].type, "") << "the first of two equal URLs stays";
  // A referer that is not an http address is emptied and does not refuse the list.
  EXPECT_EQ((*got)[0].referer, "");
  EXPECT_EQ((*got)[1].size, 0);
  EXPECT_EQ((*got)[1].referer, "https://p.example/");
}

TEST(StreamKind, DeclarationAddressAndMime) {
  struct Row {
    core::MediaStream s;
    std::string want;
  };
  // Several rows set two hints against each other: a declared audio type beats an .m3u8 address,
  // and an .mpd address beats a video MIME type. The mixed capitals show that the MIME type,
  // unlike the declared type, is matched without regard to case.
  const std::vector<Row> rows = {
      {{.url = "https://a.example/x", .type = "dash"}, "dash"},
      {{.url = "https://a.example/x.m3u8", .type = "audio"}, "file"},
      {{.url = "https://a.example/x", .mime = "application/vnd.apple.mpegURL"}, "hls"},
      {{.url = "https://a.example/x.mpd", .mime = "video/mp4"}, "dash"},
      {{.url = "https://a.example/x", .mime = "application/dash+xml"}, "dash"},
      {{.url = "https://a.example/x", .mime = "Video/MP4"}, "file"},
      {{.url = "https://a.example/x", .mime = "application/octet-stream"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.s.url + " " + row.s.mime);
    EXPECT_EQ(StreamKind(row.s), row.want);
  }
}

TEST(Seconds, RoundedShortest) {
  EXPECT_EQ(Seconds(59.94), "59.9 s");
  EXPECT_EQ(Seconds(60), "60 s");
  // Ten times 119.75 is 1197.5, which rounds up to 1198; in the same way 0.25 goes through 2.5 to
  // 0.3.
  EXPECT_EQ(Seconds(119.75), "119.8 s");
  EXPECT_EQ(Seconds(0.25), "0.3 s");
  // Message() puts the error's kind in front of the text; a ladder attempt shows the text without
  // it.
  EXPECT_EQ(ErrOtherMedia(30, 120).Message(),
            "unsupported: another video of the page: this stream lasts 30 s, the video that "
            "plays 120 s");
}

// Synthetic parts: a direct file of one format.
StreamPart Part(std::string url, double duration, bool video, int64_t height, int64_t size) {
  // Has the shape IsPart accepts: extractor "direct" and one format with just one of the two
  // flags. The url is also the step's address, so tests can tell by it which part an entry came
  // from.
  core::MediaInfo info{.duration = duration, .extractor = "direct"};
  info.formats.push_back({.id = "file", .height = height, .audio_codec = video ? "none" : "aac",
                          .filesize = size, .has_video = video, .has_audio = !video, .url = url});
  return StreamPart{.info = info, .step = Step{.kind = "stream", .url = url}};
}

TEST(AssembleParts, PairsPictureAndSound) {
  // Two pictures of different heights and one sound of the same length: one entry.
  auto got = AssembleParts({Part("v720", 600, true, 720, 100), Part("a", 600.3, false, 0, 10),
                            Part("v1080", 600, true, 1080, 200)});
  // The sound is 0.3 s longer than the pictures, within the 0.5 s that makes one group.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].unclear);
  ASSERT_EQ(got[0].info.formats.size(), 2u);
  EXPECT_EQ(got[0].info.formats[0].id, "file-1");
  // The 1080 picture was given last; the sort by height brings it to the front.
  EXPECT_EQ(got[0].info.formats[0].height, 1080);
  // 200 for the picture and 10 for the sound.
  EXPECT_EQ(got[0].info.formats[0].filesize, 210);
  EXPECT_EQ(got[0].info.formats[1].id, "file-2");
  for (const auto& f : got[0].info.formats) {
    EXPECT_EQ(f.audio_url, "a");
    EXPECT_TRUE(f.has_audio);
    EXPECT_EQ(f.audio_codec, "");
  }
  // The step is that of the tallest picture, not that of the first part given.
  EXPECT_EQ(got[0].step.url, "v1080");

  // Two pictures of one height and two sounds: unclear. With one sound: paired.
  auto unclear = AssembleParts({Part("v1", 600, true, 1080, 5), Part("v2", 600, true, 1080, 9),
                                Part("a1", 600, false, 0, 1), Part("a2", 600, false, 0, 2)});
  ASSERT_EQ(unclear.size(), 1u);
  EXPECT_TRUE(unclear[0].unclear);
  EXPECT_EQ(unclear[0].step.url, "v2") << "the larger of equal heights comes first";
  auto one = AssembleParts({Part("v1", 600, true, 1080, 5), Part("v2", 600, true, 1080, 9),
                            Part("a1", 600, false, 0, 1)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].unclear);
  // Both pictures stay as formats of one entry, although their heights are equal.
  EXPECT_EQ(one[0].info.formats.size(), 2u);
  EXPECT_EQ(one[0].info.formats[1].audio_url, "a1");

  // Groups by length, in the order of their first members; sound alone stays as it is; the
  // largest sound is chosen.
  auto groups = AssembleParts({Part("s10", 10, false, 0, 3), Part("v20", 20, true, 480, 0),
                               Part("s10b", 10.4, false, 0, 8), Part("s20", 20.5, false, 0, 4),
                               Part("s20b", 19.4, false, 0, 1)});
  // The sound of 10.4 joins the one of 10, and 20.5 joins 20, as a gap of exactly 0.5 still
  // counts. 19.4 is 0.6 away from 20, the first member of that group, and so stands alone.
  ASSERT_EQ(groups.size(), 3u);
  // Size 8 beats size 3, so the later sound represents the group.
  EXPECT_EQ(groups[0].step.url, "s10b");
  EXPECT_EQ(groups[1].info.formats[0].audio_url, "s20");
  EXPECT_EQ(groups[1].info.formats[0].filesize, 0) << "no sum without a picture size";
  EXPECT_EQ(groups[2].step.url, "s20b");
}

// Each test gets a new fixture object, so the server, its routes and its request counts start
// afresh every time.
class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
  }

  void Serve(const std::string& path, const std::string& body,
             const std::string& type = "application/vnd.apple.mpegurl") {
    // A failed ASSERT leaves only this helper, and the test goes on without the route.
    ASSERT_TRUE(srv_->SetRoute({{"path", path}, {"body", body}, {"content_type", type}}));
  }
  void ServeFile(const std::string& path, const std::string& file) {
    ASSERT_TRUE(srv_->SetRoute({{"path", path}, {"file", file}, {"content_type", "video/mp4"}}));
  }
  std::string Make(const std::string& name, std::vector<std::string> args) {
    const std::string path = dir_.Path() + "/" + name;
    // ffmpeg takes the output file after the options that apply to it, so the path goes last.
    args.push_back(path);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ffmpeg::testing::Generate(args), "") << name;
    return path;
  }
  std::optional<core::MediaInfo> Walk(Ladder& ladder, std::vector<core::MediaStream> streams,
                                      double hint, Step* step = nullptr) {
    // The network parameters are left at their defaults, so a referer or cookie that reaches the
    // server comes from the stream itself.
    return TryStreams(core::Context::Background(), ladder, t_.deps, NetParams{},
                      StreamsRequest{.streams = std::move(streams), .hint_duration = hint}, step);
  }
  // Sets no type and no MIME type, so the kind must come from the address or the first bytes.
  core::MediaStream Stream(const std::string& path) { return {.url = srv_->Url(path)}; }

  platform::ScopedTempDir dir_;
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
  MediaTestDeps t_;
};

TEST_F(StreamsTest, SniffKindFromTheFirstBytes) {
  // Byte order mark, line feed and spaces all stand before the tag, so both steps of the cleaning
  // are needed to find it.
  Serve("/bom", "\xEF\xBB\xBF\n  #EXTM3U\n#EXT-X-ENDLIST\n", "text/plain");
  // The manifest is cut off after its opening tag: sniffing looks for the tag and does not parse.
  Serve("/mpd", "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">",
        "text/plain");
  Serve("/html", "<html><body>a page</body></html>", "text/html");
  auto client = FetchClient(t_.deps, nullptr, NetParams{.url = srv_->Url("/")});
  ASSERT_TRUE(client);
  const auto ctx = core::Context::Background();
  EXPECT_EQ(*SniffKind(ctx, **client, srv_->Url("/bom")), "hls");
  EXPECT_EQ(*SniffKind(ctx, **client, srv_->Url("/mpd")), "dash");
  EXPECT_EQ(*SniffKind(ctx, **client, srv_->Url("/html")), "");
  // A failed fetch is an error, unlike the page above, which was read and fits no kind.
  EXPECT_FALSE(SniffKind(ctx, **client, srv_->Url("/missing")));
  // Read before the NativeInfo calls below, which fetch the same address again and would add to
  // the log.
  auto log = srv_->Log("/bom");
  ASSERT_EQ(log.size(), 1u);
  // Both ends of a byte range are included, so 0 to 4095 is 4096 bytes.
  EXPECT_EQ(log[0].range, "bytes=0-4095");

  // The empty kind makes NativeInfo sniff first; only there does an undecided result become an
  // error.
  auto page = NativeInfo(ctx, **client, srv_->Url("/html"), "");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(),
            "unsupported: the address is neither an HLS or DASH manifest nor a media file");
  auto hls = NativeInfo(ctx, **client, srv_->Url("/bom"), "");
  ASSERT_TRUE(hls) << hls.error().Message();
  for (const auto& f : hls->formats) EXPECT_EQ(f.url, srv_->Url("/bom"));
}

TEST_F(StreamsTest, TheLengthOfThePlayingVideoChooses) {
  // The lengths are 30 s, 119.7 s and 121 s, set against a hint of 120.
  Serve("/advert.m3u8", MediaPlaylist({10, 10, 10}));
  Serve("/main.m3u8", MediaPlaylist({10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9.7}));
  Serve("/other.m3u8", MediaPlaylist({11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11}));
  Ladder ladder({});
  Step step;
  auto got = Walk(ladder,
                  {Stream("/advert.m3u8"), Stream("/main.m3u8"), Stream("/other.m3u8")}, 120,
                  &step);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->duration, 119.7, 1e-9);
  EXPECT_EQ(step.url, srv_->Url("/main.m3u8"));
  // Has to be checked before the next walk, which does request this playlist.
  EXPECT_EQ(srv_->RequestCount("/other.m3u8"), 0u) << "a stream within 0.5 s is chosen at once";
  // The advert is 90 s off, far beyond the tolerance of 3.6 s, so it leaves a failed attempt
  // before the one that succeeds.
  ASSERT_EQ(ladder.attempts().size(), 2u);
  EXPECT_EQ(ladder.attempts()[0].message,
            "another video of the page: this stream lasts 30 s, the video that plays 120 s");
  EXPECT_EQ(ladder.attempts()[0].kind, "stream");
  EXPECT_TRUE(ladder.attempts()[1].ok);

  // 122.5 s passes the 3.6 s tolerance of 120 s and is chosen after the walk as the best match.
  Serve("/long.m3u8", MediaPlaylist({10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 2.5}));
  Ladder best({});
  // The closer stream comes first: its gap of 1 s is too wide for an immediate pick, and the later
  // gap of 2.5 s must not replace it.
  got = Walk(best, {Stream("/other.m3u8"), Stream("/long.m3u8")}, 120, &step);
  ASSERT_TRUE(got);
  EXPECT_EQ(step.url, srv_->Url("/other.m3u8")) << "121 s is closer than 122.5 s";

  // Without a hint the first describable stream is chosen, even an advert.
  Ladder nohint({});
  got = Walk(nohint, {Stream("/missing.m3u8"), Stream("/advert.m3u8"), Stream("/main.m3u8")}, 0,
             &step);
  ASSERT_TRUE(got);
  EXPECT_EQ(step.url, srv_->Url("/advert.m3u8"));
  // The missing playlist leaves a failed attempt, and the walk goes on to the next stream.
  EXPECT_EQ(nohint.attempts()[0].reason, "unavailable");
}

TEST_F(StreamsTest, LiveFallbackAndDRM) {
  Serve("/live.m3u8", MediaPlaylist({4, 4, 4}, false));
  Serve("/advert.m3u8", MediaPlaylist({10, 10, 10}));
  Ladder ladder({});
  Step step;
  // The live stream is only kept in reserve while the walk goes on; it is returned because the
  // advert of 30 s fails the length check.
  auto got = Walk(ladder, {Stream("/live.m3u8"), Stream("/advert.m3u8")}, 120, &step);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_live);
  EXPECT_EQ(step.url, srv_->Url("/live.m3u8"));

  Serve("/drm.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
                     "#EXTINF:10,\nseg0.ts\n#EXT-X-ENDLIST\n");
  Ladder drm({});
  // Protected content stops the ladder, so the advert behind it is not tried, though with no hint
  // it would have been chosen.
  EXPECT_FALSE(Walk(drm, {Stream("/drm.m3u8"), Stream("/advert.m3u8")}, 0));
  EXPECT_TRUE(drm.stopped());
  ASSERT_EQ(drm.attempts().size(), 1u);
  EXPECT_EQ(drm.attempts()[0].reason, "drm");
  EXPECT_EQ(drm.attempts()[0].message, "protected content (DRM) cannot be downloaded");
  EXPECT_EQ(srv_->RequestCount("/advert.m3u8"), 1u) << "only the first walk read the advert";
}

TEST_F(StreamsTest, StreamCookiesOnlyWhenThePolicyAsks) {
  // The first request is answered with 403 and the next with the playlist, so the walk succeeds
  // only if the ladder tries again.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/locked.m3u8"},
                              {"status", 403},
                              {"next_after", 1},
                              {"next", {{"status", 200}, {"body", MediaPlaylist({10})}}}}));
  core::MediaStream s = Stream("/locked.m3u8");
  s.cookies = "cdn=1";
  s.referer = "https://page.example/watch";
  Ladder ladder({});
  Step step;
  auto got = Walk(ladder, {s}, 0, &step);
  ASSERT_TRUE(got);
  EXPECT_TRUE(step.cookies);
  auto log = srv_->Log("/locked.m3u8");
  // One request without cookies and one with them: the stream's cookies are sent only after the
  // plain attempt has failed.
  ASSERT_EQ(log.size(), 2u);
  auto header = [](const testsupport::LoggedRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (core::EqualFoldAscii(k, name)) return v;
    }
    // A missing header reads as empty, so the empty Cookie expected of the first request means
    // that none was sent.
    return std::string();
  };
  EXPECT_EQ(header(log[0], "Cookie"), "");
  EXPECT_EQ(header(log[1], "Cookie"), "cdn=1");
  EXPECT_EQ(header(log[1], "Referer"), "https://page.example/watch");
  ASSERT_EQ(ladder.attempts().size(), 2u);
  EXPECT_FALSE(ladder.attempts()[0].cookies);
  EXPECT_TRUE(ladder.attempts()[1].cookies);
}

TEST_F(StreamsTest, SeparatePictureAndSoundFilesArePaired) {
  // The files are generated with ffmpeg, so without it there is nothing to serve.
  if (ffmpeg::testing::RealRunner().ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
  auto video = [&](const std::string& name, const std::string& size) {
    // Two frames a second keep the files small, and faststart moves the index to the front of the
    // file. The second number of the size is the height that the pairing sorts by.
    return Make(name, {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=2:duration=20",
                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  };
  ServeFile("/hi.mp4", video("hi.mp4", "160x128"));
  ServeFile("/lo.mp4", video("lo.mp4", "128x96"));
  ServeFile("/lo2.mp4", video("lo2.mp4", "128x96"));
  // The sound uses the same container as the pictures and is served with a video content type, so
  // only its tracks show that it has no picture.
  const std::string sound = Make("sound.mp4", {"-f", "lavfi", "-i", "sine=duration=20", "-c:a",
                                               "aac", "-movflags", "+faststart", "-f", "mp4"});
  ServeFile("/sound.mp4", sound);
  // The same file under a second address gives two sounds of equal length, which the unclear case
  // below needs.
  ServeFile("/sound2.mp4", sound);
  Serve("/advert.m3u8", MediaPlaylist({10, 10, 10}));

  Ladder ladder({});
  Step step;
  // The lower picture is listed first, so the order of the formats below comes from the sort and
  // not from the list.
  auto got = Walk(ladder, {Stream("/lo.mp4"), Stream("/sound.mp4"), Stream("/hi.mp4")}, 20, &step);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->formats.size(), 2u);
  EXPECT_EQ(got->formats[0].id, "file-1");
  EXPECT_EQ(got->formats[0].height, 128);
  EXPECT_EQ(got->formats[0].url, srv_->Url("/hi.mp4"));
  EXPECT_EQ(got->formats[1].id, "file-2");
  EXPECT_EQ(got->formats[1].height, 96);
  for (const auto& f : got->formats) {
    EXPECT_EQ(f.audio_url, srv_->Url("/sound.mp4"));
    EXPECT_TRUE(f.has_audio);
  }
  EXPECT_EQ(step.url, srv_->Url("/hi.mp4"));

  // A whole stream later in the list wins over the parts.
  Ladder whole({});
  // With no hint the first entry offered wins. The parts are held until the end of the list, so
  // the playlist is offered first.
  got = Walk(whole, {Stream("/lo.mp4"), Stream("/sound.mp4"), Stream("/advert.m3u8")}, 0, &step);
  ASSERT_TRUE(got);
  EXPECT_EQ(step.url, srv_->Url("/advert.m3u8"));

  // Two pictures of one height and two sounds cannot be paired: a failed attempt, no result.
  Ladder unclear({});
  EXPECT_FALSE(Walk(unclear,
                    {Stream("/lo.mp4"), Stream("/lo2.mp4"), Stream("/sound.mp4"),
                     Stream("/sound2.mp4")},
                    20));
  // Four probes, one for each file, and a fifth attempt recorded when the chosen entry turns out
  // to be unclear.
  ASSERT_EQ(unclear.attempts().size(), 5u);
  const auto& last = unclear.attempts().back();
  EXPECT_FALSE(last.ok);
  // The failure is recorded with an empty reason, so only the message explains it.
  EXPECT_EQ(last.reason, "");
  // Only the first 60 characters are compared, so the end of the message can change without
  // breaking the test.
  EXPECT_EQ(last.message.substr(0, 60),
            std::string("the page loaded several videos of the same length as separate picture "
                        "and sound files")
                .substr(0, 60));
  // The ladder's final error wraps the cause, so the unpaired tracks are looked for in its err
  // member.
  auto ae = core::As<AttemptsError>(unclear.FailureError(core::Context::Background()));
  ASSERT_TRUE(ae);
  EXPECT_TRUE(core::Is(ae->err, ErrUnpairedTracks()));
}

}  // namespace
}  // namespace dovrik::media
