#include "core/url_password.h"

#include <gtest/gtest.h>

#include "core/cookie_source.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"

namespace dovrik::core {
namespace {

TEST(URLPassword, SplitsAndJoins) {
  SplitURL s = SplitURLPassword("https://bob:s3cret@host.example/f.iso");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.url, "https://bob@host.example/f.iso");
  EXPECT_EQ(s.password, "s3cret");
  EXPECT_EQ(JoinURLPassword(s.url, s.password), "https://bob:s3cret@host.example/f.iso");
  SplitURL empty = SplitURLPassword("ftp://bob:@host/x");
  EXPECT_TRUE(empty.found);
  EXPECT_EQ(empty.password, "");
  for (const char* unchanged : {"https://bob@host/x", "https://host/x", "not a url @ all"}) {
    SplitURL n = SplitURLPassword(unchanged);
    EXPECT_FALSE(n.found) << unchanged;
    EXPECT_EQ(n.url, unchanged);
  }
  EXPECT_EQ(JoinURLPassword("https://host/x", ""), "https://host/x");
  EXPECT_EQ(JoinURLPassword("https://host/x", "pw"), "https://:pw@host/x");
}

TEST(URLPassword, MovesPasswordsIntoSecrets) {
  Task t;
  t.url = "https://u:pw@h.example/a";
  t.mirrors = {"https://u@h.example/a", "https://m:mp@m.example/a", "https://m@m.example/a"};
  t.referer = "https://r:rp@ref.example/";
  EXPECT_TRUE(MoveURLPasswords(&t));
  EXPECT_EQ(t.url, "https://u@h.example/a");
  EXPECT_EQ(t.mirrors, std::vector<std::string>{"https://m@m.example/a"});
  EXPECT_EQ(t.referer, "https://r@ref.example/");
  ASSERT_TRUE(t.secrets);
  EXPECT_EQ(t.secrets->url_passwords,
            (StringMap{{"https://u@h.example/a", "pw"}, {"https://m@m.example/a", "mp"}}));
  EXPECT_TRUE(t.has_secrets);
  EXPECT_FALSE(MoveURLPasswords(&t));

  Task run = t.Clone();
  WithURLPasswords(&run);
  EXPECT_EQ(run.url, "https://u:pw@h.example/a");
  EXPECT_EQ(run.mirrors, std::vector<std::string>{"https://m:mp@m.example/a"});
  RedactURLPasswords(&run);
  EXPECT_EQ(run.url, "https://u@h.example/a");
  EXPECT_EQ(run.mirrors, std::vector<std::string>{"https://m@m.example/a"});

  // A mirror equal to the URL once stripped is dropped with its password: the URL's stays.
  Task same;
  same.url = "https://u:first@h.example/a";
  same.mirrors = {"https://u:second@h.example/a"};
  EXPECT_TRUE(MoveURLPasswords(&same));
  EXPECT_TRUE(same.mirrors.empty());
  EXPECT_EQ(same.secrets->url_passwords, (StringMap{{"https://u@h.example/a", "first"}}));

  // Passwords of URLs the task no longer has go, and empty secrets with them.
  t.url = "https://other.example/";
  t.mirrors.clear();
  EXPECT_TRUE(MoveURLPasswords(&t));
  EXPECT_FALSE(t.secrets);
}

TEST(CookieSource, ParsesBrowserAndProfile) {
  auto ok = ParseCookiesFromBrowser(" Firefox:My Profile");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->browser, "firefox");
  EXPECT_EQ(ok->profile, "My Profile");
  EXPECT_TRUE(ParseCookiesFromBrowser("chrome:/home/u/.config/chrome"));
  EXPECT_TRUE(ParseCookiesFromBrowser("edge:C:\\Users\\u\\Edge"));
  EXPECT_EQ(ParseCookiesFromBrowser("")->browser, "");
  struct Row {
    std::string value;
    std::string message;
  };
  const Row rows[] = {
      {"netscape",
       "must be empty or one of chrome, chromium, edge, brave, opera, vivaldi, firefox, "
       "safari, optionally followed by :profile"},
      {"chrome: ", "the profile after \"chrome:\" is empty"},
      {"chrome:" + std::string(513, 'p'), "the profile is longer than 512 bytes"},
      {"firefox:a::b", "containers (::name) are not supported"},
      {"firefox:a\x01", "the profile must not contain control characters"},
      {"firefox:rel/dir", "a profile folder must be an absolute path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    auto r = ParseCookiesFromBrowser(row.value);
    ASSERT_FALSE(r);
    auto ve = As<ValidationError>(r.error());
    ASSERT_TRUE(ve);
    EXPECT_EQ(ve->field, "media.cookiesFromBrowser");
    EXPECT_EQ(ve->message, row.message);
  }
  EXPECT_EQ(NormalizeCookiesFromBrowser("FIREFOX"), "firefox");
  EXPECT_EQ(NormalizeCookiesFromBrowser("bogus:x"), "bogus:x");
}

TEST(Origin, ChecksAndDropsCookies) {
  EXPECT_TRUE(CheckOrigin("origin", "").has_value());
  EXPECT_TRUE(CheckOrigin("origin", "popup").has_value());
  auto e = CheckOrigin("origin", "videobutton");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(),
            "origin: must be videoButton or popup (absent for a captured download)");
  struct Req {
    std::string cookies = "a=1";
    StringMap headers = {{" cookie ", "b=2"}, {"Accept", "*/*"}};
  };
  Req kept;
  EXPECT_FALSE(WithoutCookiesForOrigin(kept, "popup", "Never"));
  EXPECT_EQ(kept.cookies, "a=1");
  Req dropped;
  EXPECT_TRUE(WithoutCookiesForOrigin(dropped, "videoButton", "never"));
  EXPECT_EQ(dropped.cookies, "");
  EXPECT_EQ(dropped.headers, (StringMap{{"Accept", "*/*"}}));
}

