// Information requests: validation, and the whole flow on the real API server with a stand-in
// yt-dlp answering per address and loopback streams.
#include "media/internal/info.h"

#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "core/json.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/media_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;

// Flattens a refusal to one string so that a single column of the table can hold both kinds: a
// validation error becomes "field|message", any other error its plain message. The bar therefore
// also tells which kind came back, as in "url|URL too long" against "invalid_input: media URLs
// must be ...".
std::string RefusalOf(const core::Error& err) {
  if (auto v = core::As<core::ValidationError>(err)) return v->field + "|" + v->message;
  return err.Message();
}

TEST(Normalize, RefusalsInOrder) {
  core::MediaSettings settings;
  const std::string base = "https://a.example/";
  struct Row {
    std::string name;
    InfoRequest req;
    std::string want;  // empty: accepted
  };
  // The limits are tested in pairs, the last accepted size and the first refused one. The base
  // address is 18 characters, so 8174 more reach 8192 exactly. The candidate limit counts the
  // entries as sent: of the six in that row only two are left once blanks and repeats are dropped,
  // yet the row is refused. The number in a candidate message is likewise its place in the list as
  // sent, so a long entry after an empty one is reported as candidate 1.
  const std::vector<Row> rows = {
      {"relative address", {.url = " /watch "},
       "invalid_input: media URLs must be absolute http or https URLs"},
      {"8192 bytes", {.url = base + std::string(8192 - base.size(), 'x')}, ""},
      {"8193 bytes", {.url = base + std::string(8193 - base.size(), 'x')}, "url|URL too long"},
      {"six candidates, some dropped",
       {.url = base, .candidates = {"", base, " ", base, base + "1", base + "2"}},
       "candidates|at most 5 candidate URLs"},
      {"a bad first candidate", {.url = base, .candidates = {"ftp://a.example/"}},
       "candidates|candidate 0 is not an absolute http or https URL"},
      {"a long candidate", {.url = base, .candidates = {"", base + std::string(8192, 'c')}},
       "candidates|candidate 1 is longer than 8192 characters"},
      {"policy in capitals", {.url = base, .cookies_policy = "Never"},
       "cookiesPolicy|must be fallback, always or never"},
      {"user agent of 512", {.url = base, .user_agent = std::string(512, 'u')}, ""},
      {"user agent of 513", {.url = base, .user_agent = std::string(513, 'u')},
       "userAgent|invalid user agent"},
      {"user agent with a line feed", {.url = base, .user_agent = "a\nb"},
       "userAgent|invalid user agent"},
      {"bad stream", {.url = base, .streams = {{.url = "x"}}},
       "streams|stream 0 is not an absolute http or https URL of at most 8192 characters"},
      {"hint title of 1024", {.url = base, .hint = core::MediaHint{.title = std::string(1024, 't')}},
       ""},
      {"hint with negative width", {.url = base, .hint = core::MediaHint{.width = -1}},
       "hint|invalid video hint"},
      {"hint not a number", {.url = base, .hint = core::MediaHint{.duration = std::nan("")}},
       "hint|invalid video hint"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Normalize trims the request in place, so each row works on its own copy and the table stays
    // constant.
    InfoRequest req = row.req;
    auto got = Normalize(settings, req);
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // Has to be the fatal form, because the next line reads the error, which exists only when
      // the call was refused.
      ASSERT_FALSE(got);
      EXPECT_EQ(RefusalOf(got.error()), row.want);
    }
  }
  // The address and the first candidate differ only in their spaces, as do the second and third
  // candidates. Three candidates and one address thus come down to two pages, with the address
  // first. This works only if trimming happens before the comparison for duplicates.
  InfoRequest req{.url = " https://a.example/v ",
                  .candidates = {" https://a.example/v", "https://b.example/e ", "https://b.example/e"}};
  auto got = Normalize(settings, req);
  ASSERT_TRUE(got);
  EXPECT_EQ(req.url, "https://a.example/v");
  EXPECT_EQ(got->pages, (std::vector<std::string>{"https://a.example/v", "https://b.example/e"}));
  // No policy was set in the request, so this is the default that Normalize fills in.
  EXPECT_EQ(got->policy, "fallback");
  EXPECT_EQ(PagesOnly(got->pages, {{.url = "https://a.example/v"}}),
            std::vector<std::string>{"https://b.example/e"});
}

