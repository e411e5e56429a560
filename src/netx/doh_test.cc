/*
 * Runs DoHResolver against an HTTPS server inside the test process, on loopback and with a
 * certificate made on the spot. A test installs a handler that turns the parsed question into a
 * reply, looks names up through the fixture and compares the text. The server's request count
 * shows whether an answer came from the cache or the network, and a fake clock moves cache entries
 * to their expiry without waiting. The last two tests need no such server.
 */
#include "netx/doh.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <future>

#include "core/classify.h"
#include "core/errors.h"
#include "netx/dialer.h"
#include "netx/dnsmsg.h"
#include "netx/peers_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 200;
  std::string content_type = "application/dns-message";
  std::string body;
};

struct Question {
  std::string name;  // with trailing dot
  uint16_t type = 0;
  uint16_t id = 0;
  uint16_t flags = 0;
};

// Reads just what the tests compare: id, flags, name and type of the first question. Compression
// pointers are not handled, as a query with a single name has none to use. Less than a full header
// gives an empty Question, and a message cut before the type leaves type 0.
Question ReadQuestion(std::string_view q) {
  Question out;
  if (q.size() < 12) return out;
  out.id = static_cast<uint16_t>((uint8_t(q[0]) << 8) | uint8_t(q[1]));
  out.flags = static_cast<uint16_t>((uint8_t(q[2]) << 8) | uint8_t(q[3]));
  // For "a.example." p goes 12, 14, 22; the closing zero is at 22 and the type in bytes 23 and 24.
  size_t p = 12;
  while (p < q.size() && q[p] != 0) {
    size_t len = uint8_t(q[p]);
    out.name += std::string(q.substr(p + 1, len)) + ".";
    p += 1 + len;
  }
  if (p + 3 <= q.size()) out.type = static_cast<uint16_t>((uint8_t(q[p + 1]) << 8) | uint8_t(q[p + 2]));
  return out;
}

// A loopback DNS-over-HTTPS endpoint with its own self-signed certificate.
class DoHServer {
 public:
  using Handler = std::function<Reply(const Question&)>;

  // An early return leaves ok_ false, and the fixture then skips its test; this happens when the
  // openssl tool is absent, for example.
  DoHServer() {
    if (tmp_.Path().empty()) return;
    dir_ = tmp_.Path();
    cert_ = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
                      key + " -out " + cert_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    // The server starts last, because Serve uses ctx_ as soon as a connection arrives.
    server_ = std::make_unique<testing::Server>([this](int fd) { Serve(fd); });
    ok_ = true;
  }
  ~DoHServer() {
    // The server goes before ctx_, from which Serve makes its TLS sessions. After a failed setup
    // either of them may be null.
    server_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // Needs ok(), as server_ is null otherwise.
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/dns-query"; }
  const std::string& cert() const { return cert_; }
  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  int requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string last_head() {
    std::lock_guard l(mu_);
    return last_head_;
  }
  Question last_question() {
    std::lock_guard l(mu_);
    return last_q_;
  }

 private:
  // Handles one connection, answering requests in turn until the client closes it, so that the
  // resolver can reuse it. Bytes read past one request stay in buf for the next. A failed
  // handshake, as with a client that doesn't trust the certificate, goes straight to the cleanup.
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[4096];
      for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buf.append(chunk, n);
        }
        std::string head = buf.substr(0, end + 4);
        size_t len = 0;
        // 16 is the length of "Content-Length: ", so the number starts right after it. Without the
        // header the body counts as empty.
        if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
        while (buf.size() < end + 4 + len) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buf.append(chunk, n);
        }
        std::string body = buf.substr(end + 4, len);
        buf.erase(0, end + 4 + len);
        Question q = ReadQuestion(body);
        Handler h;
        {
          // The request is recorded before the handler runs, and the handler is copied and called
          // outside the lock. A handler that blocks therefore holds up neither requests() nor
          // SetHandler.
          std::lock_guard l(mu_);
          ++requests_;
          last_head_ = head;
          last_q_ = q;
          h = handler_;
        }
        Reply r = h ? h(q) : Reply{500};
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\n";
        if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
        // The target lets a client that follows redirects go astray, which the 301 row would
        // notice.
        if (r.status == 301) out += "Location: https://elsewhere.example/\r\n";
        out += "\r\n" + r.body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      }
    }
  done:
    // SSL_set_fd does not hand over the descriptor, so this leaves fd open.
    SSL_free(ssl);
  }

  platform::ScopedTempDir tmp_{"netx-doh"};
  std::filesystem::path dir_;
  std::string cert_;
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  Handler handler_;
  int requests_ = 0;
  std::string last_head_;
  Question last_q_;
  // Declared last and so destroyed first, before the state that Serve uses.
  std::unique_ptr<testing::Server> server_;
};

