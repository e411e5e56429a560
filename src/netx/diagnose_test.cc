/*
 * Runs the network diagnosis against real loopback peers and compares its step names, details,
 * error kinds and summary texts, largely word for word. A test typically adjusts the fixture's
 * settings with Change, calls Run, and then reads the returned report, so a setting has to be in
 * place before the run it should affect. The steps go from local facts (interfaces, proxy, dns)
 * out to tcp, tls, http and range, and a decisive failure ends the list, so comparing the full
 * list of names also shows what was not attempted. Durations and dates vary between runs and are
 * masked before whole texts are compared. Tests that need dnsmasq or a proxy program skip
 * themselves when it does not start.
 */
#include "netx/diagnose.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "core/classify.h"
#include "core/json.h"
#include "netx/factory_testing.h"
#include "netx/peers_testing.h"
#include "netx/tls_conn.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using core::ErrorKind;

std::vector<std::string> Names(const DiagnosticReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.steps) out.push_back(s.name);
  return out;
}

// Returns a pointer into r.steps, or null when no step has that name. It is valid only until the
// report is reassigned or destroyed, which matters in tests that reuse r for several runs.
const DiagnosticStep* Step(const DiagnosticReport& r, std::string_view name) {
  for (const auto& s : r.steps) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The text with every "<digits> ms" written "N ms" and every YYYY-MM-DD date "DATE", so that
// whole texts can be compared.
std::string Masked(std::string_view text) {
  std::string out;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size();) {
    // A run of digits is examined only from its first digit. The second condition matters right
    // after a masked date: a further digit touching it is copied as it stands instead of starting
    // a new run.
    if (!digit(text[i]) || (i > 0 && digit(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && digit(text[j])) ++j;
    std::string_view rest = text.substr(j);
    if (rest.starts_with(" ms")) {
      // Only the digits are replaced. j still points at the space, so the following rounds copy "
      // ms" unchanged and "12 ms" becomes "N ms".
      out += "N";
    } else if (j - i == 4 && rest.size() >= 6 && rest[0] == '-' && digit(rest[1]) &&
               digit(rest[2]) && rest[3] == '-' && digit(rest[4]) && digit(rest[5])) {
      out += "DATE";
      // j stands just after the year, and the size check above guarantees the six characters of
      // "-MM-DD" that are skipped here. For "2031-05-07" j goes from 4 to 10.
      j += 6;
    } else {
      // Other numbers, such as ports, HTTP status codes and address parts, are kept, so the
      // comparisons still check them.
      out += text.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

std::string Dump(const DiagnosticReport& r) { return core::DumpJson(core::ToJson(r), 2); }

// The list is captured by value, so the function stays usable after the argument is gone and gives
// the same answer on repeated calls.
InterfacesFunc Listing(std::vector<core::NetInterface> list) {
  return [list] { return core::Result<std::vector<core::NetInterface>>(list); };
}

// One usable adapter (eth0), one that is down, one virtual and one with only a link-local address.
InterfacesFunc SomeInterfaces() {
  // wlan0 is left out although its address alone would do, because its flag is false. eth0 counts
  // with two of its three addresses: fe80::1 is link-local, and LocalOnlyReport expects it to be
  // missing from the detail.
  return Listing({{"wlan0", false, {"192.168.5.2/24"}},
                  {"eth0", true, {"192.168.1.10/24", "fe80::1/64", "2001:db8::10/64"}},
                  {"docker0", true, {"172.17.0.1/16"}},
                  {"eth1", true, {"169.254.3.3/16"}}});
}

class Diagnose : public testing::FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    // The proxy tests use targets on 127.0.0.1. An empty bypass list keeps such an entry from
    // sending them around the configured proxy.
    Change([](core::Settings& s) { s.network.proxy.bypass = {}; });
  }
  // The interface list is passed in, so results do not depend on the adapters of the machine
  // running the tests. The timeout is separate from ctx: one limits single operations, the other
  // lets the caller end the run.
  DiagnosticReport Run(std::string url, InterfacesFunc ifs = SomeInterfaces(),
                       const core::Context& ctx = core::Context::Background(),
                       core::Duration timeout = 5s) {
    DiagnoseOptions opts;
    opts.factory = factory_;
    opts.url = std::move(url);
    opts.interfaces = std::move(ifs);
    opts.timeout = timeout;
    auto r = DiagnoseWithOptions(ctx, std::move(opts));
    return r;
  }
};

// A port written in the URL wins over the scheme's default, also after a bracketed IPv6 host. The
// scheme's case does not matter, and an unknown scheme such as gopher falls back to 80.
TEST(DiagnoseTexts, DefaultPortAndDNSDescription) {
  struct Row {
    const char* url;
    const char* port;
  } rows[] = {{"ftp://h/x", "21"},        {"SFTP://h/", "22"},       {"scp://h", "22"},
              {"ftps://h", "990"},        {"https://h/", "443"},     {"davs://h", "443"},
              {"webdavs://h", "443"},     {"http://h", "80"},        {"gopher://h", "80"},
              {"https://h:8443/", "8443"}, {"ftp://[::1]:2121/", "2121"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto u = core::ParseURL(row.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(DefaultPort(*u), row.port);
  }

  NetSettings ns;
  ns.dns_mode = "system";
  EXPECT_EQ(DNSDescription(ns), "system resolver");
  ns.dns_mode = "custom";
  ns.dns_servers = {"192.0.2.53", "dns.example:5353"};
  EXPECT_EQ(DNSDescription(ns), "custom servers 192.0.2.53, dns.example:5353");
  ns.dns_mode = "doh";
  // Only the host and an explicitly written port reach the description; the path and the query are
  // dropped.
  ns.doh_url = "https://dns.example:8443/dns-query?x=1";
  EXPECT_EQ(DNSDescription(ns), "DNS-over-HTTPS via dns.example:8443");
  ns.doh_url = "https://dns.example/dns-query";
  EXPECT_EQ(DNSDescription(ns), "DNS-over-HTTPS via dns.example");
  // The space makes this URL unparsable. The description then falls back to the bare label without
  // a host.
  ns.doh_url = "https://bad host/";
  EXPECT_EQ(DNSDescription(ns), "DNS-over-HTTPS");
}

TEST_F(Diagnose, LocalOnlyReport) {
  // A URL made only of white space counts as no URL and gives the local report, just like the
  // empty string further down.
  auto r = Run("  \t", Listing({}));
  EXPECT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns"})) << Dump(r);
  // The report stays ok although its interfaces step failed: that step informs but does not
  // decide.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary,
            "Local checks only (no URL given): 0 usable interface(s); proxy: direct (no proxy); "
            "DNS: system resolver.");
  EXPECT_EQ(r.steps[0].error, "no up interface with a global address");
  EXPECT_EQ(r.steps[0].kind, ErrorKind::kOffline);
  EXPECT_EQ(r.steps[1].detail, "mode none: direct (no proxy)");
  EXPECT_EQ(r.steps[2].detail, "system resolver, IP mode auto");
  // No url member; members in their documented order; empty ones left out.
  std::string json = core::DumpJson(core::ToJson(r));
  EXPECT_EQ(json.find("\"url\""), std::string::npos);
  EXPECT_TRUE(json.starts_with(
      "{\"ok\":true,\"steps\":[{\"name\":\"interfaces\",\"ok\":false,\"durationMs\":"))
      << json;
  // A duration of zero is a value and not an empty member, so it is still written.
  EXPECT_NE(json.find("{\"name\":\"proxy\",\"ok\":true,\"durationMs\":0,\"detail\":"), std::string::npos);

  r = Run("", SomeInterfaces());
  ASSERT_EQ(r.steps[0].name, "interfaces");
  EXPECT_TRUE(r.steps[0].ok);
  // The detail gives the adapter name followed by its usable addresses, while the summary below
  // gives only the count and the names.
  EXPECT_EQ(r.steps[0].detail, "eth0 192.168.1.10/24 2001:db8::10/64");
  EXPECT_EQ(r.summary,
            "Local checks only (no URL given): 1 usable interface(s) (eth0); proxy: direct (no "
            "proxy); DNS: system resolver.");

  // A failing lister is a failed, non-decisive step.
  r = Run("", [] { return core::Result<std::vector<core::NetInterface>>(core::Fail(core::SysErr("getifaddrs", EMFILE))); });
  EXPECT_TRUE(r.ok) << Dump(r);
  EXPECT_FALSE(r.steps[0].ok);
  EXPECT_NE(r.steps[0].error.find("getifaddrs"), std::string::npos);
}

TEST_F(Diagnose, SettingsThatDoNotBuild) {
  // A manual proxy without URL fails only the proxy step of a local report.
  Change([](core::Settings& s) { s.network.proxy.mode = "manual"; });
  auto r = Run("");
  // Unlike a failed interfaces step, a failed proxy step makes the whole report fail. The dns step
  // still runs, and the summary keeps its local form instead of switching to "Failed at".
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns"})) << Dump(r);
  EXPECT_EQ(r.steps[1].error, "network.proxy.url is empty while proxy mode is manual");
  EXPECT_EQ(r.steps[1].kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(r.summary,
            "Local checks only (no URL given): 1 usable interface(s) (eth0); proxy: direct (no "
            "proxy); DNS: system resolver.");

  // DNS over HTTPS without a URL: the generation itself fails.
  Change([](core::Settings& s) {
    // Settings carry over from one Change to the next, so the proxy mode is put back to none here.
    // Otherwise the broken manual proxy would remain as a second fault.
    s.network.proxy.mode = "none";
    s.network.dns.mode = "doh";
    s.network.dns.doh_url = "";
  });
  // The result is the same with and without a URL: the run stops at config, before any proxy or
  // dns step.
  for (const char* url : {"", "https://example.com/?token=abc"}) {
    SCOPED_TRACE(url);
    r = Run(url);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Names(r), (std::vector<std::string>{"interfaces", "config"})) << Dump(r);
    EXPECT_EQ(r.summary, "Failed at config: network.dns.dohUrl is empty while dns mode is doh.");
  }
  // r holds the report of the loop's last round, the one with a URL. The report repeats that URL
  // with the token's value replaced, even though the run never got as far as using it.
  EXPECT_EQ(r.url, "https://example.com/?token=REDACTED");
}

TEST_F(Diagnose, URLWithoutHostName) {
  // The three inputs lack a scheme, lack a host, and have a space in the host. They end in the
  // same error, and the interfaces step has run before the URL is judged.
  for (const char* url : {"example.com/file.zip", "http://", "http://exa mple.com/"}) {
    SCOPED_TRACE(url);
    // With no adapters listed, the summary of a failed run gains a closing sentence about it.
    // RefusedPort, where eth0 is usable, ends right after the error.
    auto r = Run(url, Listing({}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Names(r), (std::vector<std::string>{"interfaces", "url"})) << Dump(r);
    EXPECT_EQ(r.steps[1].kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(r.summary, "Failed at url: invalid URL. No network interface has a global address.");
  }
}

TEST_F(Diagnose, RefusedPort) {
  int port = testing::FreePort();  // bound, closed: nothing listens there now
  std::string p = std::to_string(port);
  auto r = Run("http://127.0.0.1:" + p + "/file");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp_ipv4", "tcp_ipv6"}))
      << Dump(r);
  EXPECT_EQ(r.steps[1].detail, "mode none: direct connection");
  EXPECT_TRUE(r.steps[2].skipped);
  EXPECT_EQ(r.steps[2].detail, "IP address literal, no lookup");
  const auto& v4 = r.steps[3];
  EXPECT_EQ(v4.detail, "IPv4 127.0.0.1 port " + p);
  EXPECT_EQ(v4.kind, ErrorKind::kConnectionRefused);
  // The system's own message is taken from strerror, so the expected text follows the C library in
  // use.
  std::string refused = "dial tcp4 127.0.0.1:" + p + ": connect: " + std::strerror(ECONNREFUSED);
  EXPECT_EQ(v4.error, refused);
  EXPECT_TRUE(r.steps[4].skipped);
  // A skipped step has ok set to false as well, so ok alone does not tell a failure from a skip.
  // ResolvedNameIsDialedAndFetched gets a successful report with the same "no IPv6 address" step
  // in it.
  EXPECT_FALSE(r.steps[4].ok);
  EXPECT_EQ(r.steps[4].detail, "no IPv6 address");
  EXPECT_EQ(r.summary, "Failed at tcp_ipv4: " + refused + ".");
}

TEST_F(Diagnose, FamiliesThatCannotBeTried) {
  Change([](core::Settings& s) { s.network.ip_mode = "ipv4"; });
  auto r = Run("http://[::1]:1/");
  EXPECT_FALSE(r.ok);
  // With both families ruled out there is no failed attempt to report, only two skips. The
  // additional tcp step carries the error that decides the report.
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp_ipv4", "tcp_ipv6", "tcp"}))
      << Dump(r);
  EXPECT_EQ(r.steps[3].detail, "no IPv4 address");
  // The two skips have different reasons: the URL offers no IPv4 address, while its IPv6 address
  // exists but is barred by the setting above.
  EXPECT_EQ(r.steps[4].detail, "IPv6 disabled by network.ipMode");
  EXPECT_EQ(r.steps[5].error, "no usable address");
  EXPECT_EQ(r.steps[5].kind, ErrorKind::kNetwork);
  EXPECT_EQ(r.summary, "Failed at tcp: no usable address.");
}

// dnsmasq on a loopback port, answering ok.test with 127.0.0.1 and every name under nx.test with
// NXDOMAIN.
class DiagnoseDNS : public Diagnose {
 protected:
  void SetUp() override {
    Diagnose::SetUp();
    port_ = testing::FreePort();
    proc_ = testing::StartDnsmasq(port_, {"/ok.test/127.0.0.1", "/nx.test/"});
    // Waiting until the port accepts connections keeps the first lookup from arriving before
    // dnsmasq is ready. GTEST_SKIP in SetUp also keeps the test body from running.
    if (!proc_->Started() || !proc_->WaitTCP(port_)) GTEST_SKIP() << "dnsmasq did not start";
    Change([this](core::Settings& s) {
      s.network.dns.mode = "custom";
      // Server() builds its text from port_, which therefore has to be assigned before this
      // change.
      s.network.dns.servers = {Server()};
    });
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int port_ = 0;
  std::unique_ptr<testing::Process> proc_;
};

TEST_F(DiagnoseDNS, UnresolvableName) {
  auto r = Run("http://host.nx.test/file.iso");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns"})) << Dump(r);
  const auto& dns = r.steps[2];
  // Both record types are looked up and reported separately, each with its own time, but a name
  // without any address gives one common error. No tcp step follows.
  EXPECT_EQ(Masked(dns.detail), "A: none (N ms); AAAA: none (N ms); custom servers " + Server());
  EXPECT_EQ(dns.kind, ErrorKind::kDNS);
  EXPECT_EQ(dns.error, "lookup host.nx.test on " + Server() + ": no such host");
  EXPECT_EQ(r.summary, "Failed at dns: lookup host.nx.test on " + Server() + ": no such host.");
}

TEST_F(DiagnoseDNS, ResolvedNameIsDialedAndFetched) {
  auto srv = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  ASSERT_TRUE((*srv)->SetRoute(
      {{"path", "/f"}, {"body", "0123456789abcdefghij"}, {"content_type", "text/plain"}}));
  std::string host = "ok.test:" + std::to_string((*srv)->Port());
  auto r = Run("http://" + host + "/f");
  EXPECT_TRUE(r.ok) << Dump(r);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp_ipv4",
                                                "tcp_ipv6", "http", "range"}));
  EXPECT_TRUE(r.steps[2].detail.starts_with("A: 127.0.0.1 (")) << r.steps[2].detail;
  EXPECT_EQ(r.steps[3].detail, "connected to 127.0.0.1:" + std::to_string((*srv)->Port()));
  // dnsmasq is given only an IPv4 address for ok.test, so the IPv6 step is skipped and the report
  // still succeeds.
  EXPECT_EQ(r.steps[4].detail, "no IPv6 address");
  // The summary names the host and port as written in the URL, while the tcp step above shows the
  // address that was dialed.
  EXPECT_EQ(Masked(r.summary), host + " is reachable: TCP IPv4 N ms; HTTP 200 (first byte after N ms); "
                                     "byte ranges supported.");
}

// Throw-away certificates made with the openssl tool: a CA and a server certificate for
// 127.0.0.1 signed by it, the server's one expired a day ago when expired is set.
std::optional<testsupport::TestCertificates> OpenSSLCerts(const std::string& dir, bool expired) {
  // The commands are joined with &&, so the first one to fail gives the whole chain a non-zero
  // status. The subjectAltName entry makes the certificate match the IP address in the test URLs,
  // leaving the expiry date as the reason for failure in the expired case. The single quotes
  // around dir hold only while the path contains no single quote.
  std::string cmd = "cd '" + dir + "' && " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -subj '/CN=Diag Test CA' -days 30 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
      "-subj '/O=Dovrik Tests/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
      "-extfile ext -days " + (expired ? "-1" : "10");
  // The parentheses make the redirection cover the whole chain; without them only the output of
  // the last command would be discarded.
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  return testsupport::TestCertificates{dir + "/ca.pem", dir + "/srv.pem", dir + "/srv.key"};
}

class DiagnoseTLS : public Diagnose {
 protected:
  // A failed ASSERT returns from this helper only, not from the test that called it. Callers
  // therefore wrap it in ASSERT_NO_FATAL_FAILURE, since going on would dereference an empty srv_.
  void Serve(bool expired) {
    auto certs = OpenSSLCerts(dir_.Path(), expired);
    ASSERT_TRUE(certs) << "openssl failed";
    testsupport::HTTPTestServerOptions opts;
    opts.tls = true;
    opts.certificates = *certs;
    auto srv = testsupport::HTTPTestServer::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    ASSERT_TRUE(srv_->SetRoute({{"path", "/f"},
                                {"body", "hello world, hello world"},
                                {"headers", {{"Server", "diag-test/1"}}}}));
    // Makes the throw-away CA trusted for the following runs. Without it the valid certificate
    // would fail verification too.
    Change([&](core::Settings& s) { s.network.custom_ca_file = certs->ca_file; });
  }
  // Members are destroyed in reverse order, so the server goes before the directory holding its
  // certificate and key files.
  platform::ScopedTempDir dir_{"diag"};
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
};

TEST_F(DiagnoseTLS, ExpiredCertificate) {
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  auto r = Run(srv_->Url("/f"));
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp_ipv4",
                                                "tcp_ipv6", "tls"}))
      << Dump(r);
  const auto& tls = r.steps[5];
  EXPECT_EQ(tls.kind, ErrorKind::kTLS);
  EXPECT_EQ(tls.error, "tls: failed to verify certificate: x509: certificate has expired");
  // The certificate is described even though it was rejected. The subject parts appear in the
  // reverse of the order given to openssl, CN before O. The certificate expired one day and a few
  // moments ago, which is cut to -1.
  EXPECT_EQ(Masked(tls.detail),
            "presented certificate subject \"CN=127.0.0.1,O=Dovrik Tests\" issued by \"CN=Diag Test "
            "CA\", expires DATE (-1 days)");
  EXPECT_EQ(r.summary,
            "Failed at tls: tls: failed to verify certificate: x509: certificate has expired.");
  // The failed handshake ends the run before any HTTP request reaches the server.
  EXPECT_EQ(srv_->RequestCount("/f"), 0u);
}

TEST_F(DiagnoseTLS, ValidCertificateThenHTTPAndRange) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  auto r = Run(srv_->Url("/f"));
  EXPECT_TRUE(r.ok) << Dump(r);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp_ipv4",
                                                "tcp_ipv6", "tls", "http", "range"}));
  // The certificate was made for 10 days, but some moments have passed since then. What is left is
  // just under 10 days and is cut to 9.
  EXPECT_EQ(Masked(r.steps[5].detail),
            "TLS 1.3, TLS_AES_256_GCM_SHA384; certificate subject \"CN=127.0.0.1,O=Dovrik Tests\" "
            "issued by \"CN=Diag Test CA\", expires DATE (9 days); verified");
  EXPECT_EQ(Masked(r.steps[6].detail),
            "HTTP 200 OK, HTTP/1.1, time to first byte N ms, server diag-test/1, "
            "application/octet-stream, 24 bytes");
  // The probe asks for one byte, 0-0, and the number after the slash is the full length: "hello
  // world, hello world" has 11 + 2 + 11 = 24 characters.
  EXPECT_TRUE(r.steps[7].detail.starts_with("byte ranges supported (Content-Range: bytes 0-0/24)"))
      << r.steps[7].detail;
  std::string host = "127.0.0.1:" + std::to_string(srv_->Port());
  EXPECT_EQ(Masked(r.summary), host + " is reachable: TCP IPv4 N ms; TLS 1.3, certificate valid until "
                                     "DATE; HTTP 200 (first byte after N ms); byte ranges supported.");
}

