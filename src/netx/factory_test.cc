#include "netx/factory.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netx/factory_testing.h"
#include "netx/ipaddr.h"
#include "netx/peers_testing.h"
#include "netx/tls_conn.h"
#include "platform/scoped_temp_dir.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::ErrText;
using testing::FactoryFixture;

using FactoryGenerations = FactoryFixture;

TEST_F(FactoryGenerations, SharedUntilAFingerprintedSettingChanges) {
  auto a = factory_->Client({});
  auto b = factory_->Client({});
  ASSERT_TRUE(a && b) << ErrText(a ? b.error() : a.error());
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->transport(), (*b)->transport());
  EXPECT_EQ(GenID(), 1u);

  Change([](core::Settings& s) { s.network.read_timeout_sec = 5; });
  auto c = factory_->Client({});
  ASSERT_TRUE(c);
  EXPECT_EQ(GenID(), 2u);
  EXPECT_NE((*c)->transport(), (*a)->transport());
  EXPECT_EQ(factory_->CachedTransports(), 1u);
}

TEST_F(FactoryGenerations, WhichChangesRebuild) {
  struct Row {
    const char* name;
    std::function<void(core::Settings&)> change;
    bool rebuilds;
  } rows[] = {
      {"host cap", [](auto& s) { s.downloads.max_connections_per_host = 2; }, false},
      {"request rate", [](auto& s) { s.network.per_host_requests_per_sec = 3.5; }, false},
      {"metered mode", [](auto& s) { s.network.metered.mode = "on"; }, false},
      {"mode case only", [](auto& s) { s.network.proxy.mode = " NONE "; }, false},
      {"connect timeout", [](auto& s) { s.network.connect_timeout_sec = 3; }, true},
      {"tls timeout", [](auto& s) { s.network.tls_handshake_timeout_sec = 4; }, true},
      {"ip mode", [](auto& s) { s.network.ip_mode = "ipv4"; }, true},
      {"http2", [](auto& s) { s.network.enable_http2 = false; }, true},
      {"bypass", [](auto& s) { s.network.proxy.bypass = {"example.com"}; }, true},
      {"proxy url", [](auto& s) { s.network.proxy.url = "http://127.0.0.1:3128"; }, true},
      {"dns servers", [](auto& s) { s.network.dns.servers = {"127.0.0.1"}; }, true},
      {"doh url", [](auto& s) { s.network.dns.doh_url = "https://127.0.0.1/dns-query"; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t before = GenID();
    Change(row.change);
    EXPECT_EQ(GenID(), row.rebuilds ? before + 1 : before);
  }
}

TEST_F(FactoryGenerations, InvalidateBuildsTheNextGeneration) {
  ASSERT_TRUE(factory_->Client({}));
  EXPECT_EQ(factory_->CachedTransports(), 1u);
  factory_->CloseIdleConnections();
  EXPECT_EQ(factory_->CachedTransports(), 1u);
  factory_->Invalidate();
  EXPECT_EQ(factory_->CachedTransports(), 0u);
  EXPECT_EQ(GenID(), 2u);
  factory_->Close();
  EXPECT_EQ(GenID(), 3u);
}

TEST_F(FactoryGenerations, LogsEachBuildOnce) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(factory_->Client({}));
  EXPECT_EQ(LogCount("\"msg\":\"network configuration loaded\""), 1);
  EXPECT_EQ(LogCount("\"generation\":1,\"proxyMode\":\"none\",\"ipMode\":\"auto\",\"dnsMode\":"
                     "\"system\",\"http2\":true,\"customCA\":false"),
            1);
  EXPECT_EQ(LogCount("\"msg\":\"http transport built\",\"generation\":1,\"route\":\"direct (no "
                     "proxy)\",\"http2\":true"),
            1);
}

TEST(FactorySnapshot, Normalizes) {
  core::Settings s = core::DefaultSettings("");
  auto& n = s.network;
  struct Row {
    const char* name;
    std::function<void()> set;
    std::function<void(const NetSettings&)> check;
  } rows[] = {
      {"mode capitals and spaces", [&] { n.proxy.mode = "  MaNuAl "; },
       [](const NetSettings& ns) { EXPECT_EQ(ns.proxy_mode, "manual"); }},
      {"unknown mode", [&] { n.proxy.mode = "pac"; },
       [](const NetSettings& ns) { EXPECT_EQ(ns.proxy_mode, "system"); }},
      {"empty mode", [&] { n.proxy.mode = ""; },
       [](const NetSettings& ns) { EXPECT_EQ(ns.proxy_mode, "system"); }},
      {"texts trimmed",
       [&] {
         n.proxy.url = " http://p:1 ";
         n.proxy.credential_id = " c1\t";
         n.dns.doh_url = " https://d/q ";
         n.custom_ca_file = " /x.pem ";
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.proxy_url, "http://p:1");
         EXPECT_EQ(ns.proxy_cred_id, "c1");
         EXPECT_EQ(ns.doh_url, "https://d/q");
         EXPECT_EQ(ns.ca_file, "/x.pem");
       }},
      {"lists unchanged",
       [&] {
         n.proxy.bypass = {" a.com ", "b"};
         n.dns.servers = {" 1.1.1.1 "};
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.proxy_bypass, (std::vector<std::string>{" a.com ", "b"}));
         EXPECT_EQ(ns.dns_servers, (std::vector<std::string>{" 1.1.1.1 "}));
       }},
      {"zero time-outs",
       [&] {
         n.connect_timeout_sec = 0;
         n.read_timeout_sec = 0;
         n.tls_handshake_timeout_sec = 0;
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.connect, 15s);
         EXPECT_EQ(ns.read, 0s);
         EXPECT_EQ(ns.tls_handshake, 15s);
       }},
      {"negative time-outs",
       [&] {
         n.connect_timeout_sec = -4;
         n.read_timeout_sec = -1;
         n.tls_handshake_timeout_sec = -2;
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.connect, 15s);
         EXPECT_EQ(ns.read, 0s);
         EXPECT_EQ(ns.tls_handshake, 15s);
       }},
      {"ip and dns modes",
       [&] {
         n.ip_mode = " IPv6";
         n.dns.mode = "DoH ";
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.ip_mode, "ipv6");
         EXPECT_EQ(ns.dns_mode, "doh");
       }},
      {"unknown ip and dns modes",
       [&] {
         n.ip_mode = "ipv5";
         n.dns.mode = "dot";
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.ip_mode, "auto");
         EXPECT_EQ(ns.dns_mode, "system");
       }},
      {"negative cap and rate",
       [&] {
         s.downloads.max_connections_per_host = -3;
         n.per_host_requests_per_sec = -0.5;
       },
       [](const NetSettings& ns) {
         EXPECT_EQ(ns.host_cap, 0);
         EXPECT_EQ(ns.host_rps, 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s = core::DefaultSettings("");
    row.set();
    row.check(SnapshotSettings(s));
  }
}

TEST(FactorySnapshot, FingerprintSeparatesFieldsAndCredentials) {
  NetSettings a = SnapshotSettings(core::DefaultSettings(""));
  EXPECT_EQ(Fingerprint(a, ""), Fingerprint(a, ""));
  EXPECT_NE(Fingerprint(a, ""), Fingerprint(a, "0123456789abcdef"));
  EXPECT_NE(Fingerprint(a, "err"), Fingerprint(a, "0123456789abcdef"));
  // Entries are separated, so moving text from one to the next changes the fingerprint.
  NetSettings b = a, c = a;
  b.proxy_bypass = {"ab", "c"};
  c.proxy_bypass = {"a", "bc"};
  EXPECT_NE(Fingerprint(b, ""), Fingerprint(c, ""));
  NetSettings d = a;
  d.host_cap = 1;
  d.host_rps = 9;
  EXPECT_EQ(Fingerprint(a, ""), Fingerprint(d, ""));
}

TEST(FactoryUserAgent, FromTheVersion) {
  struct Row {
    const char* version;
    const char* ua;
  } rows[] = {{"", "Dovrik"}, {"1.2.3", "Dovrik/1.2.3"}, {" 2.0\n", "Dovrik/2.0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    EXPECT_EQ(NewFactory({.version = row.version})->UserAgent(), row.ua);
  }
}

// Custom CA files.
class FactoryCA : public FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    std::filesystem::create_directories(dir_.Path("one"));
    std::filesystem::create_directories(dir_.Path("two"));
    auto one = testsupport::MakeTestCertificates(dir_.Path("one"));
    auto two = testsupport::MakeTestCertificates(dir_.Path("two"));
    ASSERT_TRUE(one && two);
    ca_one_ = Read(one->ca_file);
    ca_two_ = Read(two->ca_file);
    Write(ca_one_);
    Change([this](core::Settings& s) { s.network.custom_ca_file = path_; });
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  platform::ScopedTempDir dir_{"factory-ca"};
  std::string path_ = dir_.Path("ca.pem");
  std::string ca_one_, ca_two_;
};

TEST_F(FactoryCA, RewriteRebuildsAndDeleteFailsEveryRequest) {
  auto g1 = Gen();
  ASSERT_FALSE(g1->err) << ErrText(g1->err);
  EXPECT_EQ(g1->tls.extra_ca_pem.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_EQ(GenID(), 1u);

  Write(ca_one_ + ca_two_);
  auto g2 = Gen();
  EXPECT_EQ(g2->id, 2u);
  ASSERT_FALSE(g2->err);
  EXPECT_GT(g2->tls.extra_ca_pem.size(), g1->tls.extra_ca_pem.size());

  std::filesystem::remove(path_);
  for (int i = 0; i < 3; ++i) {
    auto client = factory_->Client({});
    ASSERT_FALSE(client);
    auto te = core::As<core::TaskError>(client.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kTLS);
    EXPECT_EQ(te->op, "connect");
    EXPECT_FALSE(te->retryable);
    EXPECT_TRUE(te->message.starts_with("cannot read network.customCaFile: ")) << te->message;
    auto dial = factory_->DialContext(core::Context::Background(), "tcp", "127.0.0.1:1");
    ASSERT_FALSE(dial);
    EXPECT_EQ(core::As<core::TaskError>(dial.error()), te);
  }
  EXPECT_EQ(GenID(), 3u);
  EXPECT_EQ(LogCount("\"msg\":\"network configuration error\""), 1);
}

// Racing first users get one context, made once, with the settings every client context has.
TEST(LazyTLSContext, MadeOnceByTheFirstOfRacingUsers) {
  std::atomic<int> made{0};
  LazyTLSContext lazy([&] {
    ++made;
    return std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  });
  const LazyTLSContext copy = lazy;
  EXPECT_EQ(made.load(), 0);
  std::vector<SSL_CTX*> got(8);
  std::vector<std::thread> users;
  for (size_t i = 0; i < got.size(); ++i) {
    users.emplace_back([&, i] { got[i] = (i % 2 ? copy : lazy).get(); });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(made.load(), 1);
  ASSERT_NE(got[0], nullptr);
  for (SSL_CTX* c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(LazyTLSContext().get(), nullptr);

  auto sys = BuildTLSConfig("");
  ASSERT_TRUE(sys) << ErrText(sys.error());
  ASSERT_NE(sys->ctx.get(), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(sys->ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(sys->ctx.get()), SSL_VERIFY_PEER);
}

// The system roots take tens of milliseconds to parse: a context waits with them until its first
// handshake, which then has them beside the custom CA's certificate.
TEST_F(FactoryCA, SystemRootsWaitForTheFirstHandshake) {
  auto got = BuildTLSConfig(path_);
  ASSERT_TRUE(got) << ErrText(got.error());
  X509_STORE* store = SSL_CTX_get_cert_store(got->ctx.get());
  auto count = [&] { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); };
  EXPECT_EQ(count(), 1);

  // A listener that answers no TLS: the handshake fails, after the roots came.
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  auto bg = core::Context::Background();
  auto raw =
      DialAddr(bg, "tcp", *ParseIP("127.0.0.1"), ntohs(sa.sin_port), std::chrono::seconds(10));
  ASSERT_TRUE(raw) << ErrText(raw.error());
  std::thread peer([srv] {
    int c = accept(srv, nullptr, nullptr);
    const char answer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
    char buf[4096];
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  });
  EXPECT_FALSE(TLSClient(bg, std::move(*raw), got->ctx.get(), "localhost", ""));
  peer.join();
  close(srv);
  if (std::filesystem::exists(X509_get_default_cert_file())) {
    EXPECT_GT(count(), 1);
  }
}

TEST_F(FactoryCA, RefusedFiles) {
  std::string big(4 * 1024 * 1024 + 1, 'x');
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string message;
  } rows[] = {
      {"no certificate", [&] { Write("hello\n"); },
       "network.customCaFile contains no PEM certificate"},
      {"only a key block",
       [&] { Write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       "network.customCaFile contains no PEM certificate"},
      {"empty", [&] { Write(""); }, "network.customCaFile contains no PEM certificate"},
      {"too large", [&] { Write(big); }, "network.customCaFile is too large"},
      {"exactly the limit with a certificate",
       [&] { Write(ca_one_ + std::string(4 * 1024 * 1024 - ca_one_.size(), '\n')); }, ""},
      {"a folder",
       [&] {
         std::filesystem::remove(path_);
         std::filesystem::create_directory(path_);
       },
       "cannot read network.customCaFile: read " + path_ + ": Is a directory"},
      {"missing", [&] { std::filesystem::remove(path_); },
       "cannot read network.customCaFile: open " + path_ + ": No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(path_);
    row.make();
    auto got = BuildTLSConfig(path_);
    if (row.message.empty()) {
      EXPECT_TRUE(got) << ErrText(got.error());
      continue;
    }
    ASSERT_FALSE(got);
    auto te = core::As<core::TaskError>(got.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kTLS);
    EXPECT_EQ(te->message, row.message);
  }
}

using FactoryDNS = FactoryFixture;

TEST_F(FactoryDNS, ModesAndTheirErrors) {
  struct Row {
    const char* name;
    std::function<void(core::Settings&)> set;
    std::string err;
    std::string servers;
  } rows[] = {
      {"doh without url", [](auto& s) { s.network.dns = {.mode = "doh"}; },
       "invalid_input: network.dns.dohUrl is empty while dns mode is doh", ""},
      {"doh over http",
       [](auto& s) { s.network.dns = {.mode = "doh", .doh_url = "http://127.0.0.1/q"}; },
       "invalid_input: network.dns.dohUrl must be an https:// URL", ""},
      {"doh", [](auto& s) { s.network.dns = {.mode = " DOH", .doh_url = "https://127.0.0.1/q"}; },
       "", ""},
      {"custom",
       [](auto& s) {
         s.network.dns = {.mode = "custom", .servers = {"127.0.0.1", " ", "[::1]:5353"}};
       },
       "", "127.0.0.1:53,[::1]:5353"},
      {"custom with a bad server",
       [](auto& s) { s.network.dns = {.mode = "custom", .servers = {"https://1.1.1.1"}}; },
       "invalid_input: invalid DNS server https://1.1.1.1 (expected host or host:port; use dns "
       "mode doh for https URLs)",
       ""},
      {"custom without servers", [](auto& s) { s.network.dns = {.mode = "custom"}; },
       "invalid_input: network.dns.servers is empty while dns mode is custom", ""},
      {"system ignores the lists",
       [](auto& s) { s.network.dns = {.mode = "system", .servers = {"bad"}, .doh_url = "x"}; }, "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Change(row.set);
    auto [gen, err] = factory_->Current();
    if (row.err.empty()) {
      EXPECT_FALSE(err) << ErrText(err);
    } else {
      EXPECT_EQ(ErrText(err), row.err);
      auto te = core::As<core::TaskError>(err);
      ASSERT_TRUE(te);
      EXPECT_EQ(te->op, "dns");
      EXPECT_FALSE(factory_->Client({}));
    }
    EXPECT_EQ(gen->dial.dns_servers, row.servers);
    EXPECT_EQ(static_cast<bool>(gen->doh), row.name == std::string("doh"));
  }
}

using FactoryRoutes = FactoryFixture;

TEST_F(FactoryRoutes, ForEveryOption) {
  Change(
      [](core::Settings& s) { s.network.proxy = {.mode = "system", .bypass = {"skip.example"}}; });
  auto gen = Gen();
  struct Row {
    const char* option;
    std::string key;
    std::string describe;
  } rows[] = {
      {"none", "direct", "direct (no proxy)"},
      {" DIRECT ", "direct", "direct (no proxy)"},
      {"manual", "fixed:direct", "proxy direct"},
      {"socks5://127.0.0.1:1080", "fixed:socks5://127.0.0.1:1080", "proxy socks5://127.0.0.1:1080"},
      {"127.0.0.1:3128", "fixed:http://127.0.0.1:3128", "proxy http://127.0.0.1:3128"},
      {"HTTPS://u:p@127.0.0.1", "", "proxy https://127.0.0.1:443 (authenticated)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    auto route = factory_->RouteFor(*gen, row.option);
    ASSERT_TRUE(route) << ErrText(route.error());
    if (!row.key.empty()) {
      EXPECT_EQ(route->key, row.key);
    }
    EXPECT_EQ(route->Describe(), row.describe);
  }
  auto sys = factory_->RouteFor(*gen, "");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->kind, RouteKind::kSystem);
  ASSERT_TRUE(sys->bypass);
  EXPECT_TRUE(sys->bypass->Match("skip.example"));

  auto bad = factory_->RouteFor(*gen, "ftp://127.0.0.1:21");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrText(bad.error()),
            "invalid_input: unsupported proxy scheme ftp (use http, https, socks5 or socks5h)");
}

TEST_F(FactoryRoutes, ManualProxyErrorsOnlyFailTheManualRoute) {
  struct Row {
    const char* name;
    std::string url;
    std::string err;
  } rows[] = {
      {"empty url", "", "invalid_input: network.proxy.url is empty while proxy mode is manual"},
      {"bad scheme", "gopher://127.0.0.1:70",
       "invalid_input: unsupported proxy scheme gopher (use http, https, socks5 or socks5h)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Change([&](core::Settings& s) { s.network.proxy = {.mode = "manual", .url = row.url}; });
    auto [gen, err] = factory_->Current();
    EXPECT_FALSE(err);
    for (const char* option : {"", "manual", " Manual"}) {
      auto client = factory_->Client({.proxy = option});
      ASSERT_FALSE(client);
      EXPECT_EQ(ErrText(client.error()), row.err);
    }
    for (const char* option : {"none", "direct", "system", "http://127.0.0.1:3128"}) {
      EXPECT_TRUE(factory_->Client({.proxy = option})) << option;
    }
  }
}

TEST_F(FactoryRoutes, CacheHoldsThirtyTwoAndEvictsTheLeastRecentlyUsed) {
  auto proxy = [](int i) { return "http://127.0.0.1:" + std::to_string(1000 + i); };
  std::vector<std::shared_ptr<core::HTTPTransport>> first;
  for (int i = 0; i < 32; ++i) {
    auto c = factory_->Client({.proxy = proxy(i)});
    ASSERT_TRUE(c);
    first.push_back((*c)->transport());
  }
  EXPECT_EQ(factory_->CachedTransports(), 32u);
  // Route 0 is used again, so route 1 is now the oldest.
  EXPECT_EQ(factory_->Client({.proxy = proxy(0)}).value()->transport(), first[0]);
  ASSERT_TRUE(factory_->Client({.proxy = proxy(32)}));
  EXPECT_EQ(factory_->CachedTransports(), 32u);
  EXPECT_EQ(factory_->Client({.proxy = proxy(0)}).value()->transport(), first[0]);
  EXPECT_EQ(factory_->Client({.proxy = proxy(2)}).value()->transport(), first[2]);
  // Bringing route 1 back evicts the next oldest, route 3.
  EXPECT_NE(factory_->Client({.proxy = proxy(1)}).value()->transport(), first[1]);
  EXPECT_NE(factory_->Client({.proxy = proxy(3)}).value()->transport(), first[3]);
}

TEST_F(FactoryRoutes, HTTP2ChoiceIsPartOfTheKey) {
  auto h2 = factory_->Client({}).value()->transport();
  auto h1 = factory_->Client({.disable_http2 = true}).value()->transport();
  EXPECT_NE(h2, h1);
  Change([](core::Settings& s) { s.network.enable_http2 = false; });
  // With HTTP/2 off in the settings both choices are the same transport.
  EXPECT_EQ(factory_->Client({}).value()->transport(),
            factory_->Client({.disable_http2 = true}).value()->transport());
  EXPECT_EQ(LogCount("\"http2\":false"), 3);  // two transports and the generation
}

using FactorySlots = FactoryFixture;

TEST_F(FactorySlots, CapAndRateComeFromTheSettings) {
  Change([](core::Settings& s) {
    s.downloads.max_connections_per_host = 1;
    s.network.per_host_requests_per_sec = 2.5;
  });
  auto bg = core::Context::Background();
  auto first = factory_->Acquire(bg, "Example.com:443");
  ASSERT_TRUE(first);
  auto u = factory_->HostUsage("example.com");
  EXPECT_EQ(u.in_use, 1);
  EXPECT_EQ(u.cap, 1);
  EXPECT_EQ(u.requests_per_sec, 2.5);
  {
    auto [ctx, cancel] = core::WithTimeout(bg, 50ms);
    EXPECT_FALSE(factory_->Acquire(ctx, "example.com"));
    cancel();
  }
  // Raising the cap lets a waiter in at Invalidate.
  std::thread waiter([&] {
    auto r = factory_->Acquire(bg, "example.com");
    EXPECT_TRUE(r);
    if (r) (*r)();
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return factory_->HostUsage("example.com").waiting > 0; },
                                     std::chrono::seconds(60)));
  Change([](core::Settings& s) {
    s.downloads.max_connections_per_host = 2;
    s.network.per_host_requests_per_sec = 0;
  });
  factory_->Invalidate();
  waiter.join();
  (*first)();
  EXPECT_EQ(factory_->HostUsage("example.com").in_use, 0);

  EXPECT_EQ(factory_->HostCap("example.com"), 2);
  factory_->SetHostCap("example.com", 1);
  EXPECT_EQ(factory_->HostCap("example.com"), 1);
  factory_->SetHostCap("example.com", 5);
  EXPECT_EQ(factory_->HostCap("example.com"), 2);
  Change([](core::Settings& s) { s.downloads.max_connections_per_host = -1; });
  EXPECT_EQ(factory_->HostCap("example.com"), 5);
  EXPECT_EQ(factory_->HostCap("other.example"), 0);
}

// Raw dials.
using FactoryDial = FactoryFixture;

void Echo(int fd) {
  for (;;) {
    std::string got = netx::testing::ReadSome(fd);
    if (got.empty()) return;
    netx::testing::SendAll(fd, got);
  }
}

TEST_F(FactoryDial, UDPNeverGoesThroughAProxy) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(udp, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Every proxy named here is dead.
  Change([](core::Settings& s) {
    s.network.proxy = {.mode = "manual", .url = "socks5://127.0.0.1:1"};
  });
  auto bg = core::Context::Background();
  for (const char* option : {"", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(option);
    auto c = factory_->DialContextProxy(bg, option, "udp", addr);
    ASSERT_TRUE(c) << ErrText(c.error());
    ASSERT_TRUE((*c)->WriteAll("ping"));
    char buf[16];
    EXPECT_EQ(recv(udp, buf, sizeof buf, 0), 4);
  }
  auto tcp = factory_->DialContext(bg, "tcp", addr);
  ASSERT_FALSE(tcp);
  auto te = core::As<core::TaskError>(tcp.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
  close(udp);
}

TEST_F(FactoryDial, AddressThatDoesNotSplit) {
  auto c = factory_->DialContext(core::Context::Background(), "tcp", "no-port");
  ASSERT_FALSE(c);
  EXPECT_TRUE(ErrText(c.error()).starts_with("dial tcp: ")) << ErrText(c.error());
}

TEST_F(FactoryDial, ThroughSocksAndConnectProxies) {
  netx::testing::Server target(Echo);
  std::string to = "127.0.0.1:" + std::to_string(target.port());
  auto socks = netx::testing::StartMicrosocks();
  if (!socks->ok()) GTEST_SKIP() << "microsocks did not start";
  auto tiny = netx::testing::StartTinyproxy();
  if (!tiny->ok()) GTEST_SKIP() << "tinyproxy did not start";

  std::string socks_url = "socks5h://alice:s3cret@127.0.0.1:" + std::to_string(socks->port);
  std::string http_url = "http://alice:s3cret@127.0.0.1:" + std::to_string(tiny->port);
  Change([&](core::Settings& s) { s.network.proxy = {.mode = "manual", .url = socks_url}; });
  auto bg = core::Context::Background();
  for (const std::string& option : {std::string(), socks_url, http_url, std::string("none")}) {
    SCOPED_TRACE(option);
    auto c = factory_->DialContextProxy(bg, option, "tcp", to);
    ASSERT_TRUE(c) << ErrText(c.error());
    ASSERT_TRUE((*c)->WriteAll("ping"));
    std::string got(4, '\0');
    ASSERT_TRUE((*c)->ReadFull(got));
    EXPECT_EQ(got, "ping");
  }
}

}  // namespace
}  // namespace dovrik::netx
