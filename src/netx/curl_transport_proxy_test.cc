// The curl transport over TLS and through proxies: trusted roots, cut TLS streams, tinyproxy,
// microsocks and scripted proxies that refuse.
#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/errors.h"
#include "netx/curl_transport.h"
#include "netx/dialer.h"
#include "netx/http_peers_testing.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::Classified;
using testing::Drain;
using testing::Get;
using testing::Ok;
using testing::Peer;
using testing::Seen;
using testing::TLSPeer;

// Builds a config that gives the same answer for each request URL. The spec is captured by value,
// so the config may outlive the argument; nullopt means a direct connection.
TransportConfig Via(std::optional<ProxySpec> proxy) {
  TransportConfig cfg;
  cfg.proxy_for = [proxy](const core::URL&) -> core::Result<std::optional<ProxySpec>> { return proxy; };
  return cfg;
}

// auth has to be computed from the fields of p, because the parameters have been moved from by
// then. One non-empty credential is enough to set it; with both left at their defaults the proxy
// is contacted without authentication.
ProxySpec LoopbackProxy(std::string scheme, int port, std::string user = "", std::string pass = "") {
  ProxySpec p{std::move(scheme), "127.0.0.1:" + std::to_string(port), std::move(user), std::move(pass)};
  p.auth = !p.user.empty() || !p.pass.empty();
  return p;
}

// The same peer is tried three times and just the client's side differs: with the peer's PEM as an
// extra root the body arrives, without it the authority is unknown, and with it but under another
// host name the name check fails.
TEST(CurlTLS, ExtraRootsAddToTheSystemOnes) {
  TLSPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no TLS peer (openssl missing?)";
  TransportConfig trusted;
  trusted.extra_ca_pem = peer.pem();
  auto ok = NewCurlTransport(trusted)->RoundTrip(Get(peer.URL()));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Drain(*ok).value_or("<error>"), "secret body");

  // The default config trusts the system roots alone, which do not cover the peer's certificate.
  // The error is looked at twice: as a TLSError for the precise cause, and through Classified for
  // the general kind.
  auto refused = NewCurlTransport({})->RoundTrip(Get(peer.URL()));
  ASSERT_FALSE(refused);
  auto tls = core::As<core::TLSError>(refused.error());
  ASSERT_TRUE(tls) << refused.error().Message();
  EXPECT_EQ(tls->failure, core::TLSFailure::kUnknownAuthority);
  EXPECT_EQ(Classified(refused.error())->kind, core::ErrorKind::kTLS);

  // The certificate names 127.0.0.1 and localhost, not this name.
  trusted.resolve = [](const core::Context&, std::string_view) -> core::Result<std::vector<IP>> {
    // Sending the name to loopback gets the connection as far as the handshake; otherwise the
    // request could fail at name resolution and prove nothing about certificates. The first
    // transport got its own copy of the config, so this change does not reach it.
    return std::vector<IP>{IP::V4(127, 0, 0, 1)};
  };
  auto wrong = NewCurlTransport(trusted)->RoundTrip(
      Get("https://files.test:" + std::to_string(peer.port()) + "/"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Classified(wrong.error())->kind, core::ErrorKind::kTLS) << wrong.error().Message();
}

TEST(CurlTLS, StreamCutWithoutCloseNotifyIsAnError) {
  TLSPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no TLS peer (openssl missing?)";
  TransportConfig cfg;
  cfg.extra_ca_pem = peer.pem();
  auto r = NewCurlTransport(cfg)->RoundTrip(Get(peer.URL("/cut")));
  ASSERT_TRUE(r) << r.error().Message();
  // No length was announced, so nothing but the end of the connection marks the end of this body.
  // That is why the missing close_notify must surface as an error: accepting it would pass a cut
  // body off as a whole one.
  EXPECT_EQ(r->content_length, -1);
  auto body = Drain(*r);
  ASSERT_FALSE(body) << *body;
  auto te = Classified(body.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kNetwork) << body.error().Message();
  EXPECT_TRUE(te->retryable);
}

class CurlTinyproxy : public ::testing::Test {
 protected:
  // A proxy that did not start skips the test body instead of failing it, so the suite still runs
  // on machines without the program.
  void SetUp() override {
    peer_ = testing::StartTinyproxy();
    port_ = peer_->port;
    if (!peer_->ok()) GTEST_SKIP() << "tinyproxy did not start";
  }
  int port_ = 0;
  std::unique_ptr<testing::ProxyPeer> peer_;
};

