/*
 * Runs the torrent-file fetch against local HTTP servers and judges it by two things: the result
 * it returns and the requests the servers logged. The fixture wires an Env whose settings,
 * credential store and HTTP factory the tests can still alter, so one test can repeat a request
 * under a changed setting. Server logs are cumulative per path, so the position of an entry tells
 * which fetch sent it. The last test needs no server and checks the origin rule that decides what
 * a redirect may carry.
 */
#include "protocol/torrent/internal/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "netx/factory.h"
#include "netx/factory_testing.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/internal/metainfo.h"
#include "support/http_test_server.h"

namespace dovrik::torrent {
namespace {

using testsupport::HTTPTestServer;
using testsupport::RouteValue;
using K = core::ErrorKind;

// Credentials by id and by exact host, for the fetch's credential rules.
class MapCredentials final : public core::CredentialStore {
 public:
  void Add(core::Credential c) { creds_.push_back(std::move(c)); }
  // The first credential added that fits wins. An empty types list accepts any type, the host must
  // equal the pattern exactly and without its port, and a URL that does not parse matches nothing.
  // Finding nothing is a success with an empty optional, unlike Get, where an unknown id is an
  // error.
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view url,
      const std::vector<core::CredentialType>& types) override {
    auto u = core::ParseURL(url);
    for (const auto& c : creds_) {
      bool type_ok = types.empty() || std::find(types.begin(), types.end(), c.type) != types.end();
      if (u && type_ok && c.host_pattern == u->Hostname()) return std::optional(c);
    }
    return std::optional<core::Credential>();
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view id) override {
    for (const auto& c : creds_) {
      if (c.id == id) return c;
    }
    return core::Fail(core::Errorf("credential {}: not found", id));
  }

 private:
  std::vector<core::Credential> creds_;
};

// Counts what passes, and the largest single wait.
class CountingLimiter final : public core::Limiter {
 public:
  // Grants every request at once, so a test measures how the body is split without being slowed
  // down. The tests read total and largest without the lock, so only after the fetch has returned.
  core::Result<void> WaitN(const core::Context&, int64_t count) override {
    std::lock_guard lock(mu_);
    total += count;
    largest = std::max(largest, count);
    return {};
  }
  std::mutex mu_;
  int64_t total = 0;
  int64_t largest = 0;
};

// Returns null after a failed start, because a fatal ASSERT cannot be used in a function that
// returns a value; callers must assert the pointer themselves.
std::unique_ptr<HTTPTestServer> MustStart(testsupport::HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

class FetchTest : public netx::testing::FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    // Each call copies the settings of that moment under the lock, so a change made between two
    // fetches reaches the second, while a snapshot already handed out stays as it was.
    env_.settings = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    env_.http = factory_;
    env_.credentials = creds_;
    env_.version = "1.2.3";
    server_ = MustStart();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without a check.
    ASSERT_TRUE(server_);
  }
  core::Result<std::string> Fetch(FetchParams p) {
    return FetchTorrentURL(core::Context::Background(), env_, p);
  }

  // The same store that env_.credentials points to: a credential added in the middle of a test is
  // there for the next fetch.
  std::shared_ptr<MapCredentials> creds_ = std::make_shared<MapCredentials>();
  core::Env env_;
  std::unique_ptr<HTTPTestServer> server_;
};

TEST_F(FetchTest, SendsTheTasksHeadersAndReadsThroughTheLimiter) {
  std::string body(100'000, 'b');
  ASSERT_TRUE(server_->SetRoute({{"path", "/a.torrent"}, {"body", body}}));
  auto limiter = std::make_shared<CountingLimiter>();
  auto got = Fetch({.url = server_->Url("/a.torrent"),
                    .headers = {{"x-task-token", "t0k3n"}},
                    .cookie = "sid=42",
                    .referer = "https://page.example/",
                    .limiter = limiter});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, body);
  // Each body byte is charged exactly once. With at most 32768 bytes per wait, 100,000 bytes take
  // at least four waits, so a fetch that charges the whole body in one go fails the second check.
  EXPECT_EQ(limiter->total, 100'000);
  EXPECT_LE(limiter->largest, 32 * 1024);

  auto log = server_->Log("/a.torrent");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("X-Task-Token"), "t0k3n");
  EXPECT_EQ(log[0].Header("Cookie"), "sid=42");
  EXPECT_EQ(log[0].Header("Referer"), "https://page.example/");
  EXPECT_EQ(log[0].Header("User-Agent"), "Dovrik/1.2.3");
  EXPECT_EQ(log[0].Header("Accept"), "application/x-bittorrent, */*;q=0.5");

  // The setting's user agent, unless the task names its own.
  Change([](core::Settings& s) { s.downloads.user_agent = "Setting/1"; });
  ASSERT_TRUE(Fetch({.url = server_->Url("/a.torrent")}));
  ASSERT_TRUE(Fetch({.url = server_->Url("/a.torrent"), .user_agent = "Task/2"}));
  log = server_->Log("/a.torrent");
  // The log still holds the first fetch, so the two new ones are entries 1 and 2.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].Header("User-Agent"), "Setting/1");
  EXPECT_EQ(log[2].Header("User-Agent"), "Task/2");
}

