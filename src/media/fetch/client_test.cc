#include "media/fetch/client.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/fetch/fetch_testing.h"
#include "netx/peers_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"

namespace dovrik::media::fetch {
namespace {

using testing::LoopbackFetch;
using testing::TaskErrOf;
using testsupport::GeneratedBytes;
using testsupport::HTTPTestServer;

std::unique_ptr<HTTPTestServer> StartServer(testsupport::HTTPTestServerOptions o = {}) {
  auto s = HTTPTestServer::Start(std::move(o));
  EXPECT_TRUE(s) << core::ErrorText(s);
  return s ? std::move(*s) : nullptr;
}

TEST(FetchPure, RangeAndContentRange) {
  EXPECT_EQ((Range{0, 1}).Header(), "bytes=0-0");
  EXPECT_EQ((Range{100, 50}).Header(), "bytes=100-149");
  EXPECT_EQ((Range{7, -1}).Header(), "bytes=7-");

  struct Row {
    std::string value;
    bool ok;
    int64_t first, total;
  };
  const Row rows[] = {
      {"bytes 0-0/12345", true, 0, 12345},
      {"  bytes 10-19/*  ", true, 10, -1},
      {"bytes 5-9/x", false, 0, 0},
      {"bytes 5/9-10", false, 0, 0},
      {"bytes ", false, 0, 0},
      {"items 0-1/2", false, 0, 0},
      {"bytes -1-2/3", false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto cr = ParseContentRange(row.value);
    ASSERT_EQ(cr.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(cr->first, row.first);
      EXPECT_EQ(cr->total, row.total);
    }
  }
}

TEST(FetchPure, BackoffGrowsJittersAndSaturates) {
  using std::chrono::seconds;
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto nominal =
        std::min<core::Duration>(seconds(1) * (int64_t{1} << attempt), seconds(30));
    for (int i = 0; i < 50; ++i) {
      auto d = Backoff(seconds(1), seconds(30), attempt);
      EXPECT_GE(d, nominal * 8 / 10);
      EXPECT_LE(d, std::min<core::Duration>(nominal * 12 / 10, seconds(30)));
    }
  }
  // A base so large that shifting it would overflow: the cap, never a negative or tiny delay.
  const core::Duration huge(int64_t{1} << 40);
  for (int attempt : {0, 29, 30, 31, 1000, -5}) {
    SCOPED_TRACE(attempt);
    auto d = Backoff(huge, std::chrono::hours(1000), attempt);
    EXPECT_GT(d, core::Duration::zero());
    EXPECT_LE(d, std::chrono::hours(1000));
  }
  EXPECT_EQ(Backoff(huge * 1000, seconds(30), 30) <= seconds(30), true);
  EXPECT_GE(Backoff(huge * 1000, seconds(30), 30), seconds(24));
}

TEST(FetchPure, ParseAndSameSite) {
  for (const char* bad : {"ftp://h/x", "http:///x", "not a url", "", "file:///etc/passwd"}) {
    SCOPED_TRACE(bad);
    auto r = Parse(bad);
    auto te = TaskErrOf(r);
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message, "invalid or unsupported media URL");
  }
  EXPECT_TRUE(Parse("  https://example.com/a  "));

