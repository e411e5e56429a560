// The factory's clients against real servers on loopback: the scriptable test server (which logs
// what every hop received), nginx for HTTP/2, microsocks and tinyproxy as proxies.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/classify.h"
#include "netx/curl_session.h"
#include "netx/curl_transport.h"
#include "netx/factory.h"
#include "netx/factory_testing.h"
#include "netx/peers_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::ErrText;
using testsupport::HTTPTestServer;

std::unique_ptr<HTTPTestServer> MustStart(testsupport::HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

core::HTTPRequest Get(const std::string& url, core::Header header = {}) {
  core::HTTPRequest req;
  req.url = core::ParseURL(url).value();
  req.header = std::move(header);
  return req;
}

// The body of a GET, or "<error text>".
std::string Fetch(core::HTTPClient& client, const std::string& url, core::Header header = {}) {
  auto resp = client.Do(Get(url, std::move(header)));
  if (!resp) return "<" + resp.error().Message() + ">";
  auto body = resp->ReadAll(1 << 20);
  return body ? *body : "<" + body.error().Message() + ">";
}

class FactoryHTTP : public testing::FactoryFixture {
 protected:
  void SetUp() override {
    testing::FactoryFixture::SetUp();
    srv_ = MustStart();
    ASSERT_TRUE(srv_);
    ASSERT_TRUE(srv_->SetRoute({{"path", "/ok"}, {"body", "fine"}}));
  }
  std::shared_ptr<core::HTTPClient> Client(core::ClientOptions options = {}) {
    auto c = factory_->Client(options);
    EXPECT_TRUE(c) << ErrText(c.error());
    return c ? *c : nullptr;
  }
  // Routes /<name>/0 .. /<name>/<n-1> each redirecting to the next, and /<name>/<n> answering
  // "done".
  std::string Chain(const std::string& name, int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(srv_->SetRoute({{"path", fmt::format("/{}/{}", name, i)},
                                  {"redirect", fmt::format("/{}/{}", name, i + 1)}}));
    }
    EXPECT_TRUE(srv_->SetRoute({{"path", fmt::format("/{}/{}", name, n)}, {"body", "done"}}));
    return srv_->Url("/" + name + "/0");
  }

  std::unique_ptr<HTTPTestServer> srv_;
};

TEST_F(FactoryHTTP, RedirectLimits) {
  struct Row {
    int max_redirects;
    int hops;
    std::string err;
  } rows[] = {
      {0, 10, ""},
      {0, 11, "http: stopped after 10 redirects"},
      {-1, 11, "http: stopped after 10 redirects"},
      {3, 3, ""},
      {3, 4, "http: stopped after 3 redirects"},
  };
  for (const Row& row : rows) {
    std::string name = fmt::format("m{}h{}", row.max_redirects + 1, row.hops);
    SCOPED_TRACE(name);
    auto client = Client({.max_redirects = row.max_redirects});
    ASSERT_TRUE(client);
    auto resp = client->Do(Get(Chain(name, row.hops)));
    if (row.err.empty()) {
      ASSERT_TRUE(resp) << ErrText(resp.error());
      EXPECT_EQ(resp->ReadAll(100).value_or(""), "done");
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(ErrText(resp.error()), row.err);
    auto te = core::As<core::TaskError>(resp.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->op, "connect");
    EXPECT_EQ(te->host, "127.0.0.1");
    EXPECT_FALSE(te->retryable);
    // The refused hop was never sent.
    EXPECT_EQ(srv_->RequestCount(fmt::format("/{}/{}", name, row.hops)), 0u);
  }
}

TEST_F(FactoryHTTP, NoRedirectHandsBackTheRedirect) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/moved"}, {"redirect", "/ok"}, {"status", 301}}));
  auto resp = Client({.no_redirect = true})->Do(Get(srv_->Url("/moved")));
  ASSERT_TRUE(resp) << ErrText(resp.error());
  EXPECT_EQ(resp->status, 301);
  EXPECT_EQ(resp->header.Get("Location"), "/ok");
  EXPECT_EQ(srv_->RequestCount("/ok"), 0u);
}

