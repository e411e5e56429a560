#include "media/ytdlp/options.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/internal/proc/tail.h"
#include "media/ytdlp/command.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::media::ytdlp {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class Options : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  size_t CookieFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      n += e.path().filename().string().starts_with(".dovrik-cookies-");
    }
    return n;
  }
  platform::ScopedTempDir dir_{"dovrik-ytdlp-options"};
};

TEST_F(Options, OnlyAURL) {
  auto r = CommonArgs(dir_.Path(), {.url = "https://example.com/watch?v=it's"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->args, (Args{"--ignore-config", "--no-cache-dir", "--config-locations", "-"}));
  EXPECT_EQ(r->config, "'https://example.com/watch?v=it'\"'\"'s'\n");
  r->cleanup();
}

TEST_F(Options, EverythingInItsFixedOrder) {
  Request req{
      .url = "https://www.example.com/v",
      .referer = "https://www.example.com/",
      .user_agent = "Dovrik/1",
      .headers = {{"abc", "2"}, {"Abc", "1"}, {"COOKIE", "c=3"}, {"X-Plain", "it's"}},
      .secret = {{"cookie", "b=2"}, {"X-Client", "v"}},
      .cookies = "a=1",
      .proxy = "http://user:pw@proxy:3128",
      .username = "me",
      .password = "",
      .socket_timeout = 20,
      .cache_dir = "/cache",
      .cookies_from_browser = "firefox",
      .js_runtimes = {"deno:/opt/deno", "node"},
  };
  auto r = CommonArgs(dir_.Path(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->args.size(), 15u);
  std::string cookie_file = r->args[12];
  EXPECT_EQ(r->args,
            (Args{"--ignore-config", "--js-runtimes", "deno:/opt/deno", "--js-runtimes", "node",
                  "--cache-dir", "/cache", "--socket-timeout", "20", "--user-agent", "Dovrik/1",
                  "--cookies", cookie_file, "--config-locations", "-"}));
  EXPECT_EQ(r->config,
            "--add-header 'Abc:1'\n"
            "--add-header 'X-Plain:it'\"'\"'s'\n"
            "--add-header 'abc:2'\n"
            "--referer 'https://www.example.com/'\n"
            "--add-header 'X-Client:v'\n"
            "--proxy 'http://user:pw@proxy:3128'\n"
            "--username 'me'\n"
            "--password ''\n"
            "'https://www.example.com/v'\n");
  // The cookie texts of all three places, joined, in one owner-only file; browser cookies unused.
  struct stat st;
  ASSERT_EQ(::stat(cookie_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(cookie_file);
  std::string content(std::istreambuf_iterator<char>(in), {});
  for (const char* c : {"\ta\t1\n", "\tb\t2\n", "\tc\t3\n"}) {
    EXPECT_NE(content.find(c), std::string::npos) << c;
  }
  EXPECT_EQ(fs::path(cookie_file).parent_path(), fs::path(dir_.Path()));
  r->cleanup();
  EXPECT_FALSE(fs::exists(cookie_file));
}

TEST_F(Options, DirectProxyBrowserCookiesAndWithheldLogins) {
  Request req{.url = "http://example.com/v",
              .proxy = " DIRECT ",
              .username = "me",
              .password = "pw",
              .require_https = true,
              .cookies_from_browser = " Chrome:Work "};
  EXPECT_TRUE(LoginDropped(req));
  EXPECT_TRUE(HasCookies(req));
  EXPECT_FALSE(HasOwnCookies(req));
  auto r = CommonArgs(dir_.Path(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->args,
            (Args{"--ignore-config", "--no-cache-dir", "--proxy", "", "--config-locations", "-"}));
  EXPECT_EQ(r->config, "--cookies-from-browser 'chrome:Work'\n'http://example.com/v'\n");
  EXPECT_EQ(CookieFiles(), 0u);

  req.url = "HTTPS://example.com/v";
  EXPECT_FALSE(LoginDropped(req));
  req.require_https = false;
  req.url = "http://example.com/v";
  EXPECT_FALSE(LoginDropped(req));

  Request blank{.url = "https://x.com/", .headers = {{"Cookie", "  "}}, .cookies = " "};
  EXPECT_FALSE(HasCookies(blank));
  EXPECT_EQ(BrowserCookies({.url = "u", .cookies = "a=1", .cookies_from_browser = "edge"}), "");
}

TEST_F(Options, Refusals) {
  const std::string unscopable_tail =
      " header to every host it contacts, not only to the site of the download, so Dovrik does "
      "not give it to yt-dlp: use cookies or a site login (basic credential) instead, or the "
      "native engine with a direct HLS (.m3u8) or DASH (.mpd) URL";
  struct Row {
    const char* name;
    Request req;
    std::string message;
  } rows[] = {
      {.name = "url with a digit",
       .req = {.url = "1http://x"},
       .message = "url: invalid media URL"},
      {.name = "url with a slash", .req = {.url = "/x"}, .message = "url: invalid media URL"},
      {.name = "url with a line feed",
       .req = {.url = "https://x/\n--exec rm"},
       .message = "url: invalid media URL"},
      {.name = "empty url", .req = {}, .message = "url: invalid media URL"},
      {.name = "authorization secret",
       .req = {.url = "https://x/",
               .headers = {{"X-Api-Key", "k"}, {"bad name", "v"}},
               .secret = {{"Authorization", "Bearer t"}}},
       .message = "unsupported: yt-dlp would send the Authorization, X-Api-Key" + unscopable_tail},
      {.name = "empty runtime",
       .req = {.url = "https://x/", .js_runtimes = {""}},
       .message = "media: invalid JavaScript runtime"},
      {.name = "user agent with CR",
       .req = {.url = "https://x/", .user_agent = "a\rb"},
       .message = "userAgent: invalid user agent"},
      {.name = "long header value",
       .req = {.url = "https://x/", .headers = {{"X-A", std::string(8193, 'v')}}},
       .message = "headers: invalid header \"X-A\""},
      {.name = "header name with a space",
       .req = {.url = "https://x/", .headers = {{"X A", "v"}}},
       .message = "headers: invalid header \"X A\""},
      {.name = "header name of 257 bytes",
       .req = {.url = "https://x/", .secret = {{std::string(257, 'h'), "v"}}},
       .message = "headers: invalid header \"" + std::string(257, 'h') + "\""},
      {.name = "referer with LF",
       .req = {.url = "https://x/", .referer = "a\nb"},
       .message = "referer: invalid referer"},
      {.name = "proxy with LF",
       .req = {.url = "https://x/", .proxy = "http://p\n:1"},
       .message = "headers: invalid characters in --proxy"},
      {.name = "browser",
       .req = {.url = "https://x/", .cookies_from_browser = "lynx"},
       .message = "media.cookiesFromBrowser: must be empty or one of chrome, chromium, edge, "
                  "brave, opera, vivaldi, firefox, safari, optionally followed by :profile"},
      {.name = "cookie url",
       .req = {.url = "data:text", .cookies = "a=1"},
       .message = "url: invalid URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = CommonArgs(dir_.Path(), row.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), row.message);
    EXPECT_EQ(CookieFiles(), 0u);
  }
  EXPECT_TRUE(ValidHeader(std::string(256, 'h'), std::string(8192, 'v')));
  EXPECT_FALSE(ValidHeader("", "v"));
  EXPECT_FALSE(ValidHeader("a:b", "v"));
  EXPECT_EQ(ConfigLine("--x", {"a", "b'c"}).value_or(""), "--x 'a' 'b'\"'\"'c'\n");
  EXPECT_EQ(core::ErrorText(ConfigLine("--x", {std::string("a\0b", 3)})),
            "invalid characters in --x");
}

// A stand-in yt-dlp that saves its arguments, its command line as the system shows it, its
// standard input and the mode of its cookie file.
TEST_F(Options, SecretsReachOnlyTheStandardInput) {
  std::string script = Path("yt-dlp");
  std::ofstream(script)
      << "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" +
             Path("argv") +
             "'\n"
             "tr '\\0' '\\n' < /proc/$$/cmdline > '" +
             Path("cmdline") +
             "'\n"
             "cat > '" +
             Path("stdin") +
             "'\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = --cookies ] && stat -c %a \"$2\" > '" +
             Path("mode") + "'; shift; done\n";
  ::chmod(script.c_str(), 0755);
  Request req{.url = "https://www.example.com/v?token=planted-url-secret",
              .headers = {{"X-Plain", "planted-header"}},
              .secret = {{"X-Client", "planted-secret-header"}, {"Cookie", "sid=planted-cookie"}},
              .proxy = "http://u:planted-proxy@127.0.0.1:1",
              .username = "me",
              .password = "planted-password"};
  auto common = CommonArgs(dir_.Path(), req);
  ASSERT_TRUE(common.has_value()) << common.error().Message();
  Command cmd{.path = script, .dir = Path("work")};
  auto p = cmd.Exec(core::Context::Background(), common->args);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  p->options.input = common->config;
  auto exit = p->Run();
  common->cleanup();
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  auto read = [&](const std::string& name) {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("stdin"), common->config);
  EXPECT_EQ(read("mode"), "600\n");
  for (const char* file : {"argv", "cmdline"}) {
    std::string text = read(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find("planted"), std::string::npos) << file << ": " << text;
  }
  EXPECT_NE(read("stdin").find("planted-password"), std::string::npos);
  EXPECT_EQ(CookieFiles(), 0u);
}

}  // namespace
}  // namespace dovrik::media::ytdlp