TEST_F(DiagnoseTLS, CertificateSummaryCountsWholeDaysTowardZero) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  FILE* f = std::fopen((dir_.Path() + "/srv.pem").c_str(), "r");
  ASSERT_TRUE(f);
  // X509_free accepts null, so the deleter is harmless when reading fails. The assertion comes
  // after fclose so that the file is closed in that case too.
  std::shared_ptr<X509> cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  std::fclose(f);
  ASSERT_TRUE(cert);
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm), 1);
  // ASN1_TIME_to_tm gives the time in UTC, and timegm reads it as UTC. mktime would shift it by
  // the local time zone.
  core::Time expiry{std::chrono::seconds(timegm(&tm))};
  // A negative before_expiry puts the clock after the expiry. Ten hours late is cut to 0 days and
  // 36 hours late to -1, where rounding down would give -1 and -2. With 47 hours left the result
  // is 1, not 2.
  struct Row {
    core::Duration before_expiry;
    const char* days;
  } rows[] = {{-10h, "(0 days)"}, {-36h, "(-1 days)"}, {47h, "(1 days)"}, {1h, "(0 days)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.days);
    std::string got = CertSummary(cert.get(), expiry - row.before_expiry);
    EXPECT_TRUE(got.ends_with(row.days)) << got;
    EXPECT_TRUE(got.starts_with("certificate subject \"CN=127.0.0.1,O=Dovrik Tests\" issued by")) << got;
  }
}