// The id defaults to 0 because the resolver sends 0 and refuses a reply with another id.
Reply Answer(const Question& q, std::vector<DNSRecord> recs, int rcode = 0, uint16_t id = 0) {
  return {200, "application/dns-message", BuildResponse(id, q.name, q.type, rcode, recs)};
}

// The member order matters: doh_ is destroyed first, and its destructor waits for workers that
// still read clock_ and talk to server_.
class DoH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << "no TLS test server (openssl missing?)";
    // The limits are well above the defaults so that a slow machine does not turn a lookup into a
    // time-out.
    auto r = DoHResolver::New({.endpoint = server_.URL(), .ca_file = server_.cert(),
                               .timeout = 30s, .user_agent = "Dovrik/9", .clock = &clock_,
                               .query_limit = 60s});
    ASSERT_TRUE(r) << r.error().Message();
    doh_ = *r;
  }
  // Flattens a result into one string, with addresses separated by spaces or "error: " and the
  // message, so that a single comparison covers both outcomes.
  std::string Lookup(std::string_view network, std::string_view host,
                     const core::Context& ctx = core::Context::Background()) {
    auto r = doh_->LookupIP(ctx, network, host);
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const IP& ip : *r) out += (out.empty() ? "" : " ") + ip.String();
    return out;
  }
  core::FakeClock clock_;
  DoHServer server_;
  std::shared_ptr<DoHResolver> doh_;
};

