#include "media/internal/drm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "media/fetch/fetch_testing.h"
#include "media/ytdlp/ytdlp_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"

namespace dovrik::media {
namespace {

// The bitrate counts only between formats of equal height, so rows where it does not matter leave
// it 0. With video false the result stands for an audio format, which loses to a video one
// whatever the numbers.
core::MediaFormat DRMFmt(std::string id, int64_t height, double bitrate = 0, bool video = true) {
  return core::MediaFormat{
      .id = std::move(id), .height = height, .bitrate = bitrate, .has_video = video};
}

// A set hands out its ids sorted, so the expected lists are in lexical order ("v480" before
// "v720") and not in listing order.
std::vector<std::string> DRMIDsOf(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

TEST(DRMGroups, GroupByManifestAndKeepTheBestFormat) {
  core::MediaInfo media;
  // v480 has the highest bitrate, 9000, and still has to lose to the 720 formats; among those,
  // 3000 beats 2000.
  media.formats = {DRMFmt("a1", 0, 128, false), DRMFmt("v720", 720, 2000),
                   DRMFmt("v720b", 720, 3000),  DRMFmt("v480", 480, 9000),
                   DRMFmt("own", 360),          DRMFmt("marked", 1080),
                   DRMFmt("dup", 100),          DRMFmt("dup", 200)};
  // The mark is set before grouping. No other format uses the manifest of "marked", so its group
  // must not appear at all; the same goes for "unknown", which the media does not list. Four keys
  // therefore leave two groups.
  media.formats[5].drm = true;
  // "own" has no manifest and is keyed by its playlist own.m3u8. "dup" names that same address as
  // its manifest, so the two land in one group.
  const std::vector<ytdlp::HLSFormat> hls = {
      {"a1", "https://h/a1.m3u8", "https://h/m.m3u8"},
      {"v720", "https://h/v720.m3u8", "https://h/m.m3u8"},
      {"v720b", "https://h/v720b.m3u8", "https://h/m.m3u8"},
      {"v480", "https://h/v480.m3u8", "https://h/m.m3u8"},
      {"own", "https://h/own.m3u8", ""},
      {"marked", "https://h/marked.m3u8", "https://h/other.m3u8"},
      {"unknown", "https://h/u.m3u8", "https://h/u-master.m3u8"},
      {"dup", "https://h/dup.m3u8", "https://h/own.m3u8"},
  };
  auto groups = HLSGroups(media, hls);
  // An assertion rather than an expectation, because both groups are indexed below.
  ASSERT_EQ(groups.size(), 2u);
  // Video beats audio, height beats bitrate, a strictly higher bitrate breaks the tie.
  EXPECT_EQ(groups[0].best.id, "v720b");
  EXPECT_EQ(groups[0].playlist, "https://h/v720b.m3u8");
  EXPECT_EQ(DRMIDsOf(groups[0].ids), (std::vector<std::string>{"a1", "v480", "v720", "v720b"}));
  // Without a manifest the playlist is the key; a later format of the same id stands for it.
  EXPECT_EQ(DRMIDsOf(groups[1].ids), (std::vector<std::string>{"dup", "own"}));
  // Both heights of "dup", 100 and 200, are below 360, so "own" wins whichever of them is
  // compared.
  EXPECT_EQ(groups[1].best.id, "own");
}

TEST(DRMReferer, Table) {
  struct Row {
    std::string page, playlist, want;
  };
  const Row rows[] = {
      {"https://www.site.com/watch?v=1#t=3", "https://cdn.site.com/a.m3u8",
       "https://www.site.com/watch?v=1"},
      {"https://user:pw@www.site.com/w#x", "https://cdn.site.com/a.m3u8", "https://www.site.com/w"},
      {"https://www.site.com/w?v=1", "http://cdn.site.com/a.m3u8", "https://www.site.com/"},
      {"https://www.site.com:8443/w", "https://cdn.other.net/a.m3u8", "https://www.site.com:8443/"},
      {"http://www.site.com/w", "http://cdn.site.com/a.m3u8", "http://www.site.com/w"},
      {"https://www.site.com/w", "not a url", "https://www.site.com/"},
      {"no host", "https://cdn.site.com/a.m3u8", ""},
      {"%zz", "https://cdn.site.com/a.m3u8", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(RefererFor(r.page, r.playlist), r.want) << r.page << " " << r.playlist;
  }
}

TEST(DRMHeight, Table) {
  const std::vector<core::MediaFormat> formats = {DRMFmt("137", 1080), DRMFmt("140", 0, 0, false),
                                                  DRMFmt("22", 720)};
  // Pieces of both kinds of separator go into one maximum: "22/137+140" gives 720, 1080 and 0,
  // hence 1080, even though 22 is the first alternative. Empty pieces, as in "++22//", match
  // nothing. A listed audio format also yields 0, so the result alone does not tell it from an
  // unknown id.
  EXPECT_EQ(HeightOf(formats, "137+140"), 1080);
  EXPECT_EQ(HeightOf(formats, "22/137+140"), 1080);
  EXPECT_EQ(HeightOf(formats, "++22//"), 720);
  EXPECT_EQ(HeightOf(formats, "140"), 0);
  EXPECT_EQ(HeightOf(formats, "999"), 0);
  EXPECT_EQ(HeightOf(formats, ""), 0);
}

// The key line precedes the segment because an HLS key applies to the segments after it. Neither
// s0.ts nor a key file gets a route in these tests, so the verdict has to come from the playlist
// text alone.
const char* const kSampleAES =
    "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
    "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
    "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n";
// AES-128 encrypts segments with a key that a client fetches from the URI, so this playlist is
// encrypted and yet must not count as DRM.
const char* const kAES128 =
    "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"
    "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n";
const char* const kClear = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n";
// A master playlist has no segments; here the protection shows only in its session key. The
// variant v.m3u8 has no route, so the mark cannot depend on following it.
const char* const kSessionKeyMaster =
    "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://s\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=100000,RESOLUTION=160x120\nv.m3u8\n";

// Members are destroyed in reverse order, so the check goes before the log writer and the loopback
// fetcher it was set up from.
struct DRMFixture {
  std::unique_ptr<testsupport::HTTPTestServer> srv;
  fetch::testing::LoopbackFetch lb;
  std::shared_ptr<core::MemoryWriter> log = std::make_shared<core::MemoryWriter>();
  DRMCheck check;

  // ASSERT macros return from the function and cannot be used in a constructor. A failed start
  // therefore leaves srv null, and each test asserts srv before it calls Serve, which dereferences
  // it.
  DRMFixture() {
    auto s = testsupport::HTTPTestServer::Start();
    EXPECT_TRUE(s) << s.error().Message();
    if (s) srv = std::move(*s);
    check.http = lb.factory();
    check.version = "9.9";
    // The line about an unread playlist is a debug line, so a higher level here would hide it from
    // Logged.
    check.logger = core::Logger(core::NewJSONHandler(log, {.level = core::Level::kDebug}));
  }
  // The members of extra are copied last, so they can add to the route ("delay") or replace a
  // default. The default argument is a null value, which has no items and changes nothing.
  void Serve(const std::string& path, const std::string& body, nlohmann::json extra = {}) {
    nlohmann::json route = {
        {"path", path}, {"body", body}, {"content_type", "application/vnd.apple.mpegurl"}};
    for (auto& [k, v] : extra.items()) route[k] = v;
    EXPECT_TRUE(srv->SetRoute(route));
  }
  // Finds the text anywhere in a line, so two successful calls may have matched two different
  // lines.
  bool Logged(std::string_view text) const {
    for (const auto& l : log->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Four manifests: SAMPLE-AES, AES-128, a master whose session key is SAMPLE-AES, and a fourth
// SAMPLE-AES one that is never read; a progressive format keeps the media unflagged.
TEST(DRMFlag, SampleAESGroupsAreFlaggedOthersNot) {
  DRMFixture fx;
  ASSERT_TRUE(fx.srv);
  auto& srv = *fx.srv;
  // lo.m3u8 gets a route too, although nothing should ask for it: a count of 0 then means that it
  // was not chosen.
  fx.Serve("/m1/hi.m3u8", kSampleAES);
  fx.Serve("/m1/lo.m3u8", kSampleAES);
  fx.Serve("/m2/hi.m3u8", kAES128);
  fx.Serve("/m3/hi.m3u8", kSessionKeyMaster);
  fx.Serve("/m4/hi.m3u8", kSampleAES);
  core::MediaInfo media;
  media.formats = {DRMFmt("1-lo", 360), DRMFmt("1-hi", 720), DRMFmt("2-hi", 720),
                   DRMFmt("3-hi", 720), DRMFmt("4-hi", 720), DRMFmt("progressive", 360)};
  // The master.m3u8 addresses have no route: here they only tie formats together, and the read
  // goes to the playlist of the best format. The groups keep this order, which makes 4-hi the one
  // beyond the limit of three.
  const std::vector<ytdlp::HLSFormat> hls = {
      {"1-lo", srv.Url("/m1/lo.m3u8"), srv.Url("/m1/master.m3u8")},
      {"1-hi", srv.Url("/m1/hi.m3u8"), srv.Url("/m1/master.m3u8")},
      {"2-hi", srv.Url("/m2/hi.m3u8"), srv.Url("/m2/master.m3u8")},
      {"3-hi", srv.Url("/m3/hi.m3u8"), ""},
      {"4-hi", srv.Url("/m4/hi.m3u8"), srv.Url("/m4/master.m3u8")},
  };
  // Page and playlists share one host and plain HTTP, so the referer keeps path and query and
  // loses only "#frag".
  const std::string page = srv.Url("/watch?v=1#frag");
  // The cookie header appears in two spellings to show that it is dropped whatever its case. The
  // page's user agent is empty here, so the one in the parameters is sent.
  fx.check.FlagProtected(
      core::Context::Background(), page, "", media,
      {.user_agent = "UA/1", .headers = {{"Cookie", "sid=1"}, {"X-Plain", "p"}, {"COOKIE", "b=2"}}},
      hls);
  std::map<std::string, bool> got;
  for (const auto& f : media.formats) got[f.id] = f.drm;
  // 1-lo is marked through its group although its own playlist was not read. 4-hi would be
  // protected as well, but a group that was not read keeps what yt-dlp said.
  EXPECT_EQ(got, (std::map<std::string, bool>{{"1-lo", true},
                                              {"1-hi", true},
                                              {"2-hi", false},
                                              {"3-hi", true},
                                              {"4-hi", false},
                                              {"progressive", false}}));
  EXPECT_FALSE(media.drm);
  // Only the best format's playlist of the first three groups, once, without retry or cookies.
  EXPECT_EQ(srv.RequestCount("/m1/lo.m3u8"), 0u);
  EXPECT_EQ(srv.RequestCount("/m4/hi.m3u8"), 0u);
  for (const char* path : {"/m1/hi.m3u8", "/m2/hi.m3u8", "/m3/hi.m3u8"}) {
    auto log = srv.Log(path);
    // Each log must hold exactly one request before log[0] is read; a second entry would mean a
    // retry or a second format read from the group.
    ASSERT_EQ(log.size(), 1u) << path;
    EXPECT_FALSE(log[0].HasHeader("Cookie")) << path;
    EXPECT_EQ(log[0].Header("X-Plain").value_or(""), "p");
    EXPECT_EQ(log[0].Header("User-Agent").value_or(""), "UA/1");
    EXPECT_EQ(log[0].Header("Referer").value_or(""), srv.Url("/watch?v=1"));
  }
}

TEST(DRMFlag, EveryFormatProtectedMarksTheMedia) {
  DRMFixture fx;
  ASSERT_TRUE(fx.srv);
  fx.Serve("/p.m3u8", kSampleAES);
  fx.Serve("/clear.m3u8", kClear);
  core::MediaInfo media;
  media.formats = {DRMFmt("a", 720), DRMFmt("b", 360), DRMFmt("yt", 1080)};
  media.formats[2].drm = true;  // yt-dlp's own mark stays
  // Both formats name the manifest "m", which needs no real address because it is only a key. The
  // taller "a" is read, and "b" gets its mark from the group, so /x.m3u8 has no route.
  fx.check.FlagProtected(core::Context::Background(), "https://site.example/w", "", media, {},
                         {{"a", fx.srv->Url("/p.m3u8"), "m"}, {"b", fx.srv->Url("/x.m3u8"), "m"}});
  EXPECT_TRUE(media.formats[0].drm && media.formats[1].drm && media.formats[2].drm);
  // The media's own flag needs all three marks: two from the group and the one set beforehand.
  EXPECT_TRUE(media.drm);
  // The default user agent names the daemon; an https page read over http sends its origin.
  auto log = fx.srv->Log("/p.m3u8");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("User-Agent").value_or(""), "Dovrik/9.9");
  EXPECT_EQ(log[0].Header("Referer").value_or(""), "https://site.example/");

  // A clear playlist leaves everything as it was; a missing one is logged and left alone too.
  core::MediaInfo clear;
  // Without a manifest each of these forms its own group, so the failed read of one cannot decide
  // about the other.
  clear.formats = {DRMFmt("c", 720), DRMFmt("gone", 360)};
  fx.check.FlagProtected(
      core::Context::Background(), "", "", clear, {},
      {{"c", fx.srv->Url("/clear.m3u8"), ""}, {"gone", fx.srv->Url("/gone.m3u8"), ""}});
  EXPECT_FALSE(clear.formats[0].drm || clear.formats[1].drm || clear.drm);
  EXPECT_TRUE(fx.Logged("media playlist not read: its formats stay as listed"));
}

// A playlist that answers only long after the shared limit: the limit ends the check; the group
// stays unflagged and the debug line names its host. The limit is wide so that a loaded machine
// still reads the fast playlist within it.
TEST(DRMFlag, StalledPlaylistStaysUnflagged) {
  DRMFixture fx;
  ASSERT_TRUE(fx.srv);
  // Has to stay well below the delay of the slow route, or its playlist would be read and the
  // format marked. The stalled read ends only with the limit, so the test takes about this long.
  fx.check.limit = std::chrono::seconds(20);
  fx.Serve("/slow.m3u8", kSampleAES, {{"delay", 120}});
  fx.Serve("/fast.m3u8", kSampleAES);
  core::MediaInfo media;
  media.formats = {DRMFmt("slow", 720), DRMFmt("fast", 480)};
  fx.check.FlagProtected(
      core::Context::Background(), "", "", media, {},
      {{"slow", fx.srv->Url("/slow.m3u8"), ""}, {"fast", fx.srv->Url("/fast.m3u8"), ""}});
  // The slow playlist holds a SAMPLE-AES key too; it stays unmarked because no answer counts as no
  // knowledge.
  EXPECT_FALSE(media.formats[0].drm);
  EXPECT_TRUE(media.formats[1].drm);
  EXPECT_EQ(fx.srv->RequestCount("/slow.m3u8"), 1u);  // no retry
  EXPECT_TRUE(fx.Logged("media playlist not read"));
  EXPECT_TRUE(fx.Logged("127.0.0.1"));
}

// A stand-in yt-dlp lists a page whose 1080 HLS format is SAMPLE-AES and whose 720 one is clear.
TEST(DRMUnprotected, LeavesOutProtectedFormats) {
  DRMFixture fx;
  ASSERT_TRUE(fx.srv);
  fx.Serve("/drm.m3u8", kSampleAES);
  fx.Serve("/clear.m3u8", kClear);
  platform::ScopedTempDir dir;
  // Builds a shell line that echoes the listing in single quotes, so no value may contain an
  // apostrophe. "hd" always points to the protected playlist, while second decides about "sd". The
  // audio format is no HLS format, so its address is not read and needs no server.
  auto listing = [&](const std::string& second, bool audio = true) {
    return "echo '{\"id\": \"x\", \"title\": \"T\", \"formats\": ["
           "{\"format_id\": \"hd\", \"protocol\": \"m3u8_native\", \"url\": \"" +
           fx.srv->Url("/drm.m3u8") +
           "\", \"vcodec\": \"avc1\", \"acodec\": \"none\", \"height\": 1080},"
           "{\"format_id\": \"sd\", \"protocol\": \"m3u8_native\", \"url\": \"" +
           fx.srv->Url(second) +
           "\", \"vcodec\": \"avc1\", \"acodec\": \"none\", \"height\": 720}" +
           (audio ? ",{\"format_id\": \"aud\", \"protocol\": \"https\", \"url\": "
                    "\"https://h/a.m4a\", \"vcodec\": \"none\", \"acodec\": \"mp4a\"}"
                  : "") +
           "]}'\n";
  };
  ytdlp::Runner runner;
  runner.cmd = ytdlp::testing::StandIn(dir.Path(), listing("/clear.m3u8"));
  const ytdlp::Request req{.url = "https://site.example/w"};
  // "hd" is 1080 high and "aud" has no height, so the selector turns into a limit of 1080 that
  // replaces the 480 passed in. With "hd" excluded, "sd" at 720 still fits below it.
  auto got = fx.check.Unprotected(core::Context::Background(), runner, dir.Path(), req, {},
                                  {.format_id = "hd+aud", .max_height = 480});
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.excluded, std::vector<std::string>{"hd"});
  EXPECT_EQ(got.options.max_height, 1080);
  EXPECT_EQ(got.options.format_id, "");

  // A selector naming nothing listed keeps the height but still clears the format.
  got = fx.check.Unprotected(core::Context::Background(), runner, dir.Path(), req, {},
                             {.format_id = "zz", .max_height = 480});
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.options.max_height, 480);
  EXPECT_EQ(got.options.format_id, "");

  // Every video protected but the audio: still a way out; the audio too: none.
  runner.cmd = ytdlp::testing::StandIn(dir.Path(), listing("/drm.m3u8"));
  got = fx.check.Unprotected(core::Context::Background(), runner, dir.Path(), req, {},
                             {.format_id = "hd"});
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.excluded, (std::vector<std::string>{"hd", "sd"}));

  // Without the audio format nothing is left to download. The list of excluded ids is then empty,
  // although both formats are protected.
  runner.cmd = ytdlp::testing::StandIn(dir.Path(), listing("/drm.m3u8", false));
  got = fx.check.Unprotected(core::Context::Background(), runner, dir.Path(), req, {},
                             {.format_id = "hd"});
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.excluded.empty());

  // The script fails like yt-dlp does, with a message on stderr and exit status 1, so there is no
  // listing to judge.
  runner.cmd = ytdlp::testing::StandIn(dir.Path(), "echo 'ERROR: boom' >&2; exit 1\n");
  got = fx.check.Unprotected(core::Context::Background(), runner, dir.Path(), req, {},
                             {.format_id = "hd"});
  EXPECT_FALSE(got.found);
  // The caller gets its options back with the explicit format still in place.
  EXPECT_EQ(got.options.format_id, "hd");
}

}  // namespace
}  // namespace dovrik::media