  struct Row {
    std::string a, b;
    bool same;
  };
  const Row rows[] = {
      {"https://Media.Example.com:8443/a", "http://media.example.com/b", true},
      {"https://a.example.com/", "https://b.example.com/", true},
      {"https://a.example.co.uk/", "https://b.example.co.uk/", true},
      {"https://example.co.uk/", "https://other.co.uk/", false},
      {"https://a.github.io/", "https://b.github.io/", false},  // a public suffix of its own
      {"http://127.0.0.1:1/", "http://127.0.0.1:2/", true},
      {"http://127.0.0.1/", "http://127.0.0.2/", false},
      {"http://[::1]:80/", "http://[::1]:81/", true},
      {"http://example.com/", "http://example.org/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + " " + row.b);
    EXPECT_EQ(SameSite(*core::ParseURL(row.a), *core::ParseURL(row.b)), row.same);
  }
}

// Secrets go to the origin's host only, cookies to its site, neither after a downgrade, judged by
// the headers the servers received.
TEST(FetchScope, SecretsAndCookiesByWhatServersSaw) {
  auto a = StartServer();
  auto b = StartServer({.host = "127.0.0.2"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetRoute({{"path", "/x"}, {"body", "ok"}}));
  ASSERT_TRUE(b->SetRoute({{"path", "/x"}, {"body", "ok"}}));
  ASSERT_TRUE(a->SetRoute({{"path", "/hop"}, {"redirect", b->Url("/x")}}));
  LoopbackFetch lb;

  auto make = [&](std::string origin, bool require_https = false) {
    Config cfg = lb.Base();
    cfg.origin = std::move(origin);
    cfg.user_agent = "Dovrik/test";
    cfg.referer = "https://page.example/";
    cfg.headers = {{"X-Plain", "p"}, {"User-Agent", "overridden"}};
    cfg.secret = {{"X-Token", "tok"}, {"Authorization", "Bearer sec"}};
    cfg.cookies = "sid=1";
    cfg.require_https = require_https;
    return lb.Make(std::move(cfg));
  };
  struct Row {
    std::string name, origin, url;
    bool require_https;
    HTTPTestServer* server;
    bool secrets, cookies;
  };
  const std::string a_host = "127.0.0.1:" + std::to_string(a->Port());
  const Row rows[] = {
      {"same host", a->Origin(), a->Url("/x"), false, a.get(), true, true},
      {"case and port ignored", "http://LOCALHOST:1/page",
       "http://localhost:" + std::to_string(a->Port()) + "/x", false, a.get(), true, true},
      {"other IP literal", a->Origin(), b->Url("/x"), false, b.get(), false, false},
      {"https origin, http request", "https://" + a_host + "/", a->Url("/x"), false, a.get(), false,
       false},
      {"no origin", "", a->Url("/x"), false, a.get(), false, false},
      {"unparsable origin", "http://bad host/", a->Url("/x"), false, a.get(), false, false},
      {"redirect to another host", a->Origin(), a->Url("/hop"), false, b.get(), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(a->ClearLog());
    ASSERT_TRUE(b->ClearLog());
    auto c = make(row.origin, row.require_https);
    ASSERT_TRUE(c);
    auto r = c->Fetch(core::Context::Background(), row.url, std::nullopt, 1024);
    ASSERT_TRUE(r) << core::ErrorText(r);
    EXPECT_EQ(r->body, "ok");
    auto log = row.server->Log("/x");
    ASSERT_EQ(log.size(), 1u);
    const auto& seen = log[0];
    EXPECT_EQ(seen.Header("X-Plain").value_or(""), "p");
    EXPECT_EQ(seen.Header("User-Agent").value_or(""), "Dovrik/test");
    EXPECT_EQ(seen.Header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(seen.HasHeader("X-Token"), row.secrets);
    EXPECT_EQ(seen.HasHeader("Authorization"), row.secrets);
    EXPECT_EQ(seen.HasHeader("Cookie"), row.cookies);
  }

  // RequireHTTPS: no Authorization and no user information over plain HTTP, even to the origin.
  ASSERT_TRUE(a->ClearLog());
  auto strict = make(a->Origin(), true);
  std::string with_user = "http://user:pw@" + a_host + "/x";
  ASSERT_TRUE(strict->Fetch(core::Context::Background(), with_user, std::nullopt, 1024));
  auto log = a->Log("/x");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_TRUE(log[0].HasHeader("X-Token"));
  EXPECT_TRUE(log[0].HasHeader("Cookie"));
}

// Two registrable sites resolved to loopback by a dnsmasq of the test through the factory's custom
// DNS: a sibling host of the origin's site gets the cookies only, another site nothing.
TEST(FetchScope, RegistrableSitesThroughCustomDNS) {
  const int dns_port = netx::testing::FreePort();
  netx::testing::Process dnsmasq({"dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                  "--address=/one.test/127.0.0.1", "--address=/two.test/127.0.0.1",
                                  "--port=" + std::to_string(dns_port),
                                  "--listen-address=127.0.0.1", "--bind-interfaces",
                                  "--keep-in-foreground", "--pid-file="});
  if (!dnsmasq.Started() || !dnsmasq.WaitTCP(dns_port)) GTEST_SKIP() << "dnsmasq did not start";
  auto s = StartServer();
  ASSERT_TRUE(s);
  const std::string port = std::to_string(s->Port());
  ASSERT_TRUE(s->SetRoute({{"path", "/x"}, {"body", "ok"}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/hop"}, {"redirect", "http://cdn.two.test:" + port + "/x"}}));
  LoopbackFetch lb;
  lb.Change([&](core::Settings& st) {
    st.network.dns = {.mode = "custom", .servers = {"127.0.0.1:" + std::to_string(dns_port)}};
  });
  Config cfg = lb.Base();
  cfg.origin = "http://media.one.test:" + port + "/watch";
  cfg.secret = {{"X-Token", "tok"}};
  cfg.cookies = "sid=1";
  auto c = lb.Make(cfg);
  struct Row {
    std::string url;
    bool secrets, cookies;
  };
  const Row rows[] = {
      {"http://media.one.test:" + port + "/x", true, true},
      {"http://cdn.one.test:" + port + "/x", false, true},
      {"http://cdn.two.test:" + port + "/x", false, false},
      {"http://media.one.test:" + port + "/hop", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    ASSERT_TRUE(s->ClearLog());
    auto r = c->Fetch(core::Context::Background(), row.url, std::nullopt, 64);
    ASSERT_TRUE(r) << core::ErrorText(r);
    auto log = s->Log("/x");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].HasHeader("X-Token"), row.secrets);
    EXPECT_EQ(log[0].HasHeader("Cookie"), row.cookies);
  }
}

// nginx's own byte ranges: sizes, ranged files and a range to the end.
TEST(FetchRanges, RealRangesFromNginx) {
  platform::ScopedTempDir root;
  const std::string data = GeneratedBytes(21, 0, 3 << 20);
  { std::ofstream(root.Path() + "/media.bin", std::ios::binary) << data; }
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();
  LoopbackFetch lb;
  auto c = lb.Make(lb.Base());
  const std::string url = (*nginx)->Url("/media.bin");
  auto size = c->Size(core::Context::Background(), url);
  ASSERT_TRUE(size) << core::ErrorText(size);
  EXPECT_EQ(size->size, 3 << 20);
  EXPECT_TRUE(size->ranged);
  platform::ScopedTempDir out;
  for (Range r : {Range{0, 1000}, Range{1 << 20, 1 << 20}, Range{(3 << 20) - 10, -1}}) {
    SCOPED_TRACE(r.Header());
    auto n = c->ToFile(core::Context::Background(), url, r, out.Path() + "/part", nullptr, nullptr);
    ASSERT_TRUE(n) << core::ErrorText(n);
    const size_t len = r.length < 0 ? data.size() - r.offset : r.length;
    EXPECT_EQ(testing::ReadWhole(out.Path() + "/part"), data.substr(r.offset, len));
  }
}

TEST(FetchScope, HTTPSToHTTPRedirectCarriesNoSecrets) {
  auto tls = StartServer({.tls = true});
  auto plain = StartServer();
  ASSERT_TRUE(tls && plain);
  ASSERT_TRUE(plain->SetRoute({{"path", "/x"}, {"body", "plain"}}));
  // The same host name on both sides: only the downgrade takes the secrets away.
  const std::string target = "http://127.0.0.1:" + std::to_string(plain->Port()) + "/x";
  ASSERT_TRUE(tls->SetRoute({{"path", "/start"}, {"redirect", target}}));
  ASSERT_TRUE(tls->SetRoute({{"path", "/direct"}, {"body", "secure"}}));
  LoopbackFetch lb(tls->CAFile());
  Config cfg = lb.Base();
  cfg.origin = tls->Url("/page");
  cfg.secret = {{"X-Token", "tok"}};
  cfg.cookies = "sid=1";
  auto c = lb.Make(cfg);
  ASSERT_TRUE(c);

  auto direct = c->Fetch(core::Context::Background(), tls->Url("/direct"), std::nullopt, 64);
  ASSERT_TRUE(direct) << core::ErrorText(direct);
  ASSERT_EQ(tls->Log("/direct").size(), 1u);
  EXPECT_TRUE(tls->Log("/direct")[0].HasHeader("X-Token"));

  auto r = c->Fetch(core::Context::Background(), tls->Url("/start"), std::nullopt, 64);
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(r->body, "plain");
  EXPECT_EQ(r->final_url, target);
  auto seen = plain->Log("/x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].HasHeader("X-Token"));
  EXPECT_FALSE(seen[0].HasHeader("Cookie"));
}

TEST(FetchRanges, IgnoredRangeEqualsPartialAnswerAndMisplacedRangeFailsAtOnce) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  const nlohmann::json gen = {{"seed", 3}, {"size", 100000}};
  ASSERT_TRUE(s->SetRoute({{"path", "/ranged"}, {"generate", gen}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/ignored"}, {"generate", gen}, {"ranges", false}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/shifted"}, {"generate", gen}, {"range_shift", 10}}));
  LoopbackFetch lb;
  Config cfg = lb.Base();
  cfg.max_retries = 3;
  auto c = lb.Make(cfg);
  const Range rng{40000, 30000};
  const std::string want = GeneratedBytes(3, 40000, 30000);
  for (const char* path : {"/ranged", "/ignored"}) {
    SCOPED_TRACE(path);
    auto r = c->Fetch(core::Context::Background(), s->Url(path), rng, 1 << 20);
    ASSERT_TRUE(r) << core::ErrorText(r);
    EXPECT_EQ(r->body, want);
    platform::ScopedTempDir dir;
    auto n = c->ToFile(core::Context::Background(), s->Url(path), rng, dir.Path() + "/f", nullptr,
                       nullptr);
    ASSERT_TRUE(n) << core::ErrorText(n);
    EXPECT_EQ(*n, 30000);
    EXPECT_EQ(testing::ReadWhole(dir.Path() + "/f"), want);
  }
  EXPECT_EQ(s->Log("/ignored")[0].range, "bytes=40000-69999");

  auto bad = c->Fetch(core::Context::Background(), s->Url("/shifted"), rng, 1 << 20);
  auto te = TaskErrOf(bad);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kRangeNotSatisfiable);
  EXPECT_EQ(te->code, 206);
  EXPECT_EQ(te->message, "server returned an unexpected byte range");
  EXPECT_FALSE(te->retryable);
  EXPECT_EQ(s->RequestCount("/shifted"), 1u);
}

TEST(FetchCalls, LimitsSizesAndStatusErrors) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetRoute({{"path", "/ten"}, {"body", "0123456789"}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/sized"}, {"generate", {{"seed", 1}, {"size", 12345}}}}));
  ASSERT_TRUE(s->SetRoute(
      {{"path", "/plain"}, {"generate", {{"seed", 1}, {"size", 500}}}, {"ranges", false}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/unknown-total"},
                           {"status", 206},
                           {"body", "x"},
                           {"headers", {{"Content-Range", "bytes 0-0/*"}}}}));
  ASSERT_TRUE(s->SetRoute(
      {{"path", "/nolength"}, {"body", "abc"}, {"ranges", false}, {"no_length", true}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/gone"}, {"status", 404}}));
  LoopbackFetch lb;
  Config cfg = lb.Base();
  cfg.max_retries = 2;
  auto c = lb.Make(cfg);
  const auto bg = core::Context::Background();

  EXPECT_TRUE(c->Fetch(bg, s->Url("/ten"), std::nullopt, 10));
  auto over = TaskErrOf(c->Fetch(bg, s->Url("/ten"), std::nullopt, 9));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(over->message, "resource larger than 9 bytes");

  struct Row {
    std::string path;
    int64_t size;
    bool ranged;
  };
  for (const Row& row : {Row{"/sized", 12345, true}, Row{"/plain", 500, false},
                         Row{"/unknown-total", -1, false}, Row{"/nolength", -1, false}}) {
    SCOPED_TRACE(row.path);
    auto r = c->Size(bg, s->Url(row.path));
    ASSERT_TRUE(r) << core::ErrorText(r);
    EXPECT_EQ(r->size, row.size);
    EXPECT_EQ(r->ranged, row.ranged);
  }
  EXPECT_EQ(s->Log("/sized")[0].range, "bytes=0-0");

  auto gone = TaskErrOf(c->Fetch(bg, s->Url("/gone"), std::nullopt, 10));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, core::ErrorKind::kNotFound);
  EXPECT_EQ(gone->op, "probe");
  EXPECT_EQ(s->RequestCount("/gone"), 1u);  // not retryable: one attempt

  auto invalid =
      TaskErrOf(c->ToFile(bg, "gopher://x/", std::nullopt, "/nonexistent", nullptr, nullptr));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->message, "invalid or unsupported media URL");
}

TEST(FetchToFile, StallIsReportedAndRetried) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  const nlohmann::json gen = {{"seed", 9}, {"size", 5000}};
  ASSERT_TRUE(s->SetRoute(
      {{"path", "/stall"}, {"generate", gen}, {"stall_after", 100}, {"stall_seconds", 30}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/silent"}, {"generate", gen}, {"delay", 30}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/once"},
                           {"generate", gen},
                           {"stall_after", 100},
                           {"stall_seconds", 30},
                           {"next_after", 1},
                           {"next", {{"stall_after", 100000000}}}}));
  LoopbackFetch lb;
  Config cfg = lb.Base();
  cfg.stall_timeout = std::chrono::milliseconds(300);
  cfg.max_retries = 1;
  auto c = lb.Make(cfg);
  platform::ScopedTempDir dir;
  const auto bg = core::Context::Background();

  for (const char* path : {"/stall", "/silent"}) {
    SCOPED_TRACE(path);
    auto r = c->ToFile(bg, s->Url(path), std::nullopt, dir.Path() + "/f", nullptr, nullptr);
    auto te = TaskErrOf(r);
    ASSERT_TRUE(te) << core::ErrorText(r);
    EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
    EXPECT_EQ(te->op, "read");
    EXPECT_EQ(te->message, "no data received for 300ms");
    EXPECT_TRUE(te->retryable);
    EXPECT_EQ(s->RequestCount(path), 2u);
  }

  std::vector<int64_t> reports;
  auto r = c->ToFile(bg, s->Url("/once"), std::nullopt, dir.Path() + "/g", nullptr,
                     [&](int64_t n) { reports.push_back(n); });
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(*r, 5000);
  EXPECT_EQ(testing::ReadWhole(dir.Path() + "/g"), GeneratedBytes(9, 0, 5000));
  int64_t sum = 0;
  for (int64_t n : reports) sum += n;
  EXPECT_EQ(sum, 5000);
  EXPECT_NE(std::find(reports.begin(), reports.end(), -100), reports.end());
}

TEST(FetchToFile, FailedAttemptsUndoProgressAndRequestsLeaveFilesAlone) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  const nlohmann::json gen = {{"seed", 4}, {"size", 1000}};
  ASSERT_TRUE(s->SetRoute({{"path", "/reset"},
                           {"generate", gen},
                           {"reset_after", 700},
                           {"next_after", 1},
                           {"next", {{"reset_after", 100000000}}}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/short"}, {"generate", gen}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/denied"}, {"status", 403}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/busy"},
                           {"status", 503},
                           {"retry_after", 1},
                           {"next_after", 1},
                           {"next", {{"status", 200}, {"body", "fine"}, {"retry_after", 0}}}}));
  LoopbackFetch lb;
  Config cfg = lb.Base();
  cfg.max_retries = 2;
  auto c = lb.Make(cfg);
  platform::ScopedTempDir dir;
  const auto bg = core::Context::Background();

  std::vector<int64_t> reports;
  const std::string path = dir.Path() + "/seg";
  auto r = c->ToFile(bg, s->Url("/reset"), std::nullopt, path, nullptr,
                     [&](int64_t n) { reports.push_back(n); });
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(testing::ReadWhole(path), GeneratedBytes(4, 0, 1000));
  int64_t first_attempt = 0;
  size_t i = 0;
  for (; i < reports.size() && reports[i] > 0; ++i) first_attempt += reports[i];
  ASSERT_LT(i, reports.size());
  EXPECT_EQ(reports[i], -first_attempt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A range reaching past the end: the copy ends early, a retryable network error.
  auto shortr = TaskErrOf(c->ToFile(bg, s->Url("/short"), Range{900, 200}, path, nullptr, nullptr));
  ASSERT_TRUE(shortr);
  EXPECT_EQ(shortr->kind, core::ErrorKind::kNetwork);
  EXPECT_EQ(shortr->message, "short range response");
  EXPECT_TRUE(shortr->retryable);
  EXPECT_EQ(s->RequestCount("/short"), 3u);

  // A refused request never touches the file.
  { std::ofstream(path, std::ios::trunc) << "keep"; }
  auto denied = TaskErrOf(c->ToFile(bg, s->Url("/denied"), std::nullopt, path, nullptr, nullptr));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->kind, core::ErrorKind::kForbidden);
  EXPECT_EQ(denied->op, "read");
  EXPECT_EQ(testing::ReadWhole(path), "keep");

  // Retry-After raises the wait above the backoff.
  auto busy = c->Fetch(bg, s->Url("/busy"), std::nullopt, 64);
  ASSERT_TRUE(busy) << core::ErrorText(busy);
  EXPECT_EQ(busy->body, "fine");
  bool logged = false;
  for (const auto& line : lb.Lines()) {
    if (line.find("media request retry") == std::string::npos) continue;
    if (line.find("\"kind\":\"server_error\"") == std::string::npos) continue;
    logged = true;
    EXPECT_NE(line.find("\"delay\":1000000000,"), std::string::npos) << line;  // 1 s in ns
  }
  EXPECT_TRUE(logged);
}

TEST(FetchToFile, CancelledCallerGetsItsCauseWithoutRetry) {
  auto s = StartServer();
  ASSERT_TRUE(s);
  ASSERT_TRUE(
      s->SetRoute({{"path", "/slow"}, {"generate", {{"seed", 1}, {"size", 1000}}}, {"delay", 30}}));
  LoopbackFetch lb;
  Config cfg = lb.Base();
  cfg.max_retries = 5;
  auto c = lb.Make(cfg);
  platform::ScopedTempDir dir;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread stopper([&] {
    s->WaitForRequests("/slow", 1);
    cancel();
  });
  auto r = c->ToFile(ctx, s->Url("/slow"), std::nullopt, dir.Path() + "/f", nullptr, nullptr);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(s->RequestCount("/slow"), 1u);
}

}  // namespace
}  // namespace dovrik::media::fetch