TEST_F(DoH, CnameChainAndCacheLifetime) {
  server_.SetHandler([](const Question& q) {
    if (q.type != kTypeA) return Answer(q, {});
    return Answer(q, {{"www.example.", kTypeCNAME, kClassIN, 300, "edge.example."},
                      {"edge.example.", kTypeA, kClassIN, 60, "192.0.2.1"}});
  });
  EXPECT_EQ(Lookup("ip4", "WWW.Example."), "192.0.2.1");
  Question q = server_.last_question();
  EXPECT_EQ(q.id, 0);
  // 0x0100 is the RD bit alone.
  EXPECT_EQ(q.flags, 0x0100);
  EXPECT_EQ(q.name, "www.example.");
  std::string head = server_.last_head();
  EXPECT_TRUE(head.starts_with("POST /dns-query HTTP/1.1\r\n"));
  EXPECT_NE(head.find("Content-Type: application/dns-message\r\n"), std::string::npos);
  EXPECT_NE(head.find("Accept: application/dns-message\r\n"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: Dovrik/9\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos);
  EXPECT_EQ(Lookup("ip4", "www.example"), "192.0.2.1");
  EXPECT_EQ(server_.requests(), 1);
  clock_.Advance(59s);
  EXPECT_EQ(Lookup("ip4", "www.example"), "192.0.2.1");
  EXPECT_EQ(server_.requests(), 1);
  // An entry is valid only while now is before its expiry, so at exactly 60 s it is already stale.
  clock_.Advance(1s);  // the smaller TTL of the chain (60 s) has run out
  EXPECT_EQ(Lookup("ip4", "www.example"), "192.0.2.1");
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(DoH, TTLClamps) {
  struct Row {
    const char* name;
    uint32_t ttl;
    // The second step is added to the first: the short row is still cached at 4 s, past its own
    // TTL of 2, and gone at 5 s; the long row is cached at 3,599 s and gone at 3,600 s.
    core::Duration still_cached, expired;
  } rows[] = {{"short raised to 5 s", 2, 4s, 1s}, {"long cut to 1 h", 86400, 3599s, 1s}};
  int host = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t ttl = row.ttl;
    server_.SetHandler([ttl](const Question& q) { return Answer(q, {{q.name, kTypeA, kClassIN, ttl, "192.0.2.9"}}); });
    // A fresh name for each row keeps the entries of earlier rows out of it.
    std::string name = "h" + std::to_string(host++) + ".example";
    int before = server_.requests();
    EXPECT_EQ(Lookup("ip4", name), "192.0.2.9");
    clock_.Advance(row.still_cached);
    EXPECT_EQ(Lookup("ip4", name), "192.0.2.9");
    EXPECT_EQ(server_.requests(), before + 1);
    clock_.Advance(row.expired);
    EXPECT_EQ(Lookup("ip4", name), "192.0.2.9");
    EXPECT_EQ(server_.requests(), before + 2);
  }
}

TEST_F(DoH, NegativeAnswersAndRefusals) {
  std::string server = "lookup {} on 127.0.0.1: ";
  struct Row {
    const char* name;
    std::function<Reply(const Question&)> reply;
    std::string text;
    bool cached;
  } rows[] = {
      {"cname loop", [](const Question& q) {
         // The chain comes back to the name it started from. That is an answer without addresses,
         // not an error, so it is cached as negative.
         return Answer(q, {{q.name, kTypeCNAME, kClassIN, 60, "b.loop."}, {"b.loop.", kTypeCNAME, kClassIN, 60, q.name}});
       }, "no such host", true},
      {"chain of ten", [](const Question& q) {
         std::vector<DNSRecord> recs;
         std::string cur = q.name;
         // Ten CNAMEs make eleven names, from the queried one to c9.chain., which is past the
         // limit of nine; the address at the end is never reached.
         for (int i = 0; i < 10; ++i) {
           std::string next = "c" + std::to_string(i) + ".chain.";
           recs.push_back({cur, kTypeCNAME, kClassIN, 60, next});
           cur = next;
         }
         recs.push_back({cur, kTypeA, kClassIN, 60, "192.0.2.5"});
         return Answer(q, recs);
       }, "no such host", true},
      {"nxdomain", [](const Question& q) { return Answer(q, {}, 3); }, "no such host", true},
      {"id not 0", [](const Question& q) { return Answer(q, {{q.name, kTypeA, kClassIN, 60, "192.0.2.1"}}, 0, 7); },
       "unexpected DNS message", false},
      {"301 not followed", [](const Question&) { return Reply{301, "text/html", "moved"}; },
       "DoH server answered HTTP 301", false},
      {"html", [](const Question&) { return Reply{200, "text/html", "<html>"}; },
       "DoH server answered text/html", false},
      {"server failure", [](const Question& q) { return Answer(q, {}, 2); },
       "DNS server failure (RCodeServerFailure)", false},
      {"too large", [](const Question&) { return Reply{200, "application/dns-message", std::string(70000, 'x')}; },
       "DoH response too large", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.SetHandler(row.reply);
    std::string name = "n" + std::to_string(n++) + ".example";
    int before = server_.requests();
    EXPECT_EQ(Lookup("ip4", name), "error: lookup " + name + " on 127.0.0.1: " + row.text);
    EXPECT_EQ(Lookup("ip4", name), "error: lookup " + name + " on 127.0.0.1: " + row.text);
    // Two lookups cost one request if the outcome was cached and two if not. The clock stands
    // still between them, so expiry plays no part.
    EXPECT_EQ(server_.requests(), before + (row.cached ? 1 : 2));
  }
  // A negative entry lives 30 s.
  server_.SetHandler([](const Question& q) { return Answer(q, {{q.name, kTypeA, kClassIN, 60, "192.0.2.3"}}); });
  // n0 belongs to the first row, and the clock has not moved since it was stored. At 29 s the old
  // entry still hides the new handler's address; at 30 s it has expired and the name is asked
  // again.
  clock_.Advance(29s);
  EXPECT_EQ(Lookup("ip4", "n0.example"), "error: lookup n0.example on 127.0.0.1: no such host");
  clock_.Advance(1s);
  EXPECT_EQ(Lookup("ip4", "n0.example"), "192.0.2.3");
}

TEST_F(DoH, ParametersAndDualLookups) {
  server_.SetHandler([](const Question& q) {
    DNSRecord rec{q.name, q.type, kClassIN, 60, q.type == kTypeA ? "192.0.2.1" : "2001:db8::1"};
    Reply r = Answer(q, {rec});
    // The parameter after the media type must not get the reply refused.
    r.content_type = "application/dns-message; charset=binary";
    return r;
  });
  EXPECT_EQ(Lookup("ip", "dual.example"), "192.0.2.1 2001:db8::1");
  // The "ip" lookup sent one query for each type and cached both answers, so this one adds no
  // request and the total stays at two.
  EXPECT_EQ(Lookup("ip6", "dual.example"), "2001:db8::1");
  EXPECT_EQ(server_.requests(), 2);
  int before = server_.requests();
  EXPECT_EQ(Lookup("ip", "LocalHost."), "127.0.0.1 ::1");
  EXPECT_EQ(Lookup("ip4", "app.localhost"), "127.0.0.1");
  EXPECT_EQ(Lookup("ip", "[2001:db8::7]"), "2001:db8::7");
  EXPECT_EQ(server_.requests(), before);
  // The name is refused before a server is involved, so the text names none.
  EXPECT_EQ(Lookup("ip", ""), "error: lookup : empty host name");
}

TEST_F(DoH, ConcurrentLookupsShareOneQuery) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  server_.SetHandler([open](const Question& q) {
    // The wait is bounded because a and b block in their destructors and are destroyed before
    // gate. If an assertion ends the test early, the handler still returns after 3 s.
    open.wait_for(3s);
    return Answer(q, {{q.name, kTypeA, kClassIN, 60, "192.0.2.4"}});
  });
  auto a = std::async(std::launch::async, [&] { return Lookup("ip4", "shared.example"); });
  auto b = std::async(std::launch::async, [&] { return Lookup("ip4", "shared.example"); });
  // An impatient caller gets a time-out; the query goes on for the others.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  auto r = doh_->LookupIP(ctx, "ip4", "shared.example");
  cancel();
  ASSERT_FALSE(r);
  auto dns = core::As<core::DNSError>(r.error());
  ASSERT_TRUE(dns);
  EXPECT_TRUE(dns->timed_out);
  EXPECT_EQ(core::ClassifyNetError(r.error(), "dns", "h")->kind, core::ErrorKind::kTimeout);
  gate.set_value();
  EXPECT_EQ(a.get(), "192.0.2.4");
  EXPECT_EQ(b.get(), "192.0.2.4");
  // This comes from the cache, which the query filled although one of its callers had given up.
  // Hence the single request at the end.
  EXPECT_EQ(Lookup("ip4", "shared.example"), "192.0.2.4");
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(DoH, UntrustedServerIsTLS) {
  // Without ca_file the self-signed certificate can't be verified. The handshake fails before a
  // request is sent, so no handler is set.
  auto r = DoHResolver::New({.endpoint = server_.URL(), .timeout = 30s, .query_limit = 60s});
  ASSERT_TRUE(r);
  auto got = (*r)->LookupIP(core::Context::Background(), "ip4", "x.example");
  ASSERT_FALSE(got);
  // The failure has to arrive as a TaskError of kind TLS and not inside a DNSError.
  auto te = core::As<core::TaskError>(got.error());
  ASSERT_TRUE(te) << got.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kTLS);
}

TEST_F(DoH, DialerResolvesThroughIt) {
  // The handler runs on the server's thread, so the list it shares with the test needs a lock.
  std::mutex types_mu;
  std::vector<uint16_t> types;
  server_.SetHandler([&](const Question& q) {
    {
      std::lock_guard l(types_mu);
      types.push_back(q.type);
    }
    if (q.name != "files.example.") return Answer(q, {}, 3);
    DNSRecord rec{q.name, q.type, kClassIN, 60, q.type == kTypeA ? "127.0.0.1" : "::1"};
    return Answer(q, {rec});
  });
  testing::Server v4([](int fd) { testing::SendAll(fd, "4"); });
  Dialer d;
  d.doh = doh_;
  auto bg = core::Context::Background();
  auto c = d.DialDirect(bg, "tcp", "files.example:" + std::to_string(v4.port()));
  ASSERT_TRUE(c) << c.error().Message();
  char b;
  ASSERT_TRUE((*c)->ReadFull(std::span<char>(&b, 1)));
  EXPECT_EQ(b, '4');  // IPv4 first

  testing::Server v6([](int fd) { testing::SendAll(fd, "6"); }, true);
  // The copy uses the same resolver and so the same cache.
  Dialer six = d;
  six.ip_mode = "ipv6";
  {
    std::lock_guard l(types_mu);
    // Cleared so that the list shows just the queries of the second dial.
    types.clear();
  }
  auto c6 = six.DialDirect(bg, "tcp", "files.example:" + std::to_string(v6.port()));
  ASSERT_TRUE(c6) << c6.error().Message();
  EXPECT_EQ((*c6)->RemoteAddr(), "[::1]:" + std::to_string(v6.port()));
  {
    std::lock_guard l(types_mu);
    EXPECT_EQ(types, std::vector<uint16_t>{});  // AAAA was cached by the first dial
  }

  auto missing = d.DialDirect(bg, "tcp", "gone.example:80");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "dial tcp: lookup gone.example on 127.0.0.1: no such host");
  // IP literals never reach the resolver.
  int before = server_.requests();
  EXPECT_TRUE(d.DialDirect(bg, "tcp", "[::1]:" + std::to_string(v6.port())));
  EXPECT_EQ(server_.requests(), before);
}

