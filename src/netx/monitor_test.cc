#include "netx/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netx/factory_testing.h"
#include "netx/interfaces.h"
#include "netx/peers_testing.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::netx {
namespace {

using core::ErrorKind;
using core::NetInterface;

TEST(InterfacesTest, FilterDropsVirtualAndNonGlobal) {
  std::vector<NetInterface> list = {
      {"vEthernet (WSL)", true, {"172.20.0.1/20"}},
      {" Docker0 ", true, {"172.17.0.1/16"}},
      {"lo0", true, {"10.0.0.1/8"}},
      {"wlan0", false, {"10.1.1.5/24"}},
      {"Ethernet", true, {"192.168.1.10/24", "fe80::1/64", "169.254.3.3/16", "ff02::1"}},
  };
  auto filtered = FilterInterfaces(list);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].name, "Ethernet");
  EXPECT_EQ(filtered[0].addrs, std::vector<std::string>{"192.168.1.10/24"});
  EXPECT_EQ(filtered[1].name, "wlan0");
  EXPECT_TRUE(HasUsableLink(filtered));
  // The down interface is listed but adds nothing to the signature.
  EXPECT_EQ(AddrSignature(filtered), "Ethernet=192.168.1.10");
}

TEST(InterfacesTest, VirtualNames) {
  struct Row {
    const char* name;
    bool is_virtual;
  } rows[] = {{"lo", true},       {"lo:1", true},    {"LOOPBACK Pseudo", true},
              {"veth12ab", true}, {"zt3jn", true},   {"VMware Network Adapter", true},
              {"eth0", false},    {"enp3s0", false}, {"wlp2s0", false},
              {"local", false},   {"Wi-Fi", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsVirtualInterface(row.name), row.is_virtual);
  }
}

TEST(InterfacesTest, SignatureKeepsIPv6PrefixOnly) {
  std::vector<NetInterface> a = {
      {"eth0", true, {"2001:db8:1:2::10/64", "2001:db8:1:2:abcd::1/64", "::ffff:10.0.0.2"}}};
  EXPECT_EQ(AddrSignature(a), "eth0=10.0.0.2,eth0=2001:db8:1:2::/64");
  std::vector<NetInterface> b = {{"eth0", true, {"2001:db8:1:2:9999::7/64", "10.0.0.2/8"}}};
  EXPECT_EQ(AddrSignature(b), AddrSignature(a));
  EXPECT_FALSE(IsGlobalAddr(ParseAddr("0.0.0.0")));
  EXPECT_FALSE(IsGlobalAddr(ParseAddr("255.255.255.255")));
  EXPECT_TRUE(IsGlobalAddr(ParseAddr("[fd00::1%eth0]")));
  EXPECT_FALSE(IsGlobalAddr(ParseAddr("not an address")));
}

TEST(InterfacesTest, OSInterfacesSkipsLoopback) {
  auto list = OSInterfaces();
  ASSERT_TRUE(list.has_value());
  for (const auto& iface : *list) EXPECT_NE(iface.name, "lo");
}

// A monitor over a fake clock, fake interfaces and a probe that answers on command.
class MonitorTest : public ::testing::Test {
 protected:
  void Make(MonitorOptions opts = {}) {
    opts.clock = &clock_;
    opts.interfaces = [this]() -> core::Result<std::vector<NetInterface>> {
      std::lock_guard lock(mu_);
      if (list_fails_) return core::Fail(core::Error::New("no netlink"));
      return ifaces_;
    };
    opts.settings = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    opts.probe = [this](const core::Context&, const std::string&) -> core::Result<void> {
      ++probes_;
      if (probe_ok_) return {};
      return core::Fail(core::Error::New("refused"));
    };
    monitor_ = std::make_unique<Monitor>(std::move(opts));
  }
  void SetIfaces(std::vector<NetInterface> list) {
    std::lock_guard lock(mu_);
    ifaces_ = std::move(list);
  }
  void SetURL(std::string url) {
    std::lock_guard lock(mu_);
    settings_.network.connectivity_check_url = std::move(url);
  }
  // Waits (real time) until the status satisfies pred.
  template <class P>
  bool WaitFor(P pred) {
    return testsupport::WaitUntil([&] { return pred(monitor_->Status()); });
  }

  core::FakeClock clock_;
  std::mutex mu_;
  std::vector<NetInterface> ifaces_{{"eth0", true, {"192.168.1.10/24"}}};
  bool list_fails_ = false;
  core::Settings settings_ = core::DefaultSettings("/tmp");
  std::atomic<bool> probe_ok_{true};
  std::atomic<int> probes_{0};
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, ListingFailureAssumesLink) {
  list_fails_ = true;
  Make();
  monitor_->Start(core::Context::Background());
  EXPECT_TRUE(monitor_->Status().online);
  EXPECT_EQ(monitor_->Status().reason, "");
}