TEST_F(DiagnoseTLS, HTTPSThroughProxies) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  std::string target = "127.0.0.1:" + std::to_string(srv_->Port());
  struct Row {
    const char* name;
    // A function pointer, so each proxy is started in its own round and its peer object lives only
    // until that round ends.
    std::unique_ptr<testing::ProxyPeer> (*start)();
    const char* scheme;
  } rows[] = {{"CONNECT", testing::StartTinyproxy, "http"},
              {"SOCKS5", testing::StartMicrosocks, "socks5"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = row.start();
    // GTEST_SKIP leaves the whole test, not just this round: if the first proxy does not start,
    // the SOCKS5 row is not tried either.
    if (!peer->ok()) GTEST_SKIP() << row.name << " proxy did not start";
    std::string addr = "127.0.0.1:" + std::to_string(peer->port);
    Change([&](core::Settings& s) {
      s.network.proxy.mode = "manual";
      s.network.proxy.url = std::string(row.scheme) + "://alice:s3cret@" + addr;
    });
    auto r = Run(srv_->Url("/f"));
    EXPECT_TRUE(r.ok) << Dump(r);
    // Through these proxies a single tcp step replaces the two per-family ones, because the
    // connection to the target is made by the proxy.
    ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp", "tls",
                                                  "http", "range"}))
        << Dump(r);
    // Built without the user name and password. The expected details therefore show that the
    // report says only "(authenticated)" and does not repeat the credentials.
    std::string via = std::string(row.scheme) + "://" + addr;
    EXPECT_EQ(r.steps[1].detail, "mode manual: " + via + " (authenticated) reachable");
    EXPECT_EQ(r.steps[3].detail, "connected to " + target + " via " + via);
    EXPECT_TRUE(r.steps[4].detail.ends_with("; verified")) << r.steps[4].detail;
    EXPECT_EQ(Masked(r.summary), target + " is reachable: TCP via proxy (N ms); TLS 1.3, certificate "
                                          "valid until DATE; HTTP 200 (first byte after N ms); byte "
                                          "ranges supported.");
  }
}

