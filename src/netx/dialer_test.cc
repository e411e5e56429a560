/*
 * Runs the dialer against loopback servers and checks who answers, which family wins and the exact
 * error text. The race tests need one port number that serves IPv6 while IPv4 refuses or hangs on
 * it, so they skip when the port cannot be arranged. The remaining tests feed values straight into
 * the time-out, family-splitting and error-mapping functions and open no connection.
 */
#include "netx/dialer.h"

#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/errors.h"
#include "netx/peers_testing.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::Server;

// Answers "hi" and closes.
void Greet(int fd) { testing::SendAll(fd, "hi"); }

// Ends only when Read reports an error, the end of the stream included, so the peer must close, as
// Greet does.
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Dialer, DirectToLiterals) {
  Server v4(Greet), v6(Greet, true);
  Dialer d;
  auto bg = core::Context::Background();
  auto a = d.DialDirect(bg, "tcp", "127.0.0.1:" + std::to_string(v4.port()));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(ReadAll(**a), "hi");
  auto b = d.DialDirect(bg, "tcp", "[::1]:" + std::to_string(v6.port()));
  ASSERT_TRUE(b) << b.error().Message();
  // The address is printed with brackets, in the form that DialDirect accepts.
  EXPECT_EQ((*b)->RemoteAddr(), "[::1]:" + std::to_string(v6.port()));
  // The system resolver: localhost.
  auto c = d.DialDirect(bg, "tcp4", "localhost:" + std::to_string(v4.port()));
  // "tcp4" leaves out any ::1 that localhost may resolve to, where this server does not listen.
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ReadAll(**c), "hi");
}

TEST(Dialer, Failures) {
  Dialer d;
  d.connect = 2s;
  auto bg = core::Context::Background();
  int closed = testing::FreePort();
  auto refused = d.DialDirect(bg, "tcp", "127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  // Classification has to find the system error beneath the "dial tcp" wrapping.
  EXPECT_EQ(core::ClassifyNetError(refused.error(), "connect", "h")->kind,
            core::ErrorKind::kConnectionRefused);

  // The mode turns "tcp" into "tcp6" before the literal is examined, hence the network in the
  // message, and the family check fails before any connection is tried.
  Dialer v6only;
  v6only.ip_mode = "ipv6";
  auto wrong_family = v6only.DialDirect(bg, "tcp", "127.0.0.1:80");
  ASSERT_FALSE(wrong_family);
  EXPECT_EQ(wrong_family.error().Message(), "dial tcp6: address 127.0.0.1: no suitable address found");

  auto bad = d.DialDirect(bg, "tcp", "no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "dial tcp: address no-port: missing port in address");

  // There is no address to name here, so the text lacks the "address ...:" part seen above.
  auto none = d.DialIPs(bg, "tcp", {}, 80);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "dial tcp: no suitable address found");

  // Cancelled before the dial, so the result does not depend on whether something listens on port
  // 80.
  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  auto cancelled = d.DialDirect(ctx, "tcp", "127.0.0.1:80");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(core::ClassifyNetError(cancelled.error(), "connect", "h")->kind,
            core::ErrorKind::kCanceled);
}

TEST(Dialer, FamilyRace) {
  Dialer d;
  d.connect = 3s;
  auto bg = core::Context::Background();
  IP v6addr = *ParseIP("::1");
  // IPv4 refuses at once: IPv6 is tried at once and wins.
  Server v6b(Greet, true);
  int port = v6b.port();
  // The case needs IPv4 to refuse; a listener there would win the race as the primary.
  if (testing::PortOpen(port)) GTEST_SKIP() << "port " << port << " is also open on IPv4";
  // The checks tell which family won; the time taken is not measured.
  auto refused4 = d.DialIPs(bg, "tcp", {IP::V4(127, 0, 0, 1), v6addr}, static_cast<uint16_t>(port));
  ASSERT_TRUE(refused4) << refused4.error().Message();
  EXPECT_EQ((*refused4)->RemoteAddr(), "[::1]:" + std::to_string(port));

  // Only IPv6 addresses: dialled without waiting, as the primary family.
  auto only6 = d.DialIPs(bg, "tcp", {v6addr}, static_cast<uint16_t>(port));
  ASSERT_TRUE(only6);

  // Both fail: the primary (IPv4) error is reported.
  int closed = testing::FreePort();
  // IPv6 is listed first on purpose: DialIPs makes IPv4 the primary whatever the input order, so
  // its error is the one expected.
  auto both = d.DialIPs(bg, "tcp", {v6addr, IP::V4(127, 0, 0, 1)}, static_cast<uint16_t>(closed));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
}

// Covers the timer branch of RaceFamilies: the primary neither connects nor fails, so only the end
// of the delay can start the fallback.
TEST(Dialer, SlowIPv4LosesToIPv6) {
  // IPv4 address of a server that never completes the handshake (full backlog); IPv6 answers.
  Server stuck(nullptr, false, 0);
  auto bg = core::Context::Background();
  std::vector<ConnPtr> fillers;
  for (int i = 0; i < 4; ++i) {
    auto c = DialAddr(bg, "tcp", IP::V4(127, 0, 0, 1), static_cast<uint16_t>(stuck.port()), 200ms);
    if (c) fillers.push_back(std::move(*c));
  }
  Server v6(Greet, true);
  // The race dials one port for both families; bind the IPv6 server first and find a stuck
  // IPv4 listener on the same port.
  int port = v6.port();
  int s4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind means that another socket holds the port on IPv4, and the hanging peer cannot be
  // set up.
  if (bind(s4, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s4);
    GTEST_SKIP() << "IPv4 port " << port << " is taken";
  }
  // The smallest backlog fills after very few connections; on Linux further handshakes then go
  // unanswered instead of being refused.
  listen(s4, 0);
  // Connections that succeed are kept open in fillers so that they go on occupying the queue; the
  // others give up after 200 ms.
  for (int i = 0; i < 4; ++i) {
    auto c = DialAddr(bg, "tcp", IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port), 200ms);
    if (c) fillers.push_back(std::move(*c));
  }
  Dialer d;
  d.connect = 5s;
  // The 5 s limit leaves ample room after the 300 ms delay, so IPv6 answers long before the IPv4
  // attempt would time out.
  auto won = d.DialIPs(bg, "tcp", {IP::V4(127, 0, 0, 1), *ParseIP("::1")}, static_cast<uint16_t>(port));
  ASSERT_TRUE(won) << won.error().Message();
  EXPECT_EQ((*won)->RemoteAddr(), "[::1]:" + std::to_string(port));
  close(s4);
}

