#include "media/internal/params.h"

#include <gtest/gtest.h>

#include "media/internal/info_testing.h"
#include "support/http_test_server.h"

namespace dovrik::media {
namespace {

using testing::MediaTestDeps;

TEST(Effective, DefaultsComeFromTheSettings) {
  core::MediaSettings s;
  s.subtitle_languages = {"fr", "en"};
  s.default_engine = "NaTive";
  s.preferred_max_height = 720;
  s.preferred_container = "";
  s.audio_format = "";
  s.embed_metadata = false;

  auto none = Effective(std::nullopt, s);
  EXPECT_EQ(none.subtitles, (std::vector<std::string>{"fr", "en"}));
  EXPECT_FALSE(none.embed_metadata);
  EXPECT_TRUE(none.embed_chapters);
  EXPECT_EQ(none.engine, "native");
  EXPECT_EQ(none.max_height, 720);
  EXPECT_EQ(none.container, "mp4");
  EXPECT_EQ(none.audio_format, "mp3");
  EXPECT_EQ(none.audio_quality, "192K");

  core::MediaOptions task{.engine = "AUTO", .max_height = -1, .container = "mkv"};
  auto own = Effective(task, s);
  EXPECT_TRUE(own.subtitles.empty()) << "a task's empty subtitle list stays empty";
  EXPECT_FALSE(own.embed_chapters) << "the task's embed flags stand";
  EXPECT_EQ(own.engine, "native");
  EXPECT_EQ(own.max_height, 0);
  EXPECT_EQ(own.container, "mkv");

  task = {.engine = "YtDlp", .max_height = 0};
  s.default_engine = "";
  auto kept = Effective(task, s);
  EXPECT_EQ(kept.engine, "YtDlp") << "the task's engine keeps its letters";
  EXPECT_EQ(kept.max_height, 720);
  task.engine = "auto";
  EXPECT_EQ(Effective(task, s).engine, "auto");
}

TEST(ManifestKind, ByPathExtension) {
  struct Row {
    std::string url, want;
  };
  const std::vector<Row> rows = {
      {"https://a.example/x/master.M3U8?token=1", "hls"},
      {" https://a.example/list.m3u ", "hls"},
      {"https://a.example/v/manifest.mpd#t=1", "dash"},
      {"https://a.example/v.1/manifest", ""},
      {"https://a.example/watch?v=x.m3u8", ""},
      {"https://a.example/video.mp4", ""},
      {"http://[::1", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(ManifestKind(row.url), row.want);
  }
}

TEST(SelectEngine, Table) {
  const core::Context ctx = core::Context::Background();
  struct Row {
    std::string engine, url, want_engine, want_kind, want_error;
  };
  const std::vector<Row> rows = {
      {"", "https://a.example/m.m3u8", "native", "hls", ""},
      {"AUTO", "https://a.example/watch", "ytdlp", "", ""},
      {"yt-dlp", "https://a.example/m.mpd", "ytdlp", "", ""},
      {"Native", "https://a.example/m.mpd", "native", "dash", ""},
      {"native", "https://a.example/watch", "", "",
       "unsupported: the native engine only supports HLS (.m3u8) and DASH (.mpd) manifests and "
       "media files"},
      {"Torrent", "https://a.example/watch", "", "",
       "media.engine: unknown engine \"Torrent\" (auto, ytdlp, native)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.engine + " " + row.url);
    auto got = SelectEngine(ctx, row.url, row.engine, nullptr);
    if (!row.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->engine, row.want_engine);
    EXPECT_EQ(got->kind, row.want_kind);
  }
}

TEST(SelectEngine, NativeSniffsAnAddressWithoutExtension) {
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  ASSERT_TRUE(
      srv.SetRoute({{"path", "/live"}, {"body", "\xEF\xBB\xBF  #EXTM3U\n#EXT-X-VERSION:3\n"}}));
  ASSERT_TRUE(srv.SetRoute({{"path", "/page"}, {"body", "<html>hello</html>"}}));
  MediaTestDeps t;
  auto client = FetchClient(t.deps, nullptr, NetParams{.url = srv.Url("/live")});
  ASSERT_TRUE(client) << client.error().Message();
  auto got = SelectEngine(core::Context::Background(), srv.Url("/live"), "native", client->get());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->kind, "hls");
  auto page = SelectEngine(core::Context::Background(), srv.Url("/page"), "native", client->get());
  ASSERT_FALSE(page);
  EXPECT_EQ(core::AsTaskError(page.error())->kind, core::ErrorKind::kUnsupported);
  auto missing = SelectEngine(core::Context::Background(), srv.Url("/gone"), "native", client->get());
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::AsTaskError(missing.error())->kind, core::ErrorKind::kNotFound)
      << "a sniffing error comes back unchanged";
}

TEST(TaskParams, HeadersSecretsAndCredentials) {
  MediaTestDeps t;
  t.Change([](core::Settings& s) { s.downloads.user_agent = "Settings UA"; });
  t.creds->Put({.id = "bear", .type = core::CredentialType::kBearer, .secret = "tok"});
  t.creds->Put({.id = "basic", .type = core::CredentialType::kBasic, .username = "u",
                .secret = "p"});
  core::Task task;
  task.url = "https://a.example/v";
  task.referer = "https://a.example/";
  task.options.headers = {{"Accept", "*/*"},
                          {"cookie", "a=1"},
                          {"Authorization", "Basic old"},
                          {"X-Upload-Token", "t"}};
  task.options.credential_id = "bear";
  task.options.proxy = "none";
  task.secrets = std::make_shared<core::TaskSecrets>();
  task.secrets->cookies = "sid=2";
  task.secrets->headers = {{"X-Api-Key", "k"}};

  NetParams p;
  ASSERT_TRUE(TaskParams(core::Context::Background(), t.deps, task, p));
  EXPECT_EQ(p.headers, (core::StringMap{{"Accept", "*/*"}}));
  EXPECT_EQ(p.secret, (core::StringMap{{"Authorization", "Bearer tok"},
                                       {"X-Api-Key", "k"},
                                       {"X-Upload-Token", "t"},
                                       {"cookie", "a=1"}}));
  EXPECT_EQ(p.cookies, "sid=2");
  EXPECT_EQ(p.user_agent, "Settings UA");
  EXPECT_EQ(p.proxy, "none");
  EXPECT_TRUE(NativeCookies(p));

  task.options.credential_id = "basic";
  ASSERT_TRUE(TaskParams(core::Context::Background(), t.deps, task, p));
  EXPECT_EQ(p.username, "u");
  EXPECT_EQ(p.password, "p");
  EXPECT_EQ(p.secret["Authorization"], "Basic old");

  task.options.credential_id = "gone";
  auto done = TaskParams(core::Context::Background(), t.deps, task, p);
  core::Error err = done ? core::Error() : done.error();
  auto te = core::AsTaskError(err);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired);
  EXPECT_EQ(te->op, "connect");
  EXPECT_EQ(te->message, "the task credential cannot be read");
  EXPECT_TRUE(core::Is(err, core::ErrNotFound));
  EXPECT_EQ(p.url, task.url) << "the record is filled beside the error";
}

TEST(FetchClient, ConfigFromParams) {
  MediaTestDeps t;
  t.Change([](core::Settings& s) {
    s.downloads.retry.max_retries = -3;
    s.downloads.retry.base_delay_ms = 250;
    s.downloads.stall_timeout_sec = 7;
  });
  NetParams p{.url = "https://a.example/v",
              .headers = {{"Accept", "*/*"}, {"Cookie", "plain=1"}},
              .secret = {{"Cookie", "s=2"}, {"X-Auth-Token", "t"}},
              .cookies = "c=1",
              .username = "user",
              .password = "pw"};
  auto c = FetchClient(t.deps, nullptr, p);
  ASSERT_TRUE(c) << c.error().Message();
  const auto& cfg = (*c)->config();
  EXPECT_EQ(cfg.user_agent, "Dovrik/9.9");
  EXPECT_EQ(cfg.origin, "https://a.example/v");
  EXPECT_EQ(cfg.cookies, "c=1; s=2");
  EXPECT_EQ(cfg.secret, (std::map<std::string, std::string>{
                            {"Authorization", "Basic dXNlcjpwdw=="}, {"X-Auth-Token", "t"}}));
  EXPECT_EQ(cfg.max_retries, 0);
  EXPECT_EQ(cfg.base_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(cfg.stall_timeout, std::chrono::seconds(7));
  EXPECT_TRUE(cfg.require_https);

  p.secret["Authorization"] = "Bearer given";
  auto given = FetchClient(t.deps, nullptr, p);
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->config().secret.at("Authorization"), "Bearer given");

  auto without = NativeClient(t.deps, nullptr, false, p);
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)->config().cookies, "");
  EXPECT_FALSE((*without)->config().headers.contains("Cookie"));
  EXPECT_EQ((*without)->config().secret.at("Authorization"), "Bearer given");
}

