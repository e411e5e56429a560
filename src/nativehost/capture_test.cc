/*
 * Checks the capture functions through their return values alone, with no daemon or browser
 * running. Tables drive the site and refusal tests, and SCOPED_TRACE names the failing row.
 * Refusals are compared after ToWire, so both the code and the exact text that goes into the wire
 * error are fixed here. A change of wording in the messages therefore has to be made in these
 * tables too.
 */
#include "nativehost/capture.h"

#include <gtest/gtest.h>

#include "nativehost/payload.h"
#include "nativehost/wire_error.h"

namespace dovrik::nativehost {
namespace {

// Only the patterns are set. The tests rely on intercept_enabled being true by default, since
// otherwise each row would be excluded for the other reason.
core::BrowserSettings Sites(std::vector<std::string> patterns) {
  core::BrowserSettings b;
  b.excluded_sites = std::move(patterns);
  return b;
}

TEST(Excluded, PatternsAndInternationalNames) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string url_host, page_host;
    std::string reason;  // empty: not excluded
  } cases[] = {
      {"subdomain pattern spares the domain", {"*.example.com"}, "example.com", "", ""},
      {"subdomain pattern", {"*.example.com"}, "cdn.example.com", "", "cdn.example.com"},
      {"bare domain covers both", {"example.com"}, "example.com", "", "example.com"},
      {"bare domain subdomain", {"example.com"}, "a.b.example.com", "", "a.b.example.com"},
      {"page host counts", {"example.com"}, "cdn.other.net", "www.example.com", "www.example.com"},
      {"url host first", {"*"}, "one.net", "two.net", "one.net"},
      {"unicode pattern, ascii host", {"bücher.de"}, "xn--bcher-kva.de", "", "xn--bcher-kva.de"},
      {"ascii pattern, unicode host",
       {"*.xn--bcher-kva.de"},
       "www.bücher.de",
       "",
       "www.xn--bcher-kva.de"},
      {"case and trailing dot", {"Example.COM"}, "WWW.example.com.", "", "www.example.com"},
      {"no match", {"example.org"}, "example.com", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exclusion e = Excluded(c.url_host, c.page_host, Sites(c.patterns));
    EXPECT_EQ(e.excluded, !c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(e.reason, "downloads from " + c.reason + " are excluded in Dovrik");
    }
  }
  // No patterns are set here, so the exclusion can come only from the switch.
  core::BrowserSettings off;
  off.intercept_enabled = false;
  EXPECT_EQ(Excluded("a.com", "", off).reason, "browser integration is disabled in Dovrik");
}

TEST(AsciiHost, ConvertsOrFallsBackToLowerCase) {
  // One input covers trimming, the final dot, lower-casing and the conversion of "ü".
  EXPECT_EQ(AsciiHost(" Bücher.DE. "), "xn--bcher-kva.de");
  // Non-transitional: ß stays a letter of its own instead of becoming "ss".
  EXPECT_EQ(AsciiHost("straße.de"), "xn--strae-oqa.de");
  // The name is plain ASCII and returns before libidn2 is called, which keeps the underscore.
  EXPECT_EQ(AsciiHost("under_score.Example"), "under_score.example");
  // An empty name counts as all ASCII, so it takes the same early return.
  EXPECT_EQ(AsciiHost(""), "");
  EXPECT_EQ(AsciiPattern("*"), "*");
  EXPECT_EQ(AsciiPattern(" *.Bücher.de"), "*.xn--bcher-kva.de");
}

TEST(Source, BrowserNames) {
  EXPECT_EQ(Source(" CHROME "), "browser:chrome");
  EXPECT_EQ(Source("firefox-dev_1"), "browser:firefox-dev_1");
  // The space is inside the name, so trimming does not remove it and the whole name is refused.
  EXPECT_EQ(Source("google chrome"), "browser");
  // These two lines pin the limit from both sides: 33 characters are refused and 32 are kept
  // whole.
  EXPECT_EQ(Source(std::string(33, 'a')), "browser");
  EXPECT_EQ(Source(std::string(32, 'a')), "browser:" + std::string(32, 'a'));
  EXPECT_EQ(Source(""), "browser");
}

// Apart from the member under test, a row holds nothing that an earlier check would refuse;
// otherwise the message of that earlier check would come back. The "too long" row adds
// kMaxURLBytes letters to an 18-byte prefix, so it is 18 bytes over the limit.
TEST(ToAddRequest, RefusesBadMembers) {
  struct Case {
    const char* name;
    AddPayload payload;
    std::string message;
  } cases[] = {
      {"no url", {}, "url is required"},
      {"relative url", {.url = "/file.zip"}, "url must be an absolute URL"},
      {"tab inside", {.url = "https://a.example/x\ty"}, "url contains control characters"},
      {"C1 control", {.url = "https://a.example/x\xc2\x85y"}, "url contains control characters"},
      {"too long",
       {.url = "https://a.example/" + std::string(kMaxURLBytes, 'a')},
       "url is longer than 16384 bytes"},
      {"policy",
       {.url = "https://a.example/", .cookies_policy = "sometimes"},
       "cookiesPolicy must be fallback, always or never"},
      {"origin",
       {.url = "https://a.example/", .origin = "menu"},
       "origin must be videoButton or popup (absent for a captured download)"},
      {"referer",
       {.url = "https://a.example/", .referer = "nope"},
       "referer must be an absolute URL"},
      {"page", {.url = "https://a.example/", .page_url = "x y"}, "pageUrl must be an absolute URL"},
      {"media file names",
       {.url = "https://a.example/", .media = core::MediaOptions{.filename_template = "%(title)s"}},
       "media.filenameTemplate cannot be set from the browser"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ToAddRequest(c.payload);
    ASSERT_FALSE(r);
    WireError w = ToWire(r.error(), "add");
    EXPECT_EQ(w.code, "bad_request");
    EXPECT_EQ(w.message, c.message);
  }
  AddPayload headers{.url = "https://a.example/"};
  // X-0 to X-63 make exactly 64 headers, which is still accepted; X-64 is the 65th and is refused.
  for (int i = 0; i < 64; ++i) headers.headers["X-" + std::to_string(i)] = "v";
  EXPECT_TRUE(ToAddRequest(headers));
  headers.headers["X-64"] = "v";
  EXPECT_EQ(ToWire(ToAddRequest(headers).error(), "add").message, "at most 64 headers");
}

TEST(ToAddRequest, BuildsTheRequest) {
  AddPayload p{.url = " https://dl.Example.com:8443/a.iso ",
               .referer = "https://ref.example/",
               .filename = "../evil/na\x01me.iso",
               .cookies = " a=b ",
               .headers = {{"Accept", "*/*"}},
               .user_agent = " Agent/1 ",
               .size = 42,
               .browser = "Firefox",
               .origin = "popup"};
  auto r = ToAddRequest(p);
  ASSERT_TRUE(r) << r.error().Message();
  const core::AddRequest& req = r->request;
  // The URL is trimmed but keeps its capital letter and port, while url_host is the bare
  // lower-case host, ready for comparison.
  EXPECT_EQ(req.url, "https://dl.Example.com:8443/a.iso");
  EXPECT_EQ(r->url_host, "dl.example.com");
  // The payload has no page URL, so this host comes from the referer.
  EXPECT_EQ(r->page_host, "ref.example");
  EXPECT_EQ(req.source, "browser:firefox");
  EXPECT_EQ(req.cookies, "a=b");
  // The folders and the control character are gone from "../evil/na\x01me.iso".
  EXPECT_EQ(req.name, "name.iso");
  EXPECT_EQ(req.size, 42);
  // The trimmed agent must appear twice, as a header and in the options, and the Accept header
  // must survive beside it.
  EXPECT_EQ(req.headers.at("User-Agent"), "Agent/1");
  EXPECT_EQ(req.headers.at("Accept"), "*/*");
  EXPECT_EQ(req.options.user_agent, "Agent/1");
  EXPECT_EQ(r->origin, "popup");
  // The origin travels beside the request and must not leak into it.
  EXPECT_EQ(req.origin, "");
}

}  // namespace
}  // namespace dovrik::nativehost
