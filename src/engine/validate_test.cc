#include "engine/validate.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::engine {
namespace {

std::pair<std::string, std::string> FieldAndMessage(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  if (!v) return {"<not a validation error>", err.Message()};
  return {v->field, v->message};
}

TEST(CleanText, LimitsUtf8AndControls) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;     // cleaned text when accepted
    const char* message;  // refusal, or null
  } rows[] = {
      {.name = "64 bytes", .text = std::string(64, 'c'), .want = std::string(64, 'c')},
      {.name = "65 bytes", .text = std::string(65, 'c'), .message = "longer than 64 bytes"},
      {.name = "trimmed first", .text = "  " + std::string(64, 'c') + "  ",
       .want = std::string(64, 'c')},
      {.name = "bad utf-8", .text = "a\xff", .message = "invalid UTF-8"},
      {.name = "tab inside", .text = "a\tb", .message = "control characters are not allowed"},
      {.name = "C1 control", .text = "a\xc2\x85", .message = "control characters are not allowed"},
      {.name = "empty", .text = "   ", .want = ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = CleanText("category", row.text, 64);
    if (row.message == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, row.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(FieldAndMessage(r.error()), std::make_pair(std::string("category"),
                                                           std::string(row.message)));
    }
  }
  EXPECT_EQ(Shorten("héllo", 2), "h…");  // never inside a character
  EXPECT_EQ(Shorten("abc", 3), "abc");
}