TEST(YtdlpRequest, FieldsProxyAndLoginWarning) {
  MediaTestDeps t("/srv/dovrik");
  t.creds->Put({.id = "px", .type = core::CredentialType::kProxy, .username = "pu",
                .secret = "p:w"});
  t.Change([](core::Settings& s) {
    s.network.proxy = {.mode = "Manual", .url = "http://proxy.example:3128", .credential_id = "px"};
    s.network.read_timeout_sec = 17;
    s.media.cookies_from_browser = "Firefox:/home/me/.mozilla/p";
  });
  const auto ctx = core::Context::Background();
  NetParams p{.url = "http://a.example/v", .username = "u", .password = "secret"};
  auto req = YtdlpRequest(ctx, t.deps, p);
  EXPECT_EQ(req.cache_dir, "/srv/dovrik/cache/yt-dlp");
  EXPECT_EQ(req.proxy, "http://pu:p%3Aw@proxy.example:3128");
  EXPECT_EQ(req.socket_timeout, 17);
  EXPECT_EQ(req.cookies_from_browser, "firefox:/home/me/.mozilla/p");
  EXPECT_TRUE(req.js_runtimes.empty());
  bool warned = false;
  for (const auto& line : t.Lines()) {
    if (line.find("site login not given to yt-dlp") != std::string::npos) {
      warned = true;
      EXPECT_EQ(line.find("secret"), std::string::npos);
    }
  }
  EXPECT_TRUE(warned);

  struct Row {
    std::string task, want;
  };
  for (const Row& row : std::vector<Row>{{" SYSTEM ", ""},
                                         {"None", "none"},
                                         {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"}}) {
    SCOPED_TRACE(row.task);
    EXPECT_EQ(ProxyFor(ctx, t.deps, row.task), row.want);
  }
  t.Change([](core::Settings& s) { s.network.proxy.credential_id = "gone"; });
  EXPECT_EQ(ProxyFor(ctx, t.deps, ""), "http://proxy.example:3128");
  t.Change([](core::Settings& s) { s.network.proxy.mode = "none"; });
  EXPECT_EQ(ProxyFor(ctx, t.deps, ""), "none");
  t.Change([](core::Settings& s) { s.network.proxy.mode = "system"; });
  EXPECT_EQ(ProxyFor(ctx, t.deps, ""), "");
}

TEST(CookiesFromBrowser, ParsedOrEmpty) {
  core::MediaSettings s;
  for (auto [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {" Chrome ", "chrome"}, {"edge:Work", "edge:Work"}, {"netscape", ""},
           {"chrome:", ""}}) {
    SCOPED_TRACE(value);
    s.cookies_from_browser = value;
    EXPECT_EQ(CookiesFromBrowser(s), want);
  }
}

}  // namespace
}  // namespace dovrik::media