TEST(DoHConfig, EndpointMustBeHTTPS) {
  // The four fail in different ways: wrong scheme, no scheme, no host, empty text.
  for (const char* bad : {"http://dns.example/dns-query", "dns.example", "https:///x", ""}) {
    SCOPED_TRACE(bad);
    auto r = DoHResolver::New({.endpoint = bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid_input: network.dns.dohUrl must be an https:// URL");
  }
  // The scheme is compared without regard to case. Creating a resolver sends nothing, so the host
  // need not exist.
  EXPECT_TRUE(DoHResolver::New({.endpoint = "HTTPS://dns.example/dns-query"}));
}

TEST(DoHConfig, RefusedServerIsADNSError) {
  // The connection fails before TLS, so this test needs no certificate.
  int port = testing::FreePort();
  auto r = DoHResolver::New({.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/q", .timeout = 2s});
  ASSERT_TRUE(r);
  auto got = (*r)->LookupIP(core::Context::Background(), "ip4", "x.example");
  ASSERT_FALSE(got);
  auto dns = core::As<core::DNSError>(got.error());
  ASSERT_TRUE(dns) << got.error().Message();
  EXPECT_TRUE(dns->reason.starts_with("DoH request failed: ")) << dns->reason;
  // The server is named by host alone, without the port.
  EXPECT_EQ(dns->server, "127.0.0.1");
}

}  // namespace
}  // namespace dovrik::netx
