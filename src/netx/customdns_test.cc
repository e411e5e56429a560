/*
 * Exercises the server-list normalization with a table of entries, then the resolver against a
 * local dnsmasq, a silent UDP socket, unused ports and a temporary hosts file. The resolver tests
 * build it with NewCustomResolver, and two of them also put it into a Dialer to see the lookup
 * from a connection's side. Tests not about the hosts file pass /dev/null for it, so the machine's
 * own entries can't answer in place of the servers.
 */
#include "netx/customdns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/classify.h"
#include "core/errors.h"
#include "netx/dialer.h"
#include "netx/peers_testing.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeDNSServers, Entries) {
  struct Row {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    // Empty marks a row that must succeed; otherwise this is the whole expected message, compared
    // for equality.
    const char* err;
  } rows[] = {
      {"ipv4", {"192.0.2.53"}, {"192.0.2.53:53"}, ""},
      {"ipv6 bracketed", {"[2001:db8::53]"}, {"[2001:db8::53]:53"}, ""},
      {"ipv6 bare", {"2001:db8::53"}, {"[2001:db8::53]:53"}, ""},
      {"zone dropped", {"[fe80::1%eth0]"}, {"[fe80::1]:53"}, ""},
      {"name", {" dns.example "}, {"dns.example:53"}, ""},
      {"name and port", {"dns.example:5353"}, {"dns.example:5353"}, ""},
      {"order and duplicates kept", {"b:1", "", "a", "b:1"}, {"b:1", "a:53", "b:1"}, ""},
      {"url", {"https://dns.example/q"}, {},
       "invalid_input: invalid DNS server https://dns.example/q (expected host or host:port; use dns mode doh for https URLs)"},
      {"blank inside", {"a b"}, {},
       "invalid_input: invalid DNS server a b (expected host or host:port; use dns mode doh for https URLs)"},
      {"port without host", {":53"}, {}, "invalid_input: invalid DNS server :53"},
      {"only blanks", {" ", ""}, {}, "invalid_input: network.dns.servers is empty while dns mode is custom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = NormalizeDNSServers(row.in);
    if (*row.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.err);
      EXPECT_EQ(core::As<core::TaskError>(got.error())->op, "dns");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    }
  }
}

// dnsmasq on a loopback port of its own, answering test.example with 127.0.0.1.
class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    proc_ = testing::StartDnsmasq(port_, {"/test.example/127.0.0.1"});
    // The TCP wait is a readiness probe: dnsmasq serves both protocols on its port, but only TCP
    // shows from outside that it is listening. A skip raised in SetUp also keeps the test body
    // from running.
    if (!proc_->Started() || !proc_->WaitTCP(port_)) GTEST_SKIP() << "dnsmasq did not start";
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port_ = 0;
  std::unique_ptr<testing::Process> proc_;
};

// A UDP socket that receives and never answers.
struct SilentUDP {
  SilentUDP() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    // The port stays 0 in the zeroed address, so bind picks a free one and getsockname reads it
    // back. Because the socket is bound, a query meets silence instead of the refusal a closed
    // port gives.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~SilentUDP() { close(fd); }
  // Drains the socket without blocking, so the count covers only datagrams since the previous
  // call. The failover test depends on this: it reads 1 after the first lookup and 0 after three
  // more.
  int Received() {
    int n = 0;
    char buf[512];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int fd;
  int port;
};

TEST_F(Dnsmasq, ResolvesAndDialsThroughTheServers) {
  auto r = NewCustomResolver({Addr()}, "/dev/null");
  ASSERT_TRUE(r) << r.error().Message();
  auto bg = core::Context::Background();
  // Mixed case and the trailing dot must still match the name dnsmasq was given.
  auto ips = (*r)->LookupIP(bg, "ip", "Test.Example.");
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "127.0.0.1");

  testing::Server target([](int fd) { testing::SendAll(fd, "ok"); });
  Dialer d;
  d.resolver = *r;
  d.dns_servers = Addr();
  auto c = d.DialDirect(bg, "tcp", "test.example:" + std::to_string(target.port()));
  ASSERT_TRUE(c) << c.error().Message();
  char buf[2];
  ASSERT_TRUE((*c)->ReadFull(buf));
  EXPECT_EQ(std::string(buf, 2), "ok");
}

TEST_F(Dnsmasq, FailsOverFromASilentServerAndStays) {
  SilentUDP dead;
  // The silent server goes first because the rotation starts at index 0.
  auto r = NewCustomResolver({dead.Addr(), Addr()}, "/dev/null");
  ASSERT_TRUE(r);
  auto bg = core::Context::Background();
  auto first = (*r)->LookupIP(bg, "ip4", "test.example");  // waits out one exchange on the dead one
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(dead.Received(), 1);
  for (int i = 0; i < 3; ++i) {
    auto again = (*r)->LookupIP(bg, "ip4", "test.example");
    ASSERT_TRUE(again) << again.error().Message();
  }
  EXPECT_EQ(dead.Received(), 0);  // later lookups go straight to the second server
}

TEST(CustomDNS, AllServersRefusingNameTheConfiguredServers) {
  // Nothing listens on these UDP ports, so loopback refuses the queries and the test needs no
  // timeout.
  int p1 = testing::FreePort(SOCK_DGRAM), p2 = testing::FreePort(SOCK_DGRAM);
  std::vector<std::string> servers = {"127.0.0.1:" + std::to_string(p1), "127.0.0.1:" + std::to_string(p2)};
  auto r = NewCustomResolver(servers, "/dev/null");
  ASSERT_TRUE(r);
  Dialer d;
  d.resolver = *r;
  d.dns_servers = servers[0] + "," + servers[1];
  auto c = d.DialDirect(core::Context::Background(), "tcp", "nothing.example:80");
  ASSERT_FALSE(c);
  auto dns = core::As<core::DNSError>(c.error());
  ASSERT_TRUE(dns) << c.error().Message();
  // The error must carry the configured list, both servers joined by a comma, and not just the one
  // tried last.
  EXPECT_EQ(dns->server, d.dns_servers);
  EXPECT_TRUE(c.error().Message().starts_with("dial tcp: lookup nothing.example on " + d.dns_servers + ": "))
      << c.error().Message();
  EXPECT_EQ(core::ClassifyNetError(c.error(), "connect", "nothing.example")->kind, core::ErrorKind::kDNS);
}

TEST(CustomDNS, HostsFileFirst) {
  auto path = std::filesystem::temp_directory_path() / ("netx-hosts-" + std::to_string(getpid()));
  {
    // The name stands under two addresses, with an alias and a trailing comment on the first line;
    // the ip6 lookup below must pick only the second.
    std::ofstream(path) << "# comment\n192.0.2.10 box.lan box # trailing\n2001:db8::10 box.lan\n";
  }
  // The single server is a loopback port not expected to answer, so the address has to come from
  // the file.
  auto r = NewCustomResolver({"127.0.0.1:1"}, path.string());
  ASSERT_TRUE(r);
  auto ips = (*r)->LookupIP(core::Context::Background(), "ip6", "BOX.lan.");
  ASSERT_TRUE(ips);
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "2001:db8::10");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace dovrik::netx