TEST_F(MonitorTest, OnlyVirtualAdaptersIsLinkDown) {
  ifaces_ = {{"vEthernet (WSL)", true, {"172.20.0.1/20"}}};
  Make();
  monitor_->Start(core::Context::Background());
  auto st = monitor_->Status();
  EXPECT_FALSE(st.online);
  EXPECT_EQ(st.reason, "link_down");
}

TEST_F(MonitorTest, NetworkChangeReasons) {
  Make();
  monitor_->Start(core::Context::Background());
  auto [queue, unsubscribe] = monitor_->Subscribe();
  struct Row {
    const char* name;
    std::vector<NetInterface> list;
    bool online;
    const char* reason;
  } rows[] = {
      {"new address", {{"eth0", true, {"192.168.1.11/24"}}}, true, "ip_changed"},
      {"link lost", {{"eth0", false, {"192.168.1.11/24"}}}, false, "link_down"},
      {"still none",
       {{"eth0", true, {"fe80::1/64"}}, {"wlan0", false, {"10.0.0.1/8"}}},
       false,
       "link_down"},  // same (empty) signature: nothing published
      {"link back", {{"wlan0", true, {"10.0.0.1/8"}}}, true, "link_up"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetIfaces(row.list);
    monitor_->EvaluateForTest();
    auto st = monitor_->Status();
    EXPECT_EQ(st.online, row.online);
    EXPECT_EQ(st.reason, row.reason);
  }
  EXPECT_EQ(queue->Size(), 3u);
  unsubscribe();
  unsubscribe();
  EXPECT_TRUE(queue->IsClosed());
}

TEST_F(MonitorTest, FailuresNeedThresholdAndTwoHosts) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, ErrorKind>> reports;
    bool offline;
  } rows[] = {
      {"four hosts",
       {{"a", ErrorKind::kConnectionRefused},
        {"b", ErrorKind::kDNS},
        {"c", ErrorKind::kOffline},
        {"d", ErrorKind::kDNS}},
       false},
      {"five from two",
       {{"a", ErrorKind::kDNS},
        {"A.:80", ErrorKind::kDNS},
        {"[a]:1", ErrorKind::kDNS},
        {"a", ErrorKind::kDNS},
        {"b", ErrorKind::kDNS}},
       true},
      {"five from one",
       {{"a", ErrorKind::kDNS},
        {"A", ErrorKind::kDNS},
        {"a.", ErrorKind::kDNS},
        {"a:443", ErrorKind::kDNS},
        {"a", ErrorKind::kDNS}},
       false},
      {"five anonymous",
       {{"", ErrorKind::kDNS},
        {"", ErrorKind::kDNS},
        {"", ErrorKind::kDNS},
        {"", ErrorKind::kDNS},
        {"", ErrorKind::kDNS}},
       true},
      {"uncounted kinds",
       {{"a", ErrorKind::kTimeout},
        {"b", ErrorKind::kNetwork},
        {"c", ErrorKind::kTLS},
        {"d", ErrorKind::kHTTP},
        {"e", ErrorKind::kTimeout}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make();
    monitor_->Start(core::Context::Background());
    for (const auto& [host, kind] : row.reports) monitor_->ReportHostFailure(host, kind);
    auto st = monitor_->Status();
    EXPECT_EQ(st.online, !row.offline);
    if (row.offline) {
      EXPECT_EQ(st.reason, "failures");
    }
    monitor_->Close();
  }
}

TEST_F(MonitorTest, PassiveRecheckBacksOff) {
  Make();
  monitor_->Start(core::Context::Background());
  auto fail5 = [&] {
    for (int i = 0; i < 5; ++i) monitor_->ReportHostFailure(i % 2 ? "a" : "b", ErrorKind::kDNS);
  };
  fail5();
  ASSERT_FALSE(monitor_->Status().online);
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitFor([](const auto& st) { return st.online && st.reason == "recheck"; }));
  fail5();
  ASSERT_FALSE(monitor_->Status().online);
  clock_.Advance(std::chrono::seconds(2));
  monitor_->EvaluateForTest();
  EXPECT_FALSE(monitor_->Status().online) << "the second back-off lasts 4 s";
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitFor([](const auto& st) { return st.online; }));
  // A success ends a passive offline state at once.
  fail5();
  ASSERT_FALSE(monitor_->Status().online);
  monitor_->ReportSuccess("a");
  EXPECT_TRUE(monitor_->Status().online);
  EXPECT_EQ(monitor_->Status().reason, "probe_ok");
}

