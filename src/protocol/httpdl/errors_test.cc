#include <gtest/gtest.h>

#include <cerrno>

#include "core/classify.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {
namespace {

TEST(RedactURL, Cases) {
  struct Row {
    std::string name, in, want;
  } rows[] = {
      {"empty", "", ""},
      {"not a URL", "http://[::1", "<invalid url>"},
      {"bad escape", "http://h/%zz", "<invalid url>"},
      {"query values and fragment go", "https://h.example/dir/f.iso?sig=abc&a=1#top",
       "https://h.example/dir/f.iso?a=REDACTED&sig=REDACTED"},
      {"user information goes", "https://user:pw@h.example:8443/f", "https://h.example:8443/f"},
      {"repeated names once", "http://h/p?b=1&a=2&b=3", "http://h/p?a=REDACTED&b=REDACTED"},
      {"names are escaped", "http://h/p?a%20b=1", "http://h/p?a+b=REDACTED"},
      {"a query that does not parse", "http://h/p?a=1;b=2", "http://h/p?REDACTED"},
      {"no query", "http://h/p", "http://h/p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactURL(row.in), row.want);
  }
}

TEST(RedactURLsIn, KeepsTextAndQuotes) {
  EXPECT_EQ(RedactURLsIn("Get \"https://u:p@h/x?token=s\": EOF"),
            "Get \"https://h/x?token=REDACTED\": EOF");
  EXPECT_EQ(RedactURLsIn("dial http://h/a?k=v and https://g/b#f done"),
            "dial http://h/a?k=REDACTED and https://g/b done");
  EXPECT_EQ(RedactURLsIn("no url here"), "no url here");
}

TEST(IsResetOrRefused, FindsTheSystemErrorAnywhereInTheChain) {
  auto net = std::make_shared<core::NetError>();
  net->op = "read";
  net->err = core::SysErr("read", ECONNRESET);
  struct Row {
    std::string name;
    core::Error err;
    bool want;
  } rows[] = {
      {"reset", core::SysErr("read", ECONNRESET), true},
      {"refused, wrapped", core::Wrap(core::SysErr("connect", ECONNREFUSED), "dial"), true},
      {"inside a network error", core::Error(net), true},
      {"inside a task error",
       core::NewError(core::ErrorKind::kNetwork, "read", "x", core::SysErr("", ECONNRESET)), true},
      {"aborted is not reported on POSIX", core::SysErr("read", ECONNABORTED), false},
      {"other errno", core::SysErr("read", ETIMEDOUT), false},
      {"no error", core::Error(), false},
      {"text only", core::Error::New("connection reset by peer"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsResetOrRefused(row.err), row.want);
  }
}

TEST(SameHost, IgnoresCaseAndOneTrailingDot) {
  EXPECT_TRUE(SameHost("Example.COM.", "example.com"));
  EXPECT_TRUE(SameHost("example.com", "example.com."));
  EXPECT_FALSE(SameHost("cdn.example.com", "example.com"));
  EXPECT_FALSE(SameHost("example.com..", "example.com"));
  EXPECT_FALSE(SameHost("", "example.com"));
}

TEST(IsSensitiveHeader, TheNineNamesInAnyCase) {
  for (std::string_view name :
       {"authorization", "COOKIE", "Proxy-Authorization", "x-api-key", "X-AUTH-TOKEN",
        "x-amz-security-token", "x-goog-api-key", "private-token", "x-access-token"}) {
    EXPECT_TRUE(IsSensitiveHeader(name)) << name;
  }
  for (std::string_view name : {"User-Agent", "X-Token", "Cookie2", "Referer"}) {
    EXPECT_FALSE(IsSensitiveHeader(name)) << name;
  }
}

}  // namespace
}  // namespace dovrik::httpdl