TEST(CleanLists, MirrorsTagsAndDependencies) {
  std::vector<std::string> none;
  auto m = CleanMirrors({"", "HTTP://example.com/a", "https://m.example.com/a",
                         "https://m.example.com/a"},
                        "http://example.com/a", none);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, std::vector<std::string>{"https://m.example.com/a"});
  auto bad = CleanMirrors({"", "notaurl"}, "http://example.com/a", none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(FieldAndMessage(bad.error()).first, "mirrors[1]");
  auto many = CleanMirrors(std::vector<std::string>(65, ""), "http://e/a", none);
  EXPECT_EQ(FieldAndMessage(many.error()), std::make_pair(std::string("mirrors"),
                                                          std::string("at most 64 mirrors")));

  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(i % 2 ? "Work" : "WORK");
  EXPECT_EQ(*CleanTags(forty), std::vector<std::string>{"WORK"});
  std::vector<std::string> distinct;
  for (int i = 0; i < 33; ++i) distinct.push_back("t" + std::to_string(i));
  EXPECT_EQ(FieldAndMessage(CleanTags(distinct).error()),
            std::make_pair(std::string("tags"), std::string("at most 32 tags")));
  distinct.push_back("bad\x01tag");
  EXPECT_EQ(FieldAndMessage(CleanTags(distinct).error()).first, "tags[33]");  // before the count

  EXPECT_EQ(*CleanDeps({" a ", "a", "", "b"}, "self"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FieldAndMessage(CleanDeps({"self"}, "self").error()),
            std::make_pair(std::string("dependsOn"), std::string("a task cannot depend on itself")));
}

TEST(SplitHeaders, ForbiddenSensitiveAndValues) {
  // The proxy's credentials belong to the proxy route: a task's own would reach the origin.
  core::StringMap transfer_owned = {{"range", "bytes=0-"},
                                    {"TE", "trailers"},
                                    {"accept-encoding", "gzip"},
                                    {"HOST", "x"},
                                    {"proxy-authorization", "Basic eDp5"}};
  auto r = SplitHeaders("headers", {&transfer_owned});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ordinary.empty());
  EXPECT_TRUE(r->sensitive.empty());

  core::StringMap first = {{"x-custom", " one "}, {"X-Api-Token", "t0k"}};
  core::StringMap later = {{"X-CUSTOM", "two\twith tab"}, {"cookie", "a=b"}};
  auto split = SplitHeaders("headers", {&first, &later});
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(split->ordinary, (core::StringMap{{"X-Custom", "two\twith tab"}}));
  EXPECT_EQ(split->sensitive, (core::StringMap{{"Cookie", "a=b"}, {"X-Api-Token", "t0k"}}));

  struct Row {
    const char* name;
    core::StringMap headers;
    const char* message;
  } rows[] = {
      {"line feed in value", {{"X-A", "a\nb"}}, "invalid value for header X-A"},
      {"bad name", {{"Bad Name", "v"}}, "invalid header name \"Bad Name\""},
      {"value too long", {{"X-A", std::string(8193, 'v')}}, "invalid value for header X-A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bad = SplitHeaders("headers", {&row.headers});
    ASSERT_FALSE(bad);
    EXPECT_EQ(FieldAndMessage(bad.error()).first, "headers");
    if (row.message) {
      EXPECT_EQ(FieldAndMessage(bad.error()).second, row.message);
    }
  }
  core::StringMap weird = {{std::string(70, 'n') + "@", "v"}};
  EXPECT_EQ(FieldAndMessage(SplitHeaders("headers", {&weird}).error()).second,
            "invalid header name \"" + std::string(64, 'n') + "…\"");
  core::StringMap lots;
  for (int i = 0; i < 65; ++i) lots["X-H" + std::to_string(i)] = "v";
  lots["Range"] = "bytes=1-";  // not counted
  EXPECT_EQ(FieldAndMessage(SplitHeaders("headers", {&lots}).error()).second,
            "at most 64 headers");
}

TEST(ValidateOptions, FieldsAndMessagesInOrder) {
  struct Row {
    const char* name;
    std::function<void(core::TaskOptions&)> set;
    const char* field;
    const char* message;
  } rows[] = {
      {"connections", [](auto& o) { o.connections = 65; }, "options.connections",
       "must be between 0 and 64"},
      {"max connections", [](auto& o) { o.max_connections = -1; }, "options.maxConnections",
       "must be between 0 and 64"},
      {"speed", [](auto& o) { o.speed_limit = -1; }, "options.speedLimit", "must not be negative"},
      {"user agent", [](auto& o) { o.user_agent = std::string(513, 'u'); }, "options.userAgent",
       "longer than 512 bytes"},
      {"proxy without scheme", [](auto& o) { o.proxy = "localhost:8080"; }, "options.proxy",
       "invalid proxy URL"},
      {"proxy scheme", [](auto& o) { o.proxy = "FTP://p.example:21"; }, "options.proxy",
       "unsupported proxy scheme \"FTP\""},
      {"algorithm missing", [](auto& o) { o.checksum = core::Checksum{.value = "abc"}; },
       "options.checksum.algo", "unsupported algorithm \"\""},
      {"digest value", [](auto& o) { o.checksum = core::Checksum{.algo = "sha256", .value = "zz"}; },
       "options.checksum.value", "integrity: invalid sha256 digest value"},
      {"post action", [](auto& o) { o.post_actions.resize(1); }, "options.postActions[0].type",
       "unknown action \"\""},
      {"cookies policy", [](auto& o) { o.cookies_policy = "sometimes"; }, "cookiesPolicy",
       "must be fallback, always or never"},
      {"audio url", [](auto& o) { o.media = core::MediaOptions{.audio_url = "ftp://h/a"}; },
       "options.media.audioUrl", "scheme \"ftp\" is not allowed"},
      {"torrent upload", [](auto& o) { o.torrent = core::TorrentOptions{.upload_limit = -1}; },
       "options.torrent.uploadLimit", "must not be negative"},
      {"torrent files",
       [](auto& o) { o.torrent = core::TorrentOptions{.selected_files = {0, 2, -1}}; },
       "options.torrent.selectedFiles[2]", "must not be negative"},
      {"torrent priorities",
       [](auto& o) { o.torrent = core::TorrentOptions{.file_priorities = {{1, 4}}}; },
       "options.torrent.filePriorities", "invalid file index or priority"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::TaskOptions o;
    row.set(o);
    auto r = ValidateOptions(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(FieldAndMessage(r.error()),
              std::make_pair(std::string(row.field), std::string(row.message)));
  }
  core::TaskOptions ok;
  ok.proxy = " SOCKS5H://127.0.0.1:1080 ";
  ok.checksum = core::Checksum{.algo = " ", .value = ""};
  ASSERT_TRUE(ValidateOptions(ok));
  EXPECT_EQ(ok.proxy, "SOCKS5H://127.0.0.1:1080");
  EXPECT_FALSE(ok.checksum);
  core::TaskOptions sum;
  sum.checksum = core::Checksum{.algo = "SHA-256", .value = std::string(64, 'A')};
  ASSERT_TRUE(ValidateOptions(sum));
  EXPECT_EQ(sum.checksum->algo, "sha256");
  EXPECT_EQ(sum.checksum->value, std::string(64, 'a'));
}

TEST(ValidDirAndNames, Rules) {
  EXPECT_EQ(*ValidDir("dir", " /tmp//a/./b/../c "), "/tmp/a/c");
  EXPECT_EQ(FieldAndMessage(ValidDir("dir", "rel/dir").error()).second, "must be an absolute path");
  EXPECT_EQ(FieldAndMessage(ValidDir("dir", " ").error()).second,
            "a destination directory is required");
  EXPECT_EQ(NameFromURL("magnet:?xt=urn:btih:abc&dn=My%20File"), "My File");
  EXPECT_EQ(NameFromURL("MAGNET:?xt=urn:btih:abc"), "");
  EXPECT_EQ(NameFromURL("https://example.com/dir/file%20a.zip"), "file a.zip");
  EXPECT_EQ(NameFromURL("https://example.com:8443/"), "example.com");
  EXPECT_EQ(NameFromURL(""), "");
}

}  // namespace
}  // namespace dovrik::engine