// A yt-dlp that answers per address: a login wall without cookies, the video with them; an
// unsupported page; a page listing nothing. It counts its inspections in <bin>/runs.
std::string StandInYtDlp(const std::string& bin) {
  // The shell takes the first pattern that matches, so order matters. The version query exits
  // before anything is written to the runs file and is not counted as an inspection. The walled
  // pattern with cookies must precede the bare one, or the refusal would answer both; it has two
  // forms because the option may stand before or after the address in the joined text. Addresses
  // under /login have no form with cookies and are always refused. The last pattern answers for
  // every other address.
  return "#!/bin/sh\n"
         "case \"$*\" in *--version*) echo 2025.11.20; exit 0 ;; esac\n"
         "echo \"$*\" >> '" + bin + "/runs'\n"
         // The address comes on standard input with the rest of the configuration.
         "input=$(cat)\n"
         "case \"$input $*\" in\n"
         "*/walled*--cookies*|*--cookies*/walled*)\n"
         "  echo '{\"id\": \"w1\", \"title\": \"Behind the wall\", \"extractor\": \"generic\", "
         "\"formats\": [{\"format_id\": \"hls-1\", \"protocol\": \"m3u8_native\", \"url\": "
         "\"https://cdn.example/w.m3u8\", \"vcodec\": \"h264\", \"acodec\": \"aac\"}]}' ;;\n"
         "*/walled*|*/login*)\n"
         "  echo 'ERROR: [generic] w1: This video is only available for registered users' >&2; exit 1 ;;\n"
         "*/empty*) echo '{\"id\": \"e\", \"title\": \"Nothing\", \"formats\": []}' ;;\n"
         // A listing the test writes once it knows its playlists' addresses.
         "*/listed/*) cat '" + bin + "/listing.json' ;;\n"
         "*) echo 'ERROR: Unsupported URL: https://x.example/' >&2; exit 1 ;;\n"
         "esac\n";
}

class InfoRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Tool("yt-dlp", StandInYtDlp(home_.bin()));
    home_.Start();
    api_ = std::make_unique<api::ServerHome>(api::Options{.modules = {home_.svc.get()}});
    ASSERT_TRUE(api_->server);
    auto s = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
    // The one variant is a relative name, which resolves against the manifest's own address to the
    // /low.m3u8 route set next.
    ASSERT_TRUE(srv_->SetRoute({{"path", "/master.m3u8"},
                                {"content_type", "application/vnd.apple.mpegurl"},
                                {"body",
                                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n"
                                 "low.m3u8\n"}}));
    // Two segments of 10 seconds make 20 seconds, the same length as the hint that the stream test
    // sends along with this playlist.
    ASSERT_TRUE(srv_->SetRoute({{"path", "/low.m3u8"},
                                {"body",
                                 "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns.ts\n"
                                 "#EXTINF:10,\ns.ts\n#EXT-X-ENDLIST\n"}}));
    // Matched as a prefix, so that /page/x with a query is also answered as HTML, which is neither
    // a manifest nor a media file.
    ASSERT_TRUE(srv_->SetRoute({{"path", "/page"},
                                {"prefix", true},
                                {"content_type", "text/html"},
                                {"body", "<html>a page</html>"}}));
  }
  struct Answer {
    int status;
    core::Json body;
  };
  Answer Post(const core::Json& req) {
    api::FetchResult r = api_->Call("POST", "/api/v1/media/info", req.dump());
    return {r.status, core::Json::parse(r.body)};
  }
  // One line is one inspection. Before the first inspection there is no runs file, and the result
  // is then expected to be 0.
  int Runs() {
    return static_cast<int>(ffmpeg::testing::ReadLines(home_.bin() + "/runs").size());
  }

  // The API server holds a bare pointer to the service inside home_. Members are destroyed in
  // reverse order of declaration, so home_ must stay above api_ for the service to outlive the
  // server.
  MediaHome home_;
  std::unique_ptr<api::ServerHome> api_;
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
};