TEST_F(FactoryHTTP, SecretsStayWithTheirHost) {
  auto other = MustStart({.host = "127.0.0.2"});
  auto tls = MustStart({.tls = true});
  ASSERT_TRUE(other && tls);
  Change([&](core::Settings& s) { s.network.custom_ca_file = tls->CAFile(); });
  for (auto* s : {srv_.get(), other.get(), tls.get()}) {
    ASSERT_TRUE(s->SetRoute({{"path", "/end"}, {"body", "end"}}));
  }
  ASSERT_TRUE(srv_->SetRoute({{"path", "/same"}, {"redirect", srv_->Url("/end")}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/away"}, {"redirect", other->Url("/end")}}));
  ASSERT_TRUE(tls->SetRoute({{"path", "/down"}, {"redirect", srv_->Url("/end")}}));
  ASSERT_TRUE(tls->SetRoute({{"path", "/up"}, {"redirect", tls->Url("/end")}}));

  const std::vector<std::string> always = {"Authorization", "Cookie"};
  const std::vector<std::string> named = {"X-My-Token", "X-Apikey", "X-Session-Id"};
  struct Row {
    const char* name;
    std::string start;
    HTTPTestServer* end;
    bool keeps_always;
    bool keeps_named;
  } rows[] = {
      {"same host and scheme", srv_->Url("/same"), srv_.get(), true, true},
      {"https to https", tls->Url("/up"), tls.get(), true, true},
      {"another host", srv_->Url("/away"), other.get(), false, false},
      {"https to http of the same host", tls->Url("/down"), srv_.get(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto* s : {srv_.get(), other.get(), tls.get()}) ASSERT_TRUE(s->ClearLog());
    core::Header h;
    for (const auto& n : always) h.Set(n, "secret-" + n);
    for (const auto& n : named) h.Set(n, "secret-" + n);
    h.Set("X-Plain", "kept");
    h.Set("Referer", "https://caller.example/page");
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_EQ(Fetch(*client, row.start, h), "end");
    auto log = row.end->Log("/end");
    ASSERT_EQ(log.size(), 1u);
    for (const auto& n : always) EXPECT_EQ(log[0].HasHeader(n), row.keeps_always) << n;
    for (const auto& n : named) EXPECT_EQ(log[0].HasHeader(n), row.keeps_named) << n;
    EXPECT_EQ(log[0].Header("X-Plain").value_or(""), "kept");
    if (!row.keeps_always) {
      EXPECT_EQ(log[0].Header("Referer").value_or(""), "https://caller.example/page");
    }
  }
}

TEST_F(FactoryHTTP, ReferrerOfThePreviousHopGoesAcrossHosts) {
  auto other = MustStart({.host = "127.0.0.2"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SetRoute({{"path", "/end"}, {"body", "end"}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/away"}, {"redirect", other->Url("/end")}}));
  ASSERT_EQ(Fetch(*Client(), srv_->Url("/away")), "end");
  auto log = other->Log("/end");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].HasHeader("Referer"));
}

TEST_F(FactoryHTTP, NewGenerationClosesTheOldIdleConnections) {
  auto old_client = Client();
  ASSERT_EQ(Fetch(*old_client, srv_->Url("/ok")), "fine");
  ASSERT_EQ(Fetch(*old_client, srv_->Url("/ok")), "fine");
  auto log = srv_->Log("/ok");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);

  Change([](core::Settings& s) { s.network.read_timeout_sec = 7; });
  auto fresh = Client();
  EXPECT_EQ(GenID(), 2u);
  EXPECT_NE(fresh->transport(), old_client->transport());
  ASSERT_EQ(Fetch(*fresh, srv_->Url("/ok")), "fine");
  // The old client still works, on a new connection: its idle one was closed.
  ASSERT_EQ(Fetch(*old_client, srv_->Url("/ok")), "fine");
  log = srv_->Log("/ok");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[3].connection, log[1].connection);
  EXPECT_NE(log[3].connection, log[2].connection);
}

TEST_F(FactoryHTTP, CustomTransportNeedsNoSettings) {
  Change([](core::Settings& s) { s.network.dns = {.mode = "doh"}; });
  EXPECT_FALSE(factory_->Client({}));
  auto client = Client({.custom_transport = NewCurlTransport({})});
  ASSERT_TRUE(client);
  EXPECT_EQ(Fetch(*client, srv_->Url("/ok")), "fine");
}

TEST_F(FactoryHTTP, ManualModeWithoutURL) {
  Change([](core::Settings& s) { s.network.proxy = {.mode = "manual"}; });
  auto refused = factory_->Client({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrText(refused.error()),
            "invalid_input: network.proxy.url is empty while proxy mode is manual");
  EXPECT_EQ(Fetch(*Client({.proxy = "none"}), srv_->Url("/ok")), "fine");
}

TEST_F(FactoryHTTP, ManualOptionUnderSystemModeGoesDirect) {
  Change([](core::Settings& s) { s.network.proxy = {.mode = "system"}; });
  EXPECT_EQ(Fetch(*Client({.proxy = "manual"}), srv_->Url("/ok")), "fine");
  EXPECT_EQ(LogCount("\"route\":\"proxy direct\""), 1);
}

TEST_F(FactoryHTTP, CustomCAIsTrusted) {
  auto tls = MustStart({.tls = true});
  ASSERT_TRUE(tls);
  ASSERT_TRUE(tls->SetRoute({{"path", "/ok"}, {"body", "secure"}}));
  auto resp = Client()->Do(Get(tls->Url("/ok")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(core::ClassifyNetError(resp.error(), "connect", "127.0.0.1")->kind,
            core::ErrorKind::kTLS);
  Change([&](core::Settings& s) { s.network.custom_ca_file = tls->CAFile(); });
  EXPECT_EQ(Fetch(*Client(), tls->Url("/ok")), "secure");
}

// The roots are parsed once for all the connections of a generation, and the custom CA still
// decides alone what beyond the system roots is trusted: a server of another CA and an expired
// certificate of a trusted one are refused.
TEST_F(FactoryHTTP, OneTrustStoreServesEveryConnection) {
  platform::ScopedTempDir dir("factory-trust");
  std::filesystem::create_directory(dir.Path("good"));
  std::filesystem::create_directory(dir.Path("old"));
  auto good = testsupport::MakeTestCertificates(dir.Path("good"));
  auto old = testsupport::MakeTestCertificates(dir.Path("old"), {.expired = true});
  ASSERT_TRUE(good && old);
  auto tls = MustStart({.tls = true, .certificates = *good});
  auto expired = MustStart({.tls = true, .certificates = *old});
  auto stranger = MustStart({.tls = true});
  ASSERT_TRUE(tls && expired && stranger);
  for (auto* s : {tls.get(), expired.get(), stranger.get()}) {
    ASSERT_TRUE(s->SetRoute({{"path", "/ok"}, {"body", "secure"}}));
  }
  const std::string both = dir.Path("both.pem");
  {
    std::ofstream out(both);
    out << std::ifstream(good->ca_file).rdbuf() << std::ifstream(old->ca_file).rdbuf();
  }
  Change([&](core::Settings& s) { s.network.custom_ca_file = both; });

  const int loads = curlx::TrustStore::Loads();
  // Sixteen answers held open at once: sixteen connections, each with its own handshake.
  auto client = Client();
  std::vector<core::HTTPResponse> open;
  for (int i = 0; i < 16; ++i) {
    auto resp = client->Do(Get(tls->Url("/ok")));
    ASSERT_TRUE(resp) << ErrText(resp.error());
    open.push_back(std::move(*resp));
  }
  for (auto& resp : open) EXPECT_EQ(resp.ReadAll(100).value_or(""), "secure");
  std::set<int64_t> connections;
  for (const auto& r : tls->Log()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 16u);
  EXPECT_EQ(curlx::TrustStore::Loads(), loads + 1);

  for (auto* refused : {expired.get(), stranger.get()}) {
    auto resp = Client()->Do(Get(refused->Url("/ok")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(core::ClassifyNetError(resp.error(), "connect", "127.0.0.1")->kind,
              core::ErrorKind::kTLS);
  }
  EXPECT_EQ(curlx::TrustStore::Loads(), loads + 1);
}

// tinyproxy on a free port of 127.0.0.1 without authentication (the desktop's proxy settings
// carry no credentials).
struct OpenTinyproxy {
  OpenTinyproxy() {
    port = netx::testing::FreePort();
    std::ofstream(dir.Path("tp.conf"))
        << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "Allow 127.0.0.1\nLogLevel Critical\n";
    proc = std::make_unique<netx::testing::Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir.Path("tp.conf")});
  }
  bool Up() const { return proc->Started() && proc->WaitTCP(port); }

  platform::ScopedTempDir dir{"factory-tinyproxy"};
  int port = 0;
  std::unique_ptr<netx::testing::Process> proc;
};

bool CameThroughTinyproxy(const testsupport::LoggedRequest& r) {
  return r.Header("Via").value_or("").find("tinyproxy") != std::string::npos;
}

TEST_F(FactoryHTTP, ThroughAnHTTPProxy) {
  auto tiny = netx::testing::StartTinyproxy();
  if (!tiny->ok()) GTEST_SKIP() << "tinyproxy did not start";
  std::string proxy = fmt::format("http://alice:s3cret@127.0.0.1:{}", tiny->port);
  Change([&](core::Settings& s) { s.network.proxy = {.mode = "manual", .url = proxy}; });
  EXPECT_EQ(Fetch(*Client(), srv_->Url("/ok")), "fine");
  auto log = srv_->Log("/ok");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(CameThroughTinyproxy(log[0]));
  EXPECT_FALSE(log[0].HasHeader("Proxy-Authorization"));
}

// The machine's own name when it resolves to 127.0.0.1 (a name no proxy route exempts as
// loopback), else "".
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  bool loopback =
      reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(res);
  return loopback ? name : "";
}

TEST_F(FactoryHTTP, SystemModeFollowsTheDesktopSettings) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) unsetenv(v);
  std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the machine's name does not resolve to 127.0.0.1";
  OpenTinyproxy tiny;
  if (!tiny.Up()) GTEST_SKIP() << "tinyproxy did not start";
  factory_ = NewFactory({.load_system_proxy = [&](const core::Context&) {
    SystemProxyConfig cfg;
    cfg.http = fmt::format("127.0.0.1:{}", tiny.port);
    cfg.source = "gsettings";
    return core::Result<SystemProxyConfig>(cfg);
  }});
  auto client = Client();
  EXPECT_EQ(Fetch(*client, fmt::format("http://{}:{}/ok", host, srv_->Port())), "fine");
  // Loopback addresses never go through the desktop's proxy.
  EXPECT_EQ(Fetch(*client, srv_->Url("/ok")), "fine");
  auto log = srv_->Log("/ok");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(CameThroughTinyproxy(log[0]));
  EXPECT_FALSE(CameThroughTinyproxy(log[1]));
}

TEST_F(FactoryHTTP, DeadProxyIsAProxyError) {
  int port = netx::testing::FreePort();
  Change([&](core::Settings& s) {
    s.network.proxy = {.mode = "manual", .url = fmt::format("http://127.0.0.1:{}", port)};
  });
  auto resp = Client()->Do(Get(srv_->Url("/ok")));
  ASSERT_FALSE(resp);
  auto te = core::As<core::TaskError>(resp.error());
  ASSERT_TRUE(te) << ErrText(resp.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
  EXPECT_TRUE(te->message.starts_with(fmt::format("proxy http://127.0.0.1:{}: ", port)))
      << te->message;
}

TEST_F(FactoryHTTP, SocksProxyWithOneBypassedHost) {
  auto other = MustStart({.host = "127.0.0.2"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SetRoute({{"path", "/ok"}, {"body", "other"}}));
  auto socks = netx::testing::StartMicrosocks();
  if (!socks->ok()) GTEST_SKIP() << "microsocks did not start";
  int port = socks->port;
  struct Row {
    const char* name;
    std::string password;
    bool proxied_ok;
  } rows[] = {{"right password", "s3cret", true}, {"wrong password", "nope", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Change([&](core::Settings& s) {
      s.network.proxy = {.mode = "manual",
                         .url = fmt::format("socks5://alice:{}@127.0.0.1:{}", row.password, port),
                         .bypass = {"127.0.0.2"}};
    });
    auto client = Client();
    EXPECT_EQ(Fetch(*client, other->Url("/ok")), "other");
    auto resp = client->Do(Get(srv_->Url("/ok")));
    EXPECT_EQ(static_cast<bool>(resp), row.proxied_ok);
    if (!resp) {
      auto te = core::ClassifyNetError(resp.error(), "connect", "127.0.0.1");
      EXPECT_EQ(te->kind, core::ErrorKind::kProxy) << ErrText(resp.error());
    }
  }
}

TEST_F(FactoryHTTP, ReadTimeoutBoundsTheWaitForHeaders) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/slow"}, {"delay", 2.5}, {"body", "late"}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/bit-slow"}, {"delay", 1.2}, {"body", "late"}}));
  struct Row {
    int64_t read_sec;
    const char* path;
    bool ok;
  } rows[] = {{1, "/slow", false}, {0, "/bit-slow", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.read_sec);
    Change([&](core::Settings& s) { s.network.read_timeout_sec = row.read_sec; });
    auto resp = Client()->Do(Get(srv_->Url(row.path)));
    ASSERT_EQ(static_cast<bool>(resp), row.ok) << (resp ? "" : ErrText(resp.error()));
    if (!row.ok) {
      EXPECT_EQ(core::ClassifyNetError(resp.error(), "connect", "127.0.0.1")->kind,
                core::ErrorKind::kTimeout);
    }
  }
}

TEST_F(FactoryHTTP, CustomDNSServersResolveRequests) {
  int port = netx::testing::FreePort();
  auto dnsmasq = netx::testing::StartDnsmasq(port, {"/files.test/127.0.0.1"});
  if (!dnsmasq->Started() || !dnsmasq->WaitTCP(port)) GTEST_SKIP() << "dnsmasq did not start";
  std::string url = fmt::format("http://files.test:{}/ok", srv_->Port());
  EXPECT_NE(Fetch(*Client(), url), "fine");
  Change([&](core::Settings& s) {
    s.network.dns = {.mode = "custom", .servers = {fmt::format("127.0.0.1:{}", port)}};
  });
  EXPECT_EQ(Fetch(*Client(), url), "fine");
}

TEST(FactoryHTTP2, OnlyWhereAllowed) {
  platform::ScopedTempDir dir("factory-h2");
  std::filesystem::create_directories(dir.Path("root"));
  std::filesystem::create_directories(dir.Path("certs"));
  std::ofstream(dir.Path("root/f.txt")) << "h2 file";
  auto certs = testsupport::MakeTestCertificates(dir.Path("certs"));
  ASSERT_TRUE(certs);
  int tls_port = netx::testing::FreePort();
  auto nginx = testsupport::Nginx::Start(
      {.root = dir.Path("root"),
       .extra_server_config =
           fmt::format("listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};",
                       tls_port, certs->cert_file, certs->key_file)});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();
  std::string url = fmt::format("https://127.0.0.1:{}/f.txt", tls_port);

  core::Settings settings = core::DefaultSettings("");
  settings.network.proxy.mode = "none";
  settings.network.custom_ca_file = certs->ca_file;
  struct Row {
    const char* name;
    bool setting;
    bool disable;
    const char* proto;
  } rows[] = {
      {"allowed", true, false, "HTTP/2"},
      {"client disables", true, true, "HTTP/1.1"},
      {"settings disable", false, false, "HTTP/1.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings.network.enable_http2 = row.setting;
    auto snapshot = std::make_shared<const core::Settings>(settings);
    auto f = NewFactory({.settings = [snapshot] { return snapshot; }});
    auto client = f->Client({.disable_http2 = row.disable});
    ASSERT_TRUE(client);
    auto resp = (*client)->Do(Get(url));
    ASSERT_TRUE(resp) << ErrText(resp.error());
    EXPECT_EQ(resp->proto, row.proto);
    EXPECT_EQ(resp->ReadAll(100).value_or(""), "h2 file");
  }
}

}  // namespace
}  // namespace dovrik::netx