TEST(OwnedDirs, AddsRelocatesAndProtects) {
  Task t;
  AddOwnedDir(&t, "relative/dir");
  AddOwnedDir(&t, "/d/Video/show/");
  AddOwnedDir(&t, "/d/Video/show");
  EXPECT_EQ(t.meta[meta::kOwnedDirs], "/d/Video/show");
  EXPECT_TRUE(OwnsDir(&t, "/d/Video/./show"));
  AddOwnedDir(&t, "/" + std::string(kMaxOwnedDirsBytes, 'x'));
  EXPECT_EQ(t.meta[meta::kOwnedDirs], "/d/Video/show");
  AddOwnedDir(&t, "/d/Video/show/s1");
  RelocateOwnedDirs(&t, "/d/Video/show", "/e/tv");
  EXPECT_EQ(t.meta[meta::kOwnedDirs], "/e/tv\n/e/tv/s1");

  Settings s = DefaultSettings("/home/u/Downloads");
  EXPECT_TRUE(IsProtectedDir(&s, "/home/u/Downloads"));
  EXPECT_TRUE(IsProtectedDir(&s, "/HOME/u/downloads/Video/"));
  EXPECT_TRUE(
      IsProtectedDir(&s, "/home/u/Downloads/General"));  // empty dir: named after the category
  EXPECT_TRUE(IsProtectedDir(&s, "/home"));
  EXPECT_FALSE(IsProtectedDir(&s, "/home/u/Downloads/some-task"));
  EXPECT_FALSE(IsProtectedDir(nullptr, "/home"));
  EXPECT_EQ(RelWithin("/a", "/a/b/c").value(), "b/c");
  EXPECT_FALSE(RelWithin("/a", "/a"));
  EXPECT_FALSE(RelWithin("/a/b", "/a"));
}

}  // namespace
}  // namespace dovrik::core