// The floor row has an even share of 1 s, raised to 2 s; the short remainder is below the floor
// and is returned whole. Without a deadline the number of addresses plays no part.
TEST(Dialer, AttemptTimeouts) {
  struct Row {
    const char* name;
    std::optional<core::Duration> left;
    size_t n;
    core::Duration want;
  } rows[] = {
      {"share", 20s, 5, 4s},
      {"floor of 2 s", 5s, 5, 2s},
      {"short remainder", 1500ms, 5, 1500ms},
      {"no deadline", std::nullopt, 3, 15s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AttemptTimeout(15s, row.left, row.n), row.want);
  }
}

TEST(Dialer, SplitFamilies) {
  std::vector<IP> ips = {*ParseIP("::1"), IP::V4(1, 2, 3, 4), *ParseIP("::ffff:5.6.7.8"),
                         *ParseIP("2001:db8::1")};
  auto [v4, v6] = SplitFamilies("tcp", ips);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[1].String(), "5.6.7.8");
  EXPECT_EQ(v6.size(), 2u);
  EXPECT_TRUE(SplitFamilies("tcp6", ips).first.empty());
  EXPECT_TRUE(SplitFamilies("tcp4", ips).second.empty());
}

TEST(ProxyError, Decisions) {
  ProxySpec proxy{"socks5", "proxy.example:1080"};
  auto bg = core::Context::Background();
  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  // The ended context outranks the error passed in, whatever that says.
  EXPECT_TRUE(core::Is(ProxyError(ctx, proxy, core::Error::New("x")), core::ErrCanceled));

  core::Error auth = ProxyError(bg, proxy, core::Error::New("username/password authentication failed"));
  auto te = core::As<core::TaskError>(auth);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
  // Decided by the word "authentication" in the text.
  EXPECT_FALSE(te->retryable);
  EXPECT_EQ(te->host, "proxy.example");
  EXPECT_EQ(auth.Message(),
            "proxy: proxy socks5://proxy.example:1080: username/password authentication failed");

  // A refused connection has neither of the phrases that rule out a retry.
  core::Error refused = ProxyError(bg, proxy, core::SysErr("connect", ECONNREFUSED));
  EXPECT_TRUE(core::As<core::TaskError>(refused)->retryable);
  EXPECT_FALSE(core::As<core::TaskError>(ProxyError(bg, proxy, core::Error::New("no acceptable authentication methods")))->retryable);

  // The lookup names a host other than the proxy's, so the very same error must come back.
  core::Error target_dns = DNSErr("no such host", "target.example", "", false, true);
  EXPECT_EQ(ProxyError(bg, proxy, target_dns), target_dns);
  // Matches proxy.Host(), the address without its port, and so counts as a failure of the proxy.
  core::Error proxy_dns = DNSErr("no such host", "proxy.example", "", false, true);
  EXPECT_EQ(core::As<core::TaskError>(ProxyError(bg, proxy, proxy_dns))->kind, core::ErrorKind::kProxy);
}

TEST(Dialer, CustomServersNamedInDNSErrors) {
  Dialer d;
  d.dns_servers = "192.0.2.53:53,[2001:db8::53]:53";
  // The lookup failure sits inside a network error: its server is replaced, while the name, the
  // reason and the outer "dial tcp" stay.
  core::Error e = d.FixDNSError(NetErr("dial tcp", "", DNSErr("i/o timeout", "x.example", "127.0.0.53:53", true, false)));
  EXPECT_EQ(e.Message(), "dial tcp: lookup x.example on 192.0.2.53:53,[2001:db8::53]:53: i/o timeout");
}

}  // namespace
}  // namespace dovrik::netx