TEST_F(InfoRoute, ADirectManifestIsReadNatively) {
  Answer a = Post({{"url", srv_->Url("/master.m3u8")}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"]["kind"], "stream");
  EXPECT_EQ(a.body["source"]["engine"], "native");
  EXPECT_EQ(a.body["source"]["url"], srv_->Url("/master.m3u8"));
  // A manifest address is read outside the ladder, so the answer has no attempts key at all, not
  // even an empty list.
  EXPECT_FALSE(a.body.contains("attempts"));
  EXPECT_EQ(Runs(), 0);

  Answer missing = Post({{"referer", "https://a.example/"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["field"], "url");
  EXPECT_EQ(missing.body["message"], "required");
  // The refused name is echoed in the letters it was sent in. Accepted names are matched more
  // loosely: a later test sends "YT-DLP" and reaches the tool.
  Answer engine = Post({{"url", srv_->Url("/page")}, {"engine", "Torrent"}});
  EXPECT_EQ(engine.status, 400);
  EXPECT_EQ(engine.body["message"], "unknown engine \"Torrent\" (auto, ytdlp, native)");
}

TEST_F(InfoRoute, APageReadWithCookiesAfterARefusal) {
  // With no policy given, the default "fallback" applies: the first run goes without the cookies,
  // the tool's "registered users" message is read as login_required, and only then does a second
  // run send them.
  Answer a = Post({{"url", srv_->Url("/walled/v?id=1")}, {"cookies", "sid=1"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["title"], "Behind the wall");
  EXPECT_EQ(a.body["source"]["kind"], "page");
  EXPECT_EQ(a.body["source"]["engine"], "ytdlp");
  EXPECT_EQ(a.body["source"]["cookies"], true);
  ASSERT_EQ(a.body["attempts"].size(), 2u);
  EXPECT_EQ(a.body["attempts"][0]["cookies"], false);
  EXPECT_EQ(a.body["attempts"][0]["reason"], "login_required");
  EXPECT_EQ(a.body["attempts"][1]["ok"], true);

  // The site is remembered as needing cookies: the next page of it sends them first.
  Answer again = Post({{"url", srv_->Url("/walled/other")}, {"cookies", "sid=1"}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  // The path differs from the first request and only the host is shared, so a single attempt shows
  // that the memory belongs to the site and not to the address.
  ASSERT_EQ(again.body["attempts"].size(), 1u);
  EXPECT_EQ(again.body["attempts"][0]["cookies"], true);
}

TEST_F(InfoRoute, AnUnreadablePageAnswers422WithEveryAttempt) {
  Answer a = Post({{"url", srv_->Url("/page/x?token=s3cr3t")}});
  ASSERT_EQ(a.status, 422) << a.body.dump();
  EXPECT_EQ(a.body["error"], "task_error");
  EXPECT_EQ(a.body["kind"], "unsupported");
  EXPECT_EQ(a.body["reason"], "unsupported_url");
  const core::Json& attempts = a.body["details"]["attempts"];
  ASSERT_EQ(attempts.size(), 1u) << "the content probe of a page leaves no attempt";
  EXPECT_EQ(attempts[0]["kind"], "page");
  // The whole body is searched, not just one field, because the address could be repeated in an
  // attempt, a message or the details.
  EXPECT_EQ(a.body.dump().find("s3cr3t"), std::string::npos) << a.body.dump();

  // Here the tool succeeds and prints valid JSON with an empty format list. That still counts as a
  // failed attempt, with the same reason as a page the tool rejects outright.
  Answer empty = Post({{"url", srv_->Url("/empty")}, {"engine", "YT-DLP"}});
  ASSERT_EQ(empty.status, 422) << empty.body.dump();
  EXPECT_EQ(empty.body["reason"], "unsupported_url");
  EXPECT_EQ(empty.body["details"]["attempts"][0]["message"], "this page lists no video");
}

TEST_F(InfoRoute, StreamsFirstWithinTenMinutes) {
  // The tool refuses this page every time, so only the playlist can answer. The result keeps the
  // page's failure as its degraded reason, and takes its title, trimmed, from the hint, since the
  // playlist has none.
  const core::Json req = {{"url", srv_->Url("/login/v")},
                          {"streams", {{{"url", srv_->Url("/low.m3u8")}}}},
                          {"hint", {{"duration", 20}, {"title", "  The video  "}}}};
  Answer first = Post(req);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["source"]["kind"], "stream");
  EXPECT_EQ(first.body["source"]["engine"], "native");
  EXPECT_EQ(first.body["source"]["degraded"], "login_required");
  EXPECT_EQ(first.body["title"], "The video");
  ASSERT_EQ(first.body["attempts"].size(), 2u);
  EXPECT_EQ(first.body["attempts"][0]["kind"], "page");
  // The count is kept as a starting point, so the later check holds however often the first
  // request ran the tool.
  const int runs = Runs();

  Answer second = Post(req);
  ASSERT_EQ(second.status, 200) << second.body.dump();
  ASSERT_EQ(second.body["attempts"].size(), 1u);
  EXPECT_EQ(second.body["attempts"][0]["kind"], "stream");
  EXPECT_EQ(Runs(), runs) << "the page is not tried again";

  // Ten minutes later the pages come first again.
  home_.clock.Advance(std::chrono::minutes(10));
  Answer later = Post(req);
  ASSERT_EQ(later.status, 200) << later.body.dump();
  EXPECT_EQ(later.body["attempts"][0]["kind"], "page");
}

// yt-dlp lists HLS formats of two manifests on nginx: the tallest playlist of the first carries a
// SAMPLE-AES key, the second an AES-128 key (decryptable, not DRM). The protected manifest's formats
// come back marked; one playlist is read per manifest.
TEST_F(InfoRoute, HLSFormatsBehindASampleAESKeyAreMarked) {
  // Declared before nginx, so that the directory it serves is removed only after the server object
  // is gone.
  platform::ScopedTempDir www("dovrik-info-drm");
  for (const char* dir : {"/drm", "/clear"}) std::filesystem::create_directories(www.Path() + dir);
  ffmpeg::testing::WriteText(
      www.Path() + "/drm/720.m3u8",
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\","
      "KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  // This playlist has no key of its own. Its format can be marked only by carrying over what was
  // found in the 720 playlist of the same manifest.
  ffmpeg::testing::WriteText(
      www.Path() + "/drm/360.m3u8",
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  // The key file is never written, so the verdict must come from the METHOD in the playlist and
  // not from fetching the key.
  ffmpeg::testing::WriteText(www.Path() + "/clear/480.m3u8",
                             "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,"
                             "URI=\"k.bin\"\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  // The protected playlists answer only the browser's user agent, which the check must send.
  auto started = testsupport::Nginx::Start(
      {.root = www.Path(),
       .extra_server_config =
           R"(location /drm/ { if ($http_user_agent != "Browser/1") { return 403; } })"});
  ASSERT_TRUE(started) << started.error().Message();
  auto& nginx = **started;
  // Formats belong together through manifest_url. Neither master.m3u8 exists on disk, so the
  // address serves to group them and the check has to read the formats' own playlists.
  auto hls = [&](const std::string& id, const std::string& path, const std::string& manifest,
                 int height) {
    return core::Json{{"format_id", id},           {"protocol", "m3u8_native"},
                      {"url", nginx.Url(path)},    {"manifest_url", nginx.Url(manifest)},
                      {"vcodec", "avc1"},          {"acodec", "mp4a"},
                      {"height", height}};
  };
  const core::Json drm720 = hls("drm-720", "/drm/720.m3u8", "/drm/master.m3u8", 720);
  const core::Json drm360 = hls("drm-360", "/drm/360.m3u8", "/drm/master.m3u8", 360);
  const core::Json clear = hls("clear-480", "/clear/480.m3u8", "/clear/master.m3u8", 480);
  const core::Json progressive = {{"format_id", "mp4"}, {"protocol", "http"},
                                  {"url", nginx.Url("/v.mp4")}, {"vcodec", "avc1"},
                                  {"acodec", "mp4a"}, {"height", 240}};
  auto list = [&](const core::Json& formats) {
    ffmpeg::testing::WriteText(home_.bin() + "/listing.json",
                               core::Json{{"id", "d"}, {"title", "Guarded"}, {"formats", formats}}
                                   .dump());
  };
  // A format without a "drm" key counts as not protected, and the map makes the comparison
  // independent of the order of the formats.
  auto marks = [](const core::Json& body) {
    std::map<std::string, bool> out;
    for (const auto& f : body["formats"]) out[f["id"]] = f.value("drm", false);
    return out;
  };

  // The 360 format is listed before the 720 one on purpose: taking the first format of a manifest
  // instead of the tallest would read the playlist without a key and mark nothing.
  list(core::Json::array({drm360, drm720, clear, progressive}));
  Answer some = Post({{"url", srv_->Url("/listed/one")}, {"userAgent", "Browser/1"}});
  ASSERT_EQ(some.status, 200) << some.body.dump();
  EXPECT_EQ(some.body["source"]["engine"], "ytdlp");
  EXPECT_EQ(marks(some.body), (std::map<std::string, bool>{
                                  {"drm-720", true}, {"drm-360", true}, {"clear-480", false},
                                  {"mp4", false}}));
  EXPECT_FALSE(some.body.value("drm", false)) << "the progressive format is not protected";
  // nginx logs a request when it has finished, which may be after the answer arrived here, so the
  // test waits for the two expected reads, one for each manifest.
  const auto log = nginx.WaitAccessLog(2);
  auto reads = [&](const std::string& path) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      // The quotes around the path make this an exact match, not a match on part of a longer
      // address.
      return line.find("\"" + path + "\"") != std::string::npos;
    });
  };
  EXPECT_EQ(reads("/drm/720.m3u8"), 1) << "the manifest's tallest format stands for it";
  EXPECT_EQ(reads("/drm/360.m3u8"), 0);
  EXPECT_EQ(reads("/clear/480.m3u8"), 1);

  // Every format behind the key: the media itself is protected.
  list(core::Json::array({drm720, drm360}));
  Answer all = Post({{"url", srv_->Url("/listed/two")}, {"userAgent", "Browser/1"}});
  ASSERT_EQ(all.status, 200) << all.body.dump();
  EXPECT_EQ(marks(all.body),
            (std::map<std::string, bool>{{"drm-720", true}, {"drm-360", true}}));
  // The media as a whole is marked only when no unprotected format is left; in the first listing
  // two free formats kept the mark off.
  EXPECT_TRUE(all.body.value("drm", false));
}

TEST(InfoWithoutYtDlp, TheStreamRungStillRuns) {
  MediaHome home;  // nothing on the search path
  Service& svc = home.Start();
  auto s = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(s) << s.error().Message();
  auto& srv = **s;
  ASSERT_TRUE(srv.SetRoute({{"path", "/v.m3u8"},
                            {"body",
                             "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ns.ts\n"
                             "#EXT-X-ENDLIST\n"}}));
  auto got = Info(svc, core::Context::Background(),
                  InfoRequest{.url = "https://a.example/watch",
                              .candidates = {"https://b.example/embed"},
                              .streams = {{.url = srv.Url("/v.m3u8")}}});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->source);
  EXPECT_EQ(got->source->engine, "native");
  EXPECT_EQ(got->source->degraded, "tool_missing");
  // There are two pages, the address and one candidate, but the missing tool would fail both
  // alike, so the page rung stops after one attempt and the ladder moves on to the stream.
  ASSERT_EQ(got->attempts.size(), 2u) << "one page attempt, then the stream";
  EXPECT_EQ(got->attempts[0].kind, "page");
  EXPECT_EQ(got->attempts[0].reason, "tool_missing");
  EXPECT_EQ(got->attempts[1].kind, "stream");
}

}  // namespace
}  // namespace dovrik::media