TEST_F(DiagnoseTLS, EveryHandshakeIsAFullOne) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  // Held for both rounds because the handshake is given a raw pointer to the TLS context inside
  // it.
  auto gen = Gen();
  // Both connections share one TLS context, so the second is the one that could resume the first's
  // session. A server sends no certificate in a resumed handshake, and the certificate is what the
  // tls step describes.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto raw = gen->dial.DialDirect(core::Context::Background(), "tcp",
                                    "127.0.0.1:" + std::to_string(srv_->Port()));
    ASSERT_TRUE(raw);
    TLSHandshakeInfo info;
    auto c = TLSClientInfo(core::Context::Background(), std::move(*raw), gen->tls.ctx.get(),
                           "127.0.0.1", {"h2", "http/1.1"}, &info);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE(info.resumed);
    EXPECT_TRUE(info.leaf);
    (*c)->Close();
  }
}

TEST_F(Diagnose, HTTPAnswers) {
  auto srv = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto& s = **srv;
  // The route gives no status, and the expected chain below shows that the server answers 302. The
  // Location is relative here and absolute on /b, so both forms are followed.
  ASSERT_TRUE(s.SetRoute({{"path", "/a"}, {"redirect", "/b?token=s3cret"}}));
  ASSERT_TRUE(s.SetRoute({{"path", "/b"}, {"redirect", s.Url("/c")}, {"status", 301}}));
  ASSERT_TRUE(s.SetRoute(
      {{"path", "/c"}, {"body", "x"}, {"ranges", false}, {"content_type", "text/plain"}}));
  ASSERT_TRUE(s.SetRoute({{"path", "/loop"}, {"redirect", "/loop"}}));
  ASSERT_TRUE(s.SetRoute({{"path", "/bare"}, {"status", 302}}));
  ASSERT_TRUE(s.SetRoute({{"path", "/bad"}, {"redirect", "http://[::1/"}}));
  auto o = s.Origin();

  auto r = Run(s.Url("/a"));
  EXPECT_TRUE(r.ok) << Dump(r);
  ASSERT_NE(Step(r, "http"), nullptr);
  // The relative Location is listed resolved against the origin, and the token in its query is
  // masked just as in the report's own URL.
  EXPECT_TRUE(Step(r, "http")->detail.ends_with(
      "; redirects: 302 -> " + o + "/b?token=REDACTED, 301 -> " + o + "/c"))
      << Step(r, "http")->detail;
  ASSERT_NE(Step(r, "range"), nullptr);
  // A missing range answer fails its step but not the report: the file can still be fetched over a
  // single connection.
  EXPECT_FALSE(Step(r, "range")->ok);
  EXPECT_EQ(Step(r, "range")->detail, "Range not honoured (HTTP 200): single connection, no resume");
  EXPECT_TRUE(r.summary.ends_with("; no byte ranges (single connection, no resume).")) << r.summary;
  EXPECT_EQ(s.Log("/c").back().range, "bytes=0-0");
  EXPECT_EQ(*s.Log("/a").front().Header("User-Agent"), "Dovrik/1.2.3");

  struct Row {
    const char* path;
    const char* error;
    ErrorKind kind;
    // For /loop this is the first request plus ten followed redirects; the eleventh redirect
    // answer is refused. /bare sends a 302 without a Location, which gives the same error after
    // one request.
    size_t requests;
  } rows[] = {
      {"/missing", "404 Not Found", ErrorKind::kNotFound, 1},
      {"/loop", "too many redirects", ErrorKind::kHTTP, 11},
      {"/bare", "too many redirects", ErrorKind::kHTTP, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The log is cleared in each round so that the count below covers this row alone.
    ASSERT_TRUE(s.ClearLog());
    r = Run(s.Url(row.path));
    EXPECT_FALSE(r.ok) << Dump(r);
    ASSERT_EQ(r.steps.back().name, "http") << Dump(r);
    EXPECT_EQ(r.steps.back().error, row.error);
    EXPECT_EQ(r.steps.back().kind, row.kind);
    EXPECT_EQ(r.summary, std::string("Failed at http: ") + row.error + ".");
    EXPECT_EQ(s.Log().size(), row.requests);
  }
  // The client itself refuses a Location that does not parse: a failed send.
  r = Run(s.Url("/bad"));
  EXPECT_EQ(r.steps.back().name, "http");
  EXPECT_EQ(r.summary, "Failed at http: GET " + s.Url("/bad") +
                           ": failed to parse Location header http://[::1/: parse \"http://[::1/\": "
                           "missing ']' in host.");

  // The loop lists the ten redirects it followed.
  ASSERT_TRUE(s.ClearLog());
  r = Run(s.Url("/loop"));
  // This refers into r, so r must not be reassigned while d is in use.
  const std::string& d = r.steps.back().detail;
  size_t arrows = 0;
  for (size_t at = d.find(" -> "); at != std::string::npos; at = d.find(" -> ", at + 1)) ++arrows;
  EXPECT_EQ(arrows, 10u) << d;
}

TEST_F(Diagnose, IPv6LiteralAndOtherSchemes) {
  testing::Server v6([](int) {}, true);
  auto r = Run("ftp://[::1]:" + std::to_string(v6.port()) + "/pub/");
  EXPECT_TRUE(r.ok) << Dump(r);
  // For ftp the check ends with the TCP connection; no http or range step follows. A listener
  // whose handler does nothing is therefore enough, here and for sftp below.
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp_ipv4", "tcp_ipv6"}));
  EXPECT_EQ(r.steps[3].detail, "no IPv4 address");
  EXPECT_EQ(r.steps[4].detail, "connected to [::1]:" + std::to_string(v6.port()));
  EXPECT_EQ(Masked(r.summary), "[::1]:" + std::to_string(v6.port()) + " is reachable: TCP IPv6 N ms.");

  // An IPv4-mapped literal counts as IPv4.
  testing::Server v4([](int) {});
  r = Run("sftp://[::ffff:127.0.0.1]:" + std::to_string(v4.port()));
  EXPECT_TRUE(r.ok) << Dump(r);
  EXPECT_TRUE(Step(r, "tcp_ipv4")->ok);
  EXPECT_EQ(Step(r, "tcp_ipv6")->detail, "no IPv6 address");
}

TEST_F(Diagnose, ThroughAnHTTPProxy) {
  // A proxy that answers every request with an empty 200.
  testing::Server proxy([](int fd) {
    // The request is read before the answer is sent, because closing a socket with unread input
    // can reset the connection and lose the answer.
    testing::ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Change([&](core::Settings& s) {
    s.network.proxy.mode = "manual";
    s.network.proxy.url = "http://127.0.0.1:" + std::to_string(proxy.port());
  });
  std::string addr = "127.0.0.1:" + std::to_string(proxy.port());
  auto r = Run("http://192.0.2.1/file");
  EXPECT_TRUE(r.ok) << Dump(r);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy", "dns", "tcp", "http", "range"}));
  EXPECT_EQ(r.steps[1].detail, "mode manual: http://" + addr + " reachable");
  // A plain http request is handed to the HTTP proxy, so there is no separate connection to the
  // target to measure. The step is skipped and the summary has no TCP part.
  EXPECT_TRUE(r.steps[3].skipped);
  EXPECT_EQ(r.steps[3].detail, "requests are forwarded by the HTTP proxy");
  EXPECT_EQ(Masked(r.summary), "192.0.2.1 is reachable: HTTP 200 (first byte after N ms); no byte "
                               "ranges (single connection, no resume).");

  // A proxy that refuses connections decides the report.
  int closed = testing::FreePort();
  // Only the URL changes; the manual mode set earlier in this test still applies.
  Change([&](core::Settings& s) {
    s.network.proxy.url = "socks5://127.0.0.1:" + std::to_string(closed);
  });
  r = Run("https://192.0.2.1/file");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"interfaces", "proxy"})) << Dump(r);
  // The word "reachable" is missing from the detail, and the list ends here: without its proxy the
  // run attempts neither dns nor the target.
  EXPECT_EQ(r.steps[1].detail, "mode manual: socks5://127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(r.steps[1].kind, ErrorKind::kProxy);
  EXPECT_TRUE(r.summary.starts_with("Failed at proxy: proxy socks5://127.0.0.1:")) << r.summary;
}

TEST_F(Diagnose, SilentServerTimesOutOneOperation) {
  // Accepts, then never speaks: the TLS handshake waits for an answer that does not come.
  testing::Server silent([](int fd) { testing::ReadHead(fd); });
  // The short limit replaces the default of 5 s so that the test ends quickly. Connecting succeeds
  // within it, and only the handshake runs into it.
  auto r = Run("https://127.0.0.1:" + std::to_string(silent.port()) + "/", SomeInterfaces(),
               core::Context::Background(), 300ms);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.steps.back().name, "tls") << Dump(r);
  EXPECT_EQ(r.steps.back().kind, ErrorKind::kTimeout);
  EXPECT_TRUE(Step(r, "tcp_ipv4")->ok);
}