// Covers both ways through an HTTP proxy: an http URL is forwarded as an ordinary request, an
// https URL goes through a CONNECT tunnel. The last request, without credentials, shows that the
// proxy demands them, so the two successes prove that they were sent.
TEST_F(CurlTinyproxy, PlainAndTunnelled) {
  Peer peer([](const Seen&) { return Ok("through the proxy"); });
  auto t = NewCurlTransport(Via(LoopbackProxy("http", port_, "alice", "s3cret")));
  auto r = t->RoundTrip(Get(peer.URL("/plain")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Drain(*r).value_or("<error>"), "through the proxy");
  ASSERT_EQ(peer.seen().size(), 1u);
  // The proxy writes this request line, so the minor HTTP version is left open. The target has to
  // be a path, not the absolute URL that a client sends to a proxy.
  EXPECT_TRUE(peer.seen()[0].head.starts_with("GET /plain HTTP/1.")) << peer.seen()[0].head;

  TLSPeer tls;
  if (!tls.ok()) GTEST_SKIP() << "no TLS peer";
  TransportConfig cfg = Via(LoopbackProxy("http", port_, "alice", "s3cret"));
  // TLS runs end to end inside the tunnel, so the client needs the peer's root even though its
  // connection goes to the proxy.
  cfg.extra_ca_pem = tls.pem();
  cfg.user_agent = "Dovrik/test";
  auto s = NewCurlTransport(cfg)->RoundTrip(Get(tls.URL()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Drain(*s).value_or("<error>"), "secret body");

  // No extra root is needed here, because the proxy refuses the CONNECT before a handshake with
  // the peer begins. The refusal is not retryable: the same request without credentials would be
  // refused again.
  auto denied = NewCurlTransport(Via(LoopbackProxy("http", port_)))->RoundTrip(Get(tls.URL()));
  ASSERT_FALSE(denied);
  auto te = core::As<core::TaskError>(denied.error());
  ASSERT_TRUE(te) << denied.error().Message();
  EXPECT_EQ(te->code, 407);
  EXPECT_FALSE(te->retryable);
  EXPECT_EQ(te->message, "proxy http://127.0.0.1:" + std::to_string(port_) +
                             " refused CONNECT: 407 Proxy Authentication Required");
}

TEST(CurlProxy, RefusalsAreProxyErrors) {
  // A scripted proxy that answers every CONNECT with 403.
  Peer forbidding([](const Seen&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = NewCurlTransport(Via(LoopbackProxy("http", forbidding.port())))->RoundTrip(Get("https://files.test/x"));
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_TRUE(te) << r.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
  EXPECT_EQ(te->code, 403);
  EXPECT_EQ(te->message,
            "proxy http://127.0.0.1:" + std::to_string(forbidding.port()) + " refused CONNECT: 403 Forbidden");
  // One recorded request means that the refused CONNECT was not tried again. Its target carries
  // port 443, which the URL left out, and the host as a name, so files.test needs no lookup on
  // this side.
  ASSERT_EQ(forbidding.seen().size(), 1u);
  EXPECT_TRUE(forbidding.seen()[0].head.starts_with("CONNECT files.test:443 HTTP/1.1\r\n"));

  int closed = testing::FreePort();
  // Both proxy kinds must blame the proxy and not the origin: host is the proxy's address, and the
  // message starts with its scheme and port. Unlike the 407 of the tinyproxy test, this failure is
  // retryable.
  for (const char* scheme : {"http", "socks5h"}) {
    SCOPED_TRACE(scheme);
    auto down = NewCurlTransport(Via(LoopbackProxy(scheme, closed)))->RoundTrip(Get("http://files.test/"));
    ASSERT_FALSE(down);
    auto pe = core::As<core::TaskError>(down.error());
    ASSERT_TRUE(pe) << down.error().Message();
    EXPECT_EQ(pe->kind, core::ErrorKind::kProxy);
    EXPECT_TRUE(pe->retryable);
    EXPECT_EQ(pe->host, "127.0.0.1");
    std::string prefix = std::string("proxy ") + scheme + "://127.0.0.1:" + std::to_string(closed) + ": ";
    EXPECT_TRUE(pe->message.starts_with(prefix)) << pe->message;
    EXPECT_NE(pe->message.find("Connection refused"), std::string::npos) << pe->message;
  }

  auto failing = Via(std::nullopt);
  // Replaces the function that Via set. Its error has to come back with its text unchanged,
  // without a proxy prefix.
  failing.proxy_for = [](const core::URL&) -> core::Result<std::optional<ProxySpec>> {
    return core::Fail(core::Error::New("bad proxy variable"));
  };
  auto bad = NewCurlTransport(failing)->RoundTrip(Get("http://files.test/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad proxy variable");
}

class CurlMicrosocks : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::StartMicrosocks();
    port_ = peer_->port;
    if (!peer_->ok()) GTEST_SKIP() << "microsocks did not start";
  }
  int port_ = 0;
  std::unique_ptr<testing::ProxyPeer> peer_;
};

// asked records the names handed to the config's resolver and is shared by the first two blocks,
// which is how the two SOCKS variants are told apart.
TEST_F(CurlMicrosocks, BothResolutionsAndRefusals) {
  Peer peer([](const Seen&) { return Ok("via socks"); });
  std::vector<std::string> asked;
  auto resolve = [&](const core::Context&, std::string_view host) -> core::Result<std::vector<IP>> {
    asked.emplace_back(host);
    return std::vector<IP>{IP::V4(127, 0, 0, 1)};
  };
  std::string name_url = "http://files.test:" + std::to_string(peer.port()) + "/";
  {
    // socks5: the name is resolved here and the proxy gets the address.
    TransportConfig cfg = Via(LoopbackProxy("socks5", port_, "alice", "s3cret"));
    cfg.resolve = resolve;
    auto r = NewCurlTransport(cfg)->RoundTrip(Get(name_url));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Drain(*r).value_or("<error>"), "via socks");
    EXPECT_EQ(asked, std::vector<std::string>{"files.test"});
  }
  {
    // socks5h: the proxy gets the name, which it cannot resolve.
    TransportConfig cfg = Via(LoopbackProxy("socks5h", port_, "alice", "s3cret"));
    cfg.resolve = resolve;
    auto t = NewCurlTransport(cfg);
    // This success shows that the proxy and the credentials work, so the failure of the next
    // request comes from the name.
    auto r = t->RoundTrip(Get(peer.URL()));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Drain(*r).value_or("<error>"), "via socks");
    auto unknown = t->RoundTrip(Get(name_url));
    ASSERT_FALSE(unknown);
    auto te = core::As<core::TaskError>(unknown.error());
    ASSERT_TRUE(te) << unknown.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kProxy);
    std::string prefix = "proxy socks5h://127.0.0.1:" + std::to_string(port_) +
                         ": socks connect tcp 127.0.0.1:" + std::to_string(port_) + "->files.test:" +
                         std::to_string(peer.port()) + ": unknown error ";
    EXPECT_TRUE(te->message.starts_with(prefix)) << te->message;
    // Still the single entry of the socks5 block. Had this transport resolved files.test itself,
    // there would be a second one.
    EXPECT_EQ(asked.size(), 1u);
  }
  {
    // The proxy accepts password authentication here and then rejects the password, while the next
    // block has no credentials to offer and fails at the choice of a method. Neither is retryable,
    // as the same settings would fail again.
    auto r = NewCurlTransport(Via(LoopbackProxy("socks5h", port_, "alice", "wrong")))->RoundTrip(Get(peer.URL()));
    ASSERT_FALSE(r);
    auto te = core::As<core::TaskError>(r.error());
    ASSERT_TRUE(te) << r.error().Message();
    EXPECT_TRUE(te->message.ends_with(std::string(": ") + std::string(kSocksAuthFailed))) << te->message;
    EXPECT_FALSE(te->retryable);
  }
  {
    auto r = NewCurlTransport(Via(LoopbackProxy("socks5h", port_)))->RoundTrip(Get(peer.URL()));
    ASSERT_FALSE(r);
    auto te = core::As<core::TaskError>(r.error());
    ASSERT_TRUE(te) << r.error().Message();
    EXPECT_TRUE(te->message.ends_with(std::string(": ") + std::string(kSocksNoAcceptable))) << te->message;
    EXPECT_FALSE(te->retryable);
  }
}

}  // namespace
}  // namespace dovrik::netx
