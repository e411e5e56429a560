#include "netx/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netx/interfaces.h"
#include "netx/peers_testing.h"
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

TEST(TcpProbeTest, ConnectsToLoopbackListener) {
  testing::Server server([](int) {});
  EXPECT_TRUE(TcpProbe(core::Context::Background(),
                       "http://127.0.0.1:" + std::to_string(server.port()) + "/")
                  .has_value());
  int port = testing::FreePort();
  EXPECT_FALSE(
      TcpProbe(core::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/")
          .has_value());
}

}  // namespace
}  // namespace dovrik::netx