TEST_F(MonitorTest, ProbeFailsAndRecovers) {
  SetURL("ftp://example.test/");
  Make();
  monitor_->Start(core::Context::Background());
  EXPECT_EQ(probes_.load(), 0) << "an ftp URL is no probe URL";
  probe_ok_ = false;
  SetURL(" https://check.test/ok ");
  monitor_->EvaluateForTest();
  ASSERT_TRUE(WaitFor([](const auto& st) { return !st.online && st.reason == "probe_failed"; }));
  probe_ok_ = true;
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitFor([](const auto& st) { return st.online && st.reason == "probe_ok"; }));
}

TEST_F(MonitorTest, MeteredModes) {
  struct Row {
    const char* mode;
    bool metered;
  } rows[] = {{"ON ", true}, {"off", false}, {"auto", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    settings_.network.metered.mode = row.mode;
    Make();
    monitor_->Start(core::Context::Background());
    EXPECT_EQ(monitor_->Status().metered, row.metered);
    if (row.metered) {
      EXPECT_EQ(monitor_->Status().reason, "metered_changed");
    }
    monitor_->Close();
  }
}

TEST_F(MonitorTest, SlowSubscriberKeepsNewestEight) {
  Make();
  monitor_->Start(core::Context::Background());
  auto [queue, unsubscribe] = monitor_->Subscribe();
  for (int i = 0; i < 12; ++i) {
    SetIfaces({{"eth0", i % 2 == 0, {"192.168.1.10/24"}}});
    monitor_->EvaluateForTest();
  }
  EXPECT_EQ(queue->Size(), 8u);
  auto first = queue->TryReceive();
  ASSERT_TRUE(first);
  // Eleven statuses were published (the first evaluation changed nothing); 4..11 remain.
  EXPECT_TRUE(first->online);
  monitor_->Close();
  EXPECT_TRUE(queue->IsClosed());
  unsubscribe();
  auto [closed, noop] = monitor_->Subscribe();
  EXPECT_TRUE(closed->IsClosed());
  noop();
}

// The probe over the real client factory against loopback servers, with the factory's log.
class ProbeTest : public testing::FactoryFixture {
 protected:
  void SetUp() override {
    testing::FactoryFixture::SetUp();
    auto srv = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
  }
  // A monitor over the fixture's factory, settings and clock, with one usable interface.
  std::unique_ptr<Monitor> MakeMonitor() {
    return std::make_unique<Monitor>(
        MonitorOptions{.settings =
                           [this] {
                             std::lock_guard lock(mu_);
                             return std::make_shared<const core::Settings>(settings_);
                           },
                       .factory = factory_,
                       .logger = logger_,
                       .clock = &clock_,
                       .interfaces = []() -> core::Result<std::vector<NetInterface>> {
                         return std::vector<NetInterface>{{"eth0", true, {"192.168.1.10/24"}}};
                       }});
  }
  // Whether one log line holds every one of parts.
  bool Logged(std::initializer_list<std::string_view> parts) {
    for (const auto& line : log_->Lines()) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  core::Logger logger_{core::NewJSONHandler(log_, {.level = core::Level::kDebug})};
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
};

TEST_F(ProbeTest, OnlyAFinalSuccessStatusIsOnline) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/ok"}, {"body", "fine"}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/empty"}, {"status", 204}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/portal"}, {"redirect", "/login"}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/login"}, {"body", "<form>sign in</form>"}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/err"}, {"status", 500}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/gone"}, {"status", 404}}));
  // Far more than any socket buffers hold: the server can send it all only to a reader of all.
  constexpr int64_t kBig = 32 << 20;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/big"}, {"generate", {{"seed", 1}, {"size", kBig}}}}));
  struct Row {
    std::string path;
    bool ok;
    std::string logged;  // an attribute of the "connectivity probe failed" line
  } rows[] = {
      {"/ok", true, ""},
      {"/empty", true, ""},
      // The portal's redirect is followed; its page answers 200, which counts as online.
      {"/portal", true, ""},
      {"/big", true, ""},
      {"/err?token=s3cr3t", false, "\"status\":500"},
      {"/gone", false, "\"status\":404"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(srv_->ClearLog());
    auto got = ProbeConnectivity(core::Context::Background(), *factory_, logger_,
                                 std::chrono::seconds(5), srv_->Url(row.path));
    EXPECT_EQ(got.has_value(), row.ok) << (got ? "" : got.error().Message());
    auto seen = srv_->Log();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].Header("User-Agent").value_or(""), "Dovrik/1.2.3");
    EXPECT_EQ(seen[0].Header("Cache-Control").value_or(""), "no-cache");
    if (row.path == "/big") {
      EXPECT_LT(seen[0].bytes_sent, kBig) << "the body is read only in part";
    }
    if (!row.logged.empty()) {
      EXPECT_TRUE(Logged({"connectivity probe failed", row.logged})) << log_->Contents();
    }
  }
  EXPECT_EQ(log_->Contents().find("s3cr3t"), std::string::npos) << "the URL is logged redacted";

  std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  EXPECT_FALSE(ProbeConnectivity(core::Context::Background(), *factory_, logger_,
                                 std::chrono::seconds(5), refused));
  EXPECT_TRUE(Logged({"connectivity probe failed", "\"kind\":\"connection_refused\""}))
      << log_->Contents();
}