TEST_F(Diagnose, CallerContextEndsTheRun) {
  testing::Server v4([](int) {});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Canceled before the run starts and with a listener ready, so the cancellation is the reason
  // for the failure. The earlier steps are still reported, and the first dial is where it shows,
  // as kCanceled and not as a timeout.
  cancel();
  auto r = Run("http://127.0.0.1:" + std::to_string(v4.port()) + "/", SomeInterfaces(), ctx);
  EXPECT_FALSE(r.ok) << Dump(r);
  ASSERT_NE(Step(r, "tcp_ipv4"), nullptr) << Dump(r);
  EXPECT_EQ(Step(r, "tcp_ipv4")->kind, ErrorKind::kCanceled);
  EXPECT_TRUE(r.summary.starts_with("Failed at tcp_ipv4: ")) << r.summary;
}

TEST(DiagnoseDefaults, PrivateFactoryAndDefaultLister) {
  // The name is qualified because the fixture class Diagnose in the unnamed namespace would
  // otherwise be found first. No factory or interface list is passed in, so the result depends on
  // the machine. The checks are therefore limited to the step count, the first name and the start
  // of the summary.
  auto r = netx::Diagnose(core::Context::Background(), nullptr, "");
  ASSERT_GE(r.steps.size(), 3u);
  EXPECT_EQ(r.steps[0].name, "interfaces");
  EXPECT_TRUE(r.summary.starts_with("Local checks only (no URL given): ")) << r.summary;
}

}  // namespace
}  // namespace dovrik::netx
