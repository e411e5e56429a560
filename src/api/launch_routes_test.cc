// Launch codes over the real loopback listener, with the real owner check of the connection.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"
#include "platform/peer_owner.h"

namespace dovrik::api {
namespace {

class LaunchRoutes : public ::testing::Test {
 protected:
  // Checks with EXPECT, since gtest's ASSERT macros need a function that returns void; a refused
  // request therefore still runs on into the parse below.
  std::string Issue() {
    FetchResult issued = h.Call("POST", "/api/v1/auth/launch-code");
    EXPECT_EQ(issued.status, 200) << issued.body;
    core::Json body = core::Json::parse(issued.body);
    // The exact comparison holds because the expiry is counted from the test's own clock, which
    // CodesExpireAndOnlySixteenAreKept moves by hand.
    EXPECT_EQ(body["expiresAt"],
              core::FormatRFC3339(h.home.clock.Now() + std::chrono::minutes(2)));
    EXPECT_EQ(body["origin"], h.server->BrowserOrigin());
    return body["code"];
  }
  // Sends the code with no Authorization header, as a browser without a session would, and returns
  // the whole answer because the tests expect 200, 401 and 403 from it.
  FetchResult Redeem(const std::string& code) {
    return Fetch({.method = "POST",
                  .url = h.URL("/api/v1/auth/launch"),
                  .body = core::DumpJson(core::Json{{"code", code}})});
  }