TEST_F(FetchTest, RedirectsKeepSecretsOnlyWithinTheOrigin) {
  // Another loopback address gives another host and thus another origin. Both servers offer the
  // same path with different bodies, so the body shows which one answered.
  auto other = MustStart({.host = "127.0.0.2"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SetRoute({{"path", "/b.torrent"}, {"body", "far"}}));
  ASSERT_TRUE(server_->SetRoute({{"path", "/b.torrent"}, {"body", "near"}}));
  ASSERT_TRUE(server_->SetRoute({{"path", "/same"}, {"redirect", server_->Url("/b.torrent")}}));
  ASSERT_TRUE(server_->SetRoute({{"path", "/cross"}, {"redirect", other->Url("/b.torrent")}}));
  creds_->Add({.id = "c1", .type = core::CredentialType::kBearer, .secret = "s3cret"});
  // The servers speak plain HTTP. With the setting on, no Authorization would be sent at all, and
  // its absence at the far server would prove nothing about the redirect.
  Change([](core::Settings& s) { s.security.require_https_for_credentials = false; });
  FetchParams p{
      .headers = {{"X-Api-Key", "k"}, {"x-plain", "p"}}, .cookie = "sid=1", .credential_id = "c1"};

  p.url = server_->Url("/same");
  EXPECT_EQ(Fetch(p).value_or("error"), "near");
  p.url = server_->Url("/cross");
  EXPECT_EQ(Fetch(p).value_or("error"), "far");

  auto near = server_->Log("/b.torrent");
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].Header("Cookie"), "sid=1");
  EXPECT_EQ(near[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(near[0].Header("X-Plain"), "p");
  EXPECT_EQ(near[0].Header("X-Api-Key"), "k");

  auto far = other->Log("/b.torrent");
  ASSERT_EQ(far.size(), 1u);
  // The harmless X-Plain must be dropped as well: the rule covers all the task's own headers, not
  // just names known to hold secrets.
  for (const char* name : {"Cookie", "Authorization", "X-Plain", "X-Api-Key"}) {
    EXPECT_FALSE(far[0].HasHeader(name)) << name;
  }
  // The agent still arrives, so the redirected request was stripped selectively.
  EXPECT_TRUE(far[0].HasHeader("User-Agent"));
}

TEST_F(FetchTest, StoredCredentialsNeedHTTPSWhenTheSettingSaysSo) {
  ASSERT_TRUE(server_->SetRoute({{"path", "/c.torrent"}, {"body", "c"}}));
  creds_->Add({.id = "b1",
               .type = core::CredentialType::kBasic,
               .host_pattern = "127.0.0.1",
               .username = "ann",
               .secret = "pw"});
  // With the setting untouched, the stored credential is left out and the fetch still succeeds;
  // the same request after the change carries it.
  ASSERT_TRUE(Fetch({.url = server_->Url("/c.torrent")}));
  Change([](core::Settings& s) { s.security.require_https_for_credentials = false; });
  ASSERT_TRUE(Fetch({.url = server_->Url("/c.torrent")}));
  auto log = server_->Log("/c.torrent");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_EQ(log[1].Header("Authorization"), "Basic " + core::Base64Encode("ann:pw"));

  // A credential asked for by id must exist. Only the lookup by host may come back empty and let
  // the fetch go on.
  auto missing = Fetch({.url = server_->Url("/c.torrent"), .credential_id = "nope"});
  ASSERT_FALSE(missing);
  auto te = core::AsTaskError(missing.error());
  EXPECT_EQ(te->kind, K::kAuthRequired);
  EXPECT_EQ(te->message, "credential not found");
}

TEST_F(FetchTest, SixteenMebibytesDeclaredOrNot) {
  platform::ScopedTempDir dir("dovrik-fetch");
  for (int64_t size : {kMaxTorrentFileSize, kMaxTorrentFileSize + 1}) {
    const std::string file = dir.Path(std::to_string(size));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server reads it.
    std::ofstream(file, std::ios::binary) << std::string(size, 't');
    struct Row {
      const char* name;
      RouteValue extra;
    };
    // Only the first row tells the size in advance. The other two force the limit to be applied
    // while the body is read, and one byte over must give the same error in all three.
    for (const Row& row : std::vector<Row>{{"declared", RouteValue::Object()},
                                           {"until close", {{"no_length", true}}},
                                           {"chunked", {{"chunked", true}}}}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(size));
      RouteValue route = {{"path", "/big.torrent"}, {"file", file}};
      route.update(row.extra);
      ASSERT_TRUE(server_->SetRoute(route));
      auto got = Fetch({.url = server_->Url("/big.torrent"), .op = "connect"});
      if (size == kMaxTorrentFileSize) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(static_cast<int64_t>(got->size()), size);
      } else {
        ASSERT_FALSE(got);
        auto te = core::AsTaskError(got.error());
        EXPECT_EQ(te->kind, K::kInvalidInput);
        EXPECT_EQ(te->op, "connect");
        EXPECT_EQ(te->message, "torrent file larger than 16777216 bytes");
      }
    }
  }
}

