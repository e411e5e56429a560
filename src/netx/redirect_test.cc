/*
 * Calls the policy from MakeRedirectPolicy directly on hand-built requests, so nothing goes over a
 * network. The policy edits next in place, and the tests read the surviving header names off it.
 * One test varies the pair of URLs, one the header names, and one the length of via against the
 * limit. An allowed hop needs at least one request in via, since the policy takes via.front() as
 * the original.
 */
#include <gtest/gtest.h>

#include "netx/factory.h"
#include "netx/factory_testing.h"
#include "security/redact.h"

namespace dovrik::netx {
namespace {

using testing::ErrText;

// A new port or a step up to https keeps the headers. Another host, a parent or subdomain
// included, strips them, and so does a step down from https to http. The mixed-case rows and the
// one with a trailing dot show that spelling alone does not count as a change.
TEST(FactoryRedirectPolicy, WhichHopsLoseTheirSecrets) {
  struct Row {
    const char* from;
    const char* to;
    bool strips;
  } rows[] = {
      {"https://a.example/x", "https://a.example/y", false},
      {"https://a.example/x", "https://A.Example./y", false},
      {"http://a.example:8080/x", "http://a.example:9090/y", false},
      {"http://a.example/x", "https://a.example/y", false},
      {"HTTPS://a.example/x", "Http://a.example/y", true},
      {"https://a.example/x", "https://cdn.a.example/y", true},
      {"https://cdn.a.example/x", "https://a.example/y", true},
      {"https://a.example/x", "https://b.example/y", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
    core::HTTPRequest first, next;
    first.url = core::ParseURL(row.from).value();
    next.url = core::ParseURL(row.to).value();
    for (auto* h : {&first.header, &next.header}) {
      for (const char* n :
           {"Authorization", "Cookie", "Cookie2", "Www-Authenticate", "Proxy-Authorization",
            "X-Upload-Token", "X-Apikey", "X-Client-Key", "X-Plain"}) {
        h->Set(n, "v");
      }
    }
    // The two referrers differ so that the checks below can tell the caller's value from the
    // previous hop's.
    first.header.Set("Referer", "https://caller.example/");
    next.header.Set("Referer", row.from);
    std::vector<core::HTTPRequest> via{first};
    auto policy = MakeRedirectPolicy(false, 0);
    EXPECT_TRUE(policy(next, via).has_value());
    std::vector<std::string> names;
    for (const auto& [name, values] : next.header) names.push_back(name);
    if (row.strips) {
      EXPECT_EQ(names, (std::vector<std::string>{"Referer", "X-Plain"}));
      EXPECT_EQ(next.header.Get("Referer"), "https://caller.example/");
    } else {
      // The nine names of the loop plus Referer.
      EXPECT_EQ(names.size(), 10u);
      EXPECT_EQ(next.header.Get("Referer"), row.from);
    }
  }
}

TEST(FactoryRedirectPolicy, EverySecretHeaderNameIsStrippedOnAnotherHost) {
  core::HTTPRequest first, next;
  first.url = core::ParseURL("https://a.example/x").value();
  next.url = core::ParseURL("https://b.example/y").value();
  for (std::string_view name : security::SecretHeaderNames()) {
    next.header.Set(core::CanonicalHeaderKey(name), "v");
  }
  next.header.Set("X-Plain", "v");
  std::vector<core::HTTPRequest> via{first};
  EXPECT_TRUE(MakeRedirectPolicy(false, 0)(next, via).has_value());
  std::vector<std::string> names;
  for (const auto& [name, values] : next.header) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Plain"}));
}

TEST(FactoryRedirectPolicy, LimitsAndNoRedirect) {
  core::HTTPRequest next;
  next.url = core::ParseURL("http://next.example/").value();
  // Ten entries pass the default limit because 10 > 10 is false. The one added below makes 11 > 10
  // and stops the hop, while a limit of 11 lets the same list through.
  std::vector<core::HTTPRequest> via(10);
  for (auto& r : via) r.url = next.url;
  EXPECT_TRUE(MakeRedirectPolicy(false, 0)(next, via).has_value());
  auto kept = MakeRedirectPolicy(true, 0)(next, via);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(core::Is(kept.error(), core::ErrUseLastResponse));
  via.emplace_back(via.back());
  auto stopped = MakeRedirectPolicy(false, 0)(next, via);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(ErrText(stopped.error()), "http: stopped after 10 redirects");
  EXPECT_EQ(core::As<core::TaskError>(stopped.error())->host, "next.example");
  EXPECT_TRUE(MakeRedirectPolicy(false, 11)(next, via).has_value());
}

}  // namespace
}  // namespace dovrik::netx