TEST_F(ProbeTest, TheProbeResolvesAndVerifiesAsTheNetworkSettingsSay) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/ok"}, {"body", "fine"}}));
  auto tls = testsupport::HTTPTestServer::Start({.tls = true});
  ASSERT_TRUE(tls) << tls.error().Message();
  ASSERT_TRUE((*tls)->SetRoute({{"path", "/ok"}, {"body", "fine"}}));
  int dns_port = testing::FreePort();
  auto dnsmasq = testing::StartDnsmasq(dns_port, {"/check.test/127.0.0.1"});
  if (!dnsmasq->Started() || !dnsmasq->WaitTCP(dns_port)) GTEST_SKIP() << "dnsmasq did not start";
  struct Row {
    std::string name;
    std::string url;
    std::function<void(core::Settings&)> set;
  } rows[] = {
      {"a name only the custom DNS servers know",
       "http://check.test:" + std::to_string(srv_->Port()) + "/ok",
       [&](core::Settings& s) {
         s.network.dns = {.mode = "custom", .servers = {"127.0.0.1:" + std::to_string(dns_port)}};
       }},
      {"a certificate only the custom CA vouches for", (*tls)->Url("/ok"),
       [&](core::Settings& s) { s.network.custom_ca_file = (*tls)->CAFile(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Change([](core::Settings& s) {
      s.network.dns = {};
      s.network.custom_ca_file.clear();
    });
    EXPECT_FALSE(ProbeConnectivity(core::Context::Background(), *factory_, logger_,
                                   std::chrono::seconds(5), row.url));
    Change(row.set);
    auto got = ProbeConnectivity(core::Context::Background(), *factory_, logger_,
                                 std::chrono::seconds(5), row.url);
    EXPECT_TRUE(got) << got.error().Message();
  }
}

TEST_F(ProbeTest, AServerAnsweringErrorsIsOffline) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/"}, {"prefix", true}, {"status", 500}}));
  Change([&](core::Settings& s) { s.network.connectivity_check_url = srv_->Url("/check"); });
  auto monitor = MakeMonitor();
  monitor->Start(core::Context::Background());
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto st = monitor->Status();
    return !st.online && st.reason == "probe_failed";
  }));
  EXPECT_FALSE(srv_->Log("/check").empty());
}

TEST_F(ProbeTest, AServerOnlyTheProxyReachesIsOnlineThroughTheProxy) {
  // Answers only connections from 127.0.0.2, where the proxy's outgoing connections come from.
  std::atomic<int> direct{0};
  testing::Server only_proxied([&](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (ntohl(peer.sin_addr.s_addr) != 0x7f000002) {
      ++direct;
      return;
    }
    testing::ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto socks = testing::StartMicrosocksFrom("127.0.0.2");
  if (!socks->ok()) GTEST_SKIP() << "microsocks did not start";
  Change([&](core::Settings& s) {
    s.network.connectivity_check_url =
        "http://127.0.0.1:" + std::to_string(only_proxied.port()) + "/check";
  });
  auto monitor = MakeMonitor();
  monitor->Start(core::Context::Background());
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto st = monitor->Status();
    return !st.online && st.reason == "probe_failed";
  }));
  EXPECT_GE(direct.load(), 1);

  Change([&](core::Settings& s) {
    s.network.proxy = {.mode = "manual",
                       .url = "socks5://alice:s3cret@127.0.0.1:" + std::to_string(socks->port)};
  });
  clock_.Advance(std::chrono::seconds(2));  // a failed probe is repeated at the next tick
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto st = monitor->Status();
    return st.online && st.reason == "probe_ok";
  }));
}

}  // namespace
}  // namespace dovrik::netx