  ServerHome h;
};

TEST_F(LaunchRoutes, ACodeGivesABrowserSessionOfThisRunOnce) {
  std::string code = Issue();
  EXPECT_EQ(code.size(), 64u);
  FetchResult first = Redeem(code);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string session = core::Json::parse(first.body)["token"];
  // Never the local token, which outlives the run and would be sent on to whoever answers at the
  // address once the daemon is gone.
  EXPECT_EQ(session.size(), 64u);
  EXPECT_NE(session, kTestToken);
  FetchResult second = Redeem(code);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(core::Json::parse(second.body)["message"],
            "unauthorized: invalid, used or expired launch code");

  // The session passes at the browser's origin only, also after the local token was replaced;
  // it issues no launch code and is no token of the remote listener.
  auto stats = [&](std::vector<std::string> headers) {
    // headers is taken by value, so each call adds the session to its own copy and the cases below
    // differ only in Host and Origin.
    headers.push_back("Authorization: Bearer " + session);
    return Fetch({.url = h.URL("/api/v1/stats"), .headers = headers}).status;
  };
  EXPECT_EQ(stats({h.BrowserHost()}), 200);
  EXPECT_EQ(stats({h.BrowserHost(), "Origin: " + h.server->BrowserOrigin()}), 200);
  // The same session fails once the browser's host header is left out, and also under the name
  // localhost with the right port.
  EXPECT_EQ(stats({}), 401);
  EXPECT_EQ(stats({"Host: localhost:" + std::to_string(h.server->Port())}), 401);
  FetchResult rotated = h.Call("POST", "/api/v1/token/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  // The h.Call near the end must fail because of the page's rotation alone, so h.token has to
  // follow this first rotation.
  h.token = core::Json::parse(rotated.body)["token"];
  EXPECT_EQ(stats({h.BrowserHost()}), 200);
  // Asked by the page, a rotation does not hand it the new token.
  FetchResult by_page = Fetch({.method = "POST",
                               .url = h.URL("/api/v1/token/rotate"),
                               .headers = {h.BrowserHost(), "Authorization: Bearer " + session}});
  ASSERT_EQ(by_page.status, 200) << by_page.body;
  EXPECT_EQ(by_page.body, "{\"token\":\"\"}\n");
  EXPECT_EQ(stats({h.BrowserHost()}), 200);
  EXPECT_EQ(h.Call("GET", "/api/v1/stats").status, 401) << "the page's rotation replaced it";
  EXPECT_EQ(Fetch({.method = "POST",
                   .url = h.URL("/api/v1/auth/launch-code"),
                   .headers = {h.BrowserHost(), "Authorization: Bearer " + session}})
                .status,
            401);
  // Shutting down ends it with everything else of the run.
  ASSERT_TRUE(h.server->Close());
  // Asked of the server object, since a closed server answers no request that could show it.
  EXPECT_FALSE(RemoteTesting::BrowserSessionLive(*h.server, session));
}

TEST_F(LaunchRoutes, CodesExpireAndOnlySixteenAreKept) {
  std::string late = Issue();
  // Advances by exactly the lifetime, so now equals expires: this pins the boundary at which Take
  // already refuses.
  h.home.clock.Advance(std::chrono::minutes(2));
  EXPECT_EQ(Redeem(late).status, 401);
  std::vector<std::string> codes;
  // The clock stands still over all 17, so they share one expiry and only the order of issue tells
  // the oldest. The late code no longer counts, as its redemption removed it; the 17th Add finds
  // 16 entries and drops codes[0].
  for (int i = 0; i < 17; ++i) codes.push_back(Issue());
  EXPECT_EQ(Redeem(codes[0]).status, 401);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(Redeem(codes[i]).status, 200) << i;
}

TEST_F(LaunchRoutes, RefusalsOfTheRoutes) {
  FetchResult wrong_token = Fetch({.method = "POST",
                                   .url = h.URL("/api/v1/auth/launch-code"),
                                   .headers = {"Authorization: Bearer " + std::string(64, 'b')}});
  EXPECT_EQ(wrong_token.status, 401);
  EXPECT_EQ(Fetch({.method = "POST", .url = h.URL("/api/v1/auth/launch"), .body = "{}"}).status,
            400);
  // A member the route does not know is refused with 400 even though code is present.
  FetchResult extra = Fetch({.method = "POST",
                             .url = h.URL("/api/v1/auth/launch"),
                             .body = R"({"code":"ab","view":"x"})"});
  EXPECT_EQ(extra.status, 400);
  // 513 bytes is one more than kMaxPresentedCodeBytes; the answer is the 401 of an unknown code,
  // not the 400 of a malformed body.
  EXPECT_EQ(Redeem(std::string(513, 'a')).status, 401);
  const Route* route = ServerTesting::FindRoute(*h.server, "POST", "/api/v1/auth/launch");
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(route->local && route->is_public);
}

// One code goes through three outcomes of the owner lookup: another uid, a failed lookup, and a
// platform without one. Since Take removes whatever it finds, the 200 at the end shows that
// neither refusal before it had taken the code.
TEST_F(LaunchRoutes, AnotherAccountIsRefusedAndTheCodeStays) {
  int64_t own = RemoteTesting::DaemonUID(*h.server);
  RemoteTesting::SetPeerUser(*h.server, [own](const apiutil::Access&) -> core::Result<int64_t> {
    return own + 1;
  });
  std::string code = Issue();
  FetchResult other = Redeem(code);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(core::Json::parse(other.body)["message"],
            "forbidden: this launch code belongs to another user account");
  // An ordinary lookup error refuses the code; of the two errors tried here, only ErrNoPeerOwner
  // lets the redemption go on unchecked.
  RemoteTesting::SetPeerUser(*h.server, [](const apiutil::Access&) -> core::Result<int64_t> {
    return core::Fail(core::Error::New("no socket"));
  });
  EXPECT_EQ(Redeem(code).status, 403);
  EXPECT_EQ(h.home.LogCount("api: launch code refused: the owner of the connection is unknown"),
            1u);
  RemoteTesting::SetPeerUser(*h.server, [](const apiutil::Access&) -> core::Result<int64_t> {
    return core::Fail(platform::ErrNoPeerOwner);
  });
  EXPECT_EQ(Redeem(code).status, 200) << "no lookup: no check, and the code was kept";
}

// The account a second local user runs as, made for the test; nullopt when that is not possible.
std::optional<std::pair<uid_t, gid_t>> SecondUser(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to add a second local user";
    return std::nullopt;
  }
  const char* name = "dovrik-launch-test";
  // The account is not removed after the test, so a later run finds it here and skips useradd.
  if (::getpwnam(name) == nullptr) {
    std::string command = fmt::format("useradd --system --no-create-home {} 2>&1", name);
    if (std::system(command.c_str()) != 0) {
      *why = "useradd failed";
      return std::nullopt;
    }
  }
  // Looked up again because the first call may have returned null before useradd made the account.
  passwd* user = ::getpwnam(name);
  if (user == nullptr) {
    *why = "the second user cannot be found";
    return std::nullopt;
  }
  // The two ids are copied out, since getpwnam's result lies in storage that a later call may
  // overwrite.
  return std::make_pair(user->pw_uid, user->pw_gid);
}

// Runs command through the shell under the given ids, without supplementary groups, and returns
// its output and error text together. The exit status is not reported: a setpriv that fails leaves
// its message in the result, and a failed popen gives an empty string, so neither can equal an
// expected status such as 403.
std::string RunAs(uid_t uid, gid_t gid, const std::string& command) {
  std::string full =
      fmt::format("setpriv --reuid={} --regid={} --clear-groups {} 2>&1", uid, gid, command);
  std::string out;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST_F(LaunchRoutes, ASecondLocalUserCannotRedeemACode) {
  std::string why;
  auto user = SecondUser(&why);
  // Without root or useradd the test is skipped with the reason, not failed.
  if (!user) GTEST_SKIP() << why;
  std::string code = Issue();
  // The doubled braces are fmt's escapes: the shell sees %{http_code} and {"code":"..."}. With the
  // body sent to /dev/null, the status is all that curl prints.
  std::string answer =
      RunAs(user->first, user->second,
            fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X POST --data '{{\"code\":\"{}\"}}' "
                        "{}",
                        code, h.URL("/api/v1/auth/launch")));
  EXPECT_EQ(answer, "403");
  EXPECT_EQ(h.home.LogCount("the connection belongs to another user account"), 1u);
  // Redeemed last, so that a 200 also proves the other account's attempt left the code in place.
  EXPECT_EQ(Redeem(code).status, 200) << "the daemon's own account still can";
}

}  // namespace
}  // namespace dovrik::api