TEST_F(FetchTest, Failures) {
  ASSERT_TRUE(
      server_->SetRoute({{"path", "/busy.torrent"}, {"status", 503}, {"retry_after", "7"}}));
  auto busy = Fetch({.url = server_->Url("/busy.torrent")});
  ASSERT_FALSE(busy);
  auto te = core::AsTaskError(busy.error());
  EXPECT_EQ(te->code, 503);
  // Retry-After is in seconds, the error field in milliseconds: "7" becomes 7000.
  EXPECT_EQ(te->retry_after_ms, 7000);
  EXPECT_EQ(te->op, "probe");
  EXPECT_EQ(te->host, "127.0.0.1");

  // A scheme other than HTTP or HTTPS, an empty host, and text without a scheme all end in the
  // same message.
  for (const char* url : {"ftp://h/a.torrent", "http:///a.torrent", "::"}) {
    SCOPED_TRACE(url);
    auto bad = Fetch({.url = url});
    ASSERT_FALSE(bad);
    EXPECT_EQ(core::AsTaskError(bad.error())->kind, K::kInvalidInput);
    EXPECT_EQ(core::AsTaskError(bad.error())->message, "invalid torrent URL");
  }
  core::Env bare;
  // The URL is a valid one, so the failure can only come from the missing HTTP factory.
  auto no_factory =
      FetchTorrentURL(core::Context::Background(), bare, {.url = server_->Url("/x.torrent")});
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(core::AsTaskError(no_factory.error())->kind, K::kInternal);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the fetch starts; the delayed answer cannot win, and the error must be
  // reported as a cancellation, not as a network failure.
  cancel();
  ASSERT_TRUE(server_->SetRoute({{"path", "/slow.torrent"}, {"body", "x"}, {"delay", 30}}));
  auto stopped = FetchTorrentURL(ctx, env_, {.url = server_->Url("/slow.torrent")});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(core::AsTaskError(stopped.error())->kind, K::kCanceled);
}

TEST(SameOrigin, DefaultPortsAndCase) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  // A missing port equals the scheme's default, so the first row compares host.example:80 with
  // itself. A differing scheme, port or host is enough to make two origins.
  for (const Row& row : std::vector<Row>{
           {"http://Host.example/a", "HTTP://host.example:80/b", true},
           {"https://h.example/a", "https://h.example:443/b", true},
           {"https://h.example/a", "http://h.example/b", false},
           {"http://h.example/a", "http://h.example:8080/b", false},
           {"http://h.example/a", "http://other.example/a", false},
           {"http://[::1]/a", "http://[::1]:80/b", true},
       }) {
    SCOPED_TRACE(std::string(row.a) + " " + row.b);
    EXPECT_EQ(SameOrigin(core::ParseURL(row.a).value(), core::ParseURL(row.b).value()), row.same);
  }
  // An IPv6 host keeps its brackets, which separate the address from the port added after it.
  EXPECT_EQ(HostPort(core::ParseURL("https://[::1]/x").value()), "[::1]:443");
}

}  // namespace
}  // namespace dovrik::torrent
