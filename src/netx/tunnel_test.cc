/*
 * Drives Dialer's SOCKS5 and CONNECT dials through real proxies and a scripted one, and checks
 * both the bytes that come through and the errors that come back. The two fixtures start a proxy
 * process for each test and skip the test when it does not start. FakeProxy gives exact replies,
 * or none, where a test needs to control the proxy's side. Failures are judged by error type,
 * kind, code, retryable flag and message text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/classify.h"
#include "core/errors.h"
#include "netx/dialer.h"
#include "netx/peers_testing.h"
#include "support/wait.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::Server;

// An FTP-like target: a banner, then an echo of whatever arrives.
void BannerEcho(int fd) {
  // The target speaks first, so the banner shows that the tunnel carries data before the client
  // has sent any.
  testing::SendAll(fd, "220 ready\r\n");
  for (;;) {
    std::string got = testing::ReadSome(fd);
    if (got.empty()) return;
    testing::SendAll(fd, got);
  }
}

std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto ok = c.ReadFull(out);
  // A failure comes back as its message in angle brackets, so the caller's EXPECT_EQ prints the
  // reason instead of a bare mismatch.
  return ok ? out : "<" + ok.error().Message() + ">";
}

std::string Target(const Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

class Microsocks : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::StartMicrosocks();
    port_ = peer_->port;
    if (!peer_->ok()) GTEST_SKIP() << "microsocks did not start";
  }
  ProxySpec ProxyFor(std::string scheme, std::string user, std::string pass) {
    ProxySpec p{scheme, "127.0.0.1:" + std::to_string(port_), user, pass};
    // Either one turns authentication on. With both empty only method 0 is offered, which the "no
    // credentials" row relies on.
    p.auth = !user.empty() || !pass.empty();
    return p;
  }
  int port_ = 0;
  std::unique_ptr<testing::ProxyPeer> peer_;
};

TEST_F(Microsocks, TunnelsWithBothResolutions) {
  Server target(BannerEcho);
  Dialer d;
  auto bg = core::Context::Background();
  // With socks5h the name localhost goes to the proxy; with socks5 it is looked up here and the
  // proxy gets addresses. The same bytes must come through both ways.
  for (const char* scheme : {"socks5h", "socks5"}) {
    SCOPED_TRACE(scheme);
    auto c = d.DialSOCKS(bg, ProxyFor(scheme, "alice", "s3cret"), "tcp",
                         "localhost:" + std::to_string(target.port()));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(ReadN(**c, 11), "220 ready\r\n");
    ASSERT_TRUE((*c)->WriteAll("ping"));
    EXPECT_EQ(ReadN(**c, 4), "ping");
  }
}

TEST_F(Microsocks, Refusals) {
  Server target(BannerEcho);
  Dialer d;
  auto bg = core::Context::Background();
  std::string proxy = "127.0.0.1:" + std::to_string(port_);
  // The rows fail at three stages: the password exchange, the choice of method, and the reply to
  // the connect request, where code 5 becomes "unknown error connection refused". Only the last
  // may be retried.
  struct Row {
    const char* name;
    ProxySpec proxy_spec;
    std::string to;
    std::string tail;
    bool retryable;
  } rows[] = {
      {"wrong password", ProxyFor("socks5h", "alice", "nope"), Target(target),
       "username/password authentication failed", false},
      {"no credentials", ProxyFor("socks5h", "", ""), Target(target), "no acceptable authentication methods",
       false},
      {"target refuses", ProxyFor("socks5h", "alice", "s3cret"),
       "127.0.0.1:" + std::to_string(testing::FreePort()), "unknown error connection refused", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = d.DialSOCKS(bg, row.proxy_spec, "tcp", row.to);
    ASSERT_FALSE(c);
    auto te = core::As<core::TaskError>(c.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->message, "proxy socks5h://" + proxy + ": socks connect tcp " + proxy + "->" +
                               row.to + ": " + row.tail);
  }
}

// The lookup fails before the proxy is dialled, so nothing has to listen on port 1. The error must
// not be a TaskError: that would mean DialSOCKS had wrapped it as a proxy failure. Names under
// .invalid are reserved and do not resolve.
TEST(SocksTunnel, LocalResolutionFailureStaysDNS) {
  Dialer d;
  d.connect = 2s;
  ProxySpec p{"socks5", "127.0.0.1:1"};
  auto c = d.DialSOCKS(core::Context::Background(), p, "tcp", "no-such-name.invalid:80");
  ASSERT_FALSE(c);
  EXPECT_FALSE(core::As<core::TaskError>(c.error()));
  auto dns = core::As<core::DNSError>(c.error());
  ASSERT_TRUE(dns);
  EXPECT_TRUE(dns->not_found);
}

class Tinyproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::StartTinyproxy();
    port_ = peer_->port;
    if (!peer_->ok()) GTEST_SKIP() << "tinyproxy did not start";
  }
  ProxySpec ProxyFor(std::string user, std::string pass) {
    ProxySpec p{"http", "127.0.0.1:" + std::to_string(port_), user, pass};
    p.auth = !user.empty();
    return p;
  }
  int port_ = 0;
  std::unique_ptr<testing::ProxyPeer> peer_;
};

TEST_F(Tinyproxy, ConnectWithBasicAuth) {
  Server target(BannerEcho);
  Dialer d;
  d.user_agent = "Dovrik/test";
  auto c = d.DialConnect(core::Context::Background(), ProxyFor("alice", "s3cret"), Target(target));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ReadN(**c, 11), "220 ready\r\n");
  ASSERT_TRUE((*c)->WriteAll("abc"));
  EXPECT_EQ(ReadN(**c, 3), "abc");
}

// With auth off DialConnect sends no Proxy-Authorization header, which the proxy answers with 407.
// The error is final: the same request would be refused again.
TEST_F(Tinyproxy, MissingCredentialsIsFinal407) {
  Server target(BannerEcho);
  Dialer d;
  auto c = d.DialConnect(core::Context::Background(), ProxyFor("", ""), Target(target));
  ASSERT_FALSE(c);
  auto te = core::As<core::TaskError>(c.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
  EXPECT_EQ(te->code, 407);
  EXPECT_FALSE(te->retryable);
  EXPECT_EQ(te->host, "127.0.0.1");
  EXPECT_EQ(te->message, "proxy http://127.0.0.1:" + std::to_string(port_) +
                             " refused CONNECT: 407 Proxy Authentication Required");
}

// A scripted proxy: reads the CONNECT head, records it, and answers with reply.
struct FakeProxy {
  // An empty reply makes a silent proxy that reads until the client hangs up. With a reply and no
  // then_echo the handler returns right after sending; with then_echo it goes on as the tunnelled
  // server would.
  explicit FakeProxy(std::string reply, bool then_echo = false)
      : server([this, reply, then_echo](int fd) {
          std::string head = testing::ReadHead(fd);
          {
            std::lock_guard l(mu);
            heads.push_back(head);
          }
          if (!reply.empty()) testing::SendAll(fd, reply);
          while (then_echo || reply.empty()) {
            std::string got = testing::ReadSome(fd);
            if (got.empty()) return;
            if (then_echo) testing::SendAll(fd, got);
          }
        }) {}
  ProxySpec ProxyFor() const { return {"http", "127.0.0.1:" + std::to_string(server.port()), "u", "p:w", true}; }
  // The handler uses mu and heads, so both are declared before server: they exist before it can
  // run and are destroyed after it.
  std::mutex mu;
  std::vector<std::string> heads;
  Server server;
};

// The banner is sent in one piece with the head, so it can land in the tail that ReadResponseHead
// fills and must then come out of BufferedConn first. The later echo shows reads moving on to the
// connection.
TEST(ConnectTunnel, BytesAfterTheHeadComeFirst) {
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n220 banner\r\n", true);
  Dialer d;
  d.user_agent = "Dovrik/1.2";
  auto c = d.DialConnect(core::Context::Background(), proxy.ProxyFor(), "files.example:21");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ReadN(**c, 12), "220 banner\r\n");
  ASSERT_TRUE((*c)->WriteAll("x"));
  EXPECT_EQ(ReadN(**c, 1), "x");
  std::lock_guard l(proxy.mu);
  ASSERT_EQ(proxy.heads.size(), 1u);
  EXPECT_EQ(proxy.heads[0],
            "CONNECT files.example:21 HTTP/1.1\r\nHost: files.example:21\r\nUser-Agent: Dovrik/1.2\r\n"
            "Proxy-Authorization: Basic dTpwOnc=\r\n\r\n");
}

// The expected tail is the standard reason phrase, not the proxy's own: the last row answers "Too
// Many" and expects "Too Many Requests". Of the 2xx codes 204 is here to show that only 200 is a
// success.
TEST(ConnectTunnel, StatusDecisions) {
  struct Row {
    const char* name;
    const char* reply;
    int code;
    bool retryable;
    const char* tail;
  } rows[] = {
      {"503 retryable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!", 503, true,
       "503 Service Unavailable"},
      {"other 2xx refused", "HTTP/1.1 204 No Content\r\n\r\n", 204, false, "204 No Content"},
      {"403 final", "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403, false, "403 Forbidden"},
      {"429 retryable", "HTTP/1.1 429 Too Many\r\nContent-Length: 0\r\n\r\n", 429, true,
       "429 Too Many Requests"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeProxy proxy(row.reply);
    Dialer d;
    d.connect = 1s;
    d.tls_timeout = 1s;
    auto c = d.DialConnect(core::Context::Background(), proxy.ProxyFor(), "t.example:443");
    ASSERT_FALSE(c);
    auto te = core::As<core::TaskError>(c.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->code, row.code);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_TRUE(te->message.ends_with(row.tail)) << te->message;
  }
}

// The two limits add up to one second for the whole dial, after which the watcher makes the
// waiting read fail. The caller's own context has not ended, so the result is a proxy error that
// may be retried.
TEST(ConnectTunnel, SilentProxyTimesOutRetryable) {
  FakeProxy proxy("");
  Dialer d;
  d.connect = 500ms;
  d.tls_timeout = 500ms;
  auto c = d.DialConnect(core::Context::Background(), proxy.ProxyFor(), "t.example:443");
  ASSERT_FALSE(c);
  auto te = core::As<core::TaskError>(c.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
  EXPECT_TRUE(te->retryable);
}

TEST(ConnectTunnel, CancelledCallerGetsItsCancellation) {
  FakeProxy proxy("");
  Dialer d;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled once the proxy holds the request, so the caller is waiting for the reply.
  std::jthread canceller([&] {
    (void)testsupport::WaitUntil([&] {
      std::lock_guard l(proxy.mu);
      return !proxy.heads.empty();
    });
    cancel();
  });
  auto c = d.DialConnect(ctx, proxy.ProxyFor(), "t.example:443");
  ASSERT_FALSE(c);
  // The bounded context derives from ctx, so the cancel reaches the waiting read through the
  // watcher. The caller must then see its own cancellation, not a retryable proxy error.
  EXPECT_TRUE(core::Is(c.error(), core::ErrCanceled));
}

TEST(ConnectTunnel, UntrustedHttpsProxyIsTLS) {
  auto dir = std::filesystem::temp_directory_path() / ("netx-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                    "-days 1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  int port = testing::FreePort();
  {
    // The inner block ends the life of server before the folder with its key and certificate is
    // removed.
    Process server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                    "-cert", cert, "-key", key});
    if (!server.Started() || !server.WaitTCP(port)) GTEST_SKIP() << "openssl s_server did not start";
    Dialer d;
    ProxySpec p{"https", "127.0.0.1:" + std::to_string(port)};
    auto c = d.DialConnect(core::Context::Background(), p, "t.example:443");
    ASSERT_FALSE(c);
    auto te = core::As<core::TaskError>(c.error());
    ASSERT_TRUE(te) << c.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kTLS) << te->Message();
    EXPECT_FALSE(te->retryable);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovrik::netx
