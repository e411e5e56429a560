// The network steps of a diagnosis: name lookup, TCP per family or through the proxy, the TLS
// handshake and the HTTP exchanges.
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/classify.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "netx/diagnosis.h"
#include "netx/own_machine.h"
#include "netx/tls_conn.h"
#include "security/redact.h"

namespace dovrik::netx {
namespace {

// "A: " and "AAAA: " descriptions of one lookup.
std::string LookupText(const core::Result<std::vector<IP>>& r, int64_t ms, const std::string& host) {
  if (r) {
    // A lookup that succeeded with no addresses reads "none" without a time; a not-found error
    // reads "none" with one.
    if (r->empty()) return "none";
    std::vector<std::string> items;
    // Lists at most four addresses and counts the rest: six addresses give four and then "+2".
    for (size_t i = 0; i < r->size() && i < 4; ++i) items.push_back((*r)[i].String());
    if (r->size() > 4) items.push_back("+" + std::to_string(r->size() - 4));
    return fmt::format("{} ({} ms)", fmt::join(items, ", "), ms);
  }
  // A name that doesn't exist is an ordinary answer for one family, so it isn't worded as an
  // error.
  if (auto dns = core::As<core::DNSError>(r.error()); dns && dns->not_found) {
    return fmt::format("none ({} ms)", ms);
  }
  return "error: " + core::ClassifyNetError(r.error(), "dns", host)->message;
}

// YYYY-MM-DD of an ASN.1 time, in UTC.
std::string DateOf(const std::tm& tm) {
  // tm counts years from 1900 and months from 0, so tm_year 130, tm_mon 0, tm_mday 9 becomes
  // 2030-01-09.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

bool ExpiryOf(X509* cert, std::tm& tm) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  // The time belongs to the certificate and must not be freed. The null check comes first because
  // ASN1_TIME_to_tm takes null to mean the current time, which would pass for a real expiry.
  return t && ASN1_TIME_to_tm(t, &tm) == 1;
}

// Whether err is a failed check of the server's certificate.
bool IsVerifyFailure(const core::Error& err) {
  auto tls = core::As<core::TLSError>(err);
  // Works by exclusion: a bad record header and an alert are the two failures not blamed on the
  // certificate, so a value added to TLSFailure counts as a certificate failure unless it is
  // listed here too.
  return tls && tls->failure != core::TLSFailure::kRecordHeader &&
         tls->failure != core::TLSFailure::kAlert;
}

// The whole text must be a number from 0 to 65535: "443" gives 443, while "", "80a" and "70000"
// give nothing.
std::optional<uint16_t> PortNumber(const std::string& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || end != port.data() + port.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string CertSummary(X509* cert, core::Time now) {
  std::tm tm{};
  std::string date = "unknown";
  int64_t days = 0;
  if (ExpiryOf(cert, tm)) {
    date = DateOf(tm);
    // timegm reads the fields as UTC, so the machine's time zone doesn't shift the day count.
    auto expiry = std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
    double hours = std::chrono::duration<double, std::ratio<3600>>(expiry - now).count();
    // 36 hours left gives 1 day, 12 hours left gives 0, and a certificate that expired 36 hours
    // ago gives -1.
    days = static_cast<int64_t>(std::trunc(hours / 24));
  }
  return fmt::format("certificate subject {} issued by {}, expires {} ({} days)",
                     core::Quote(NameText(X509_get_subject_name(cert))),
                     core::Quote(NameText(X509_get_issuer_name(cert))), date, days);
}

namespace diag {

// The one place that turns the proxy choice into a connection: direct, through SOCKS, or through a
// CONNECT tunnel. TCPVia and TLS both use it and so reach the target the same way.
core::Result<ConnPtr> Diagnosis::DialVia(const core::Context& ctx, const Generation& gen,
                                         const std::optional<ProxySpec>& proxy,
                                         const std::string& target) const {
  if (!proxy) return gen.dial.DialDirect(ctx, "tcp", target);
  if (proxy->IsSOCKS()) return gen.dial.DialSOCKS(ctx, *proxy, "tcp", target);
  return gen.dial.DialConnect(ctx, *proxy, target);
}

// Looks the host up once per family and fills v4 and v6 for TCPDirect. One address of either
// family is enough to succeed. When neither turns up, the step still passes if the proxy resolves
// names; v4 and v6 then stay empty, which does no harm because TCPVia dials by name.
bool Diagnosis::DNS(const Generation& gen, const std::string& host, std::vector<IP>& v4,
                    std::vector<IP>& v6) {
  if (auto ip = ParseIPLiteral(host)) {
    (ip->Is4() ? v4 : v6).push_back(*ip);
    DiagnosticStep& s = Add("dns", true, 0, "IP address literal, no lookup");
    s.skipped = true;
    return true;
  }
  auto start = Steady::now();
  // Each lookup has its own child context and therefore its own time limit. They run one after the
  // other, so the whole step can last about twice the limit.
  auto lookup = [&](std::string_view network, int64_t& ms) {
    auto [child, cancel] = Child();
    auto begun = Steady::now();
    auto r = gen.dial.LookupIP(child, network, host);
    ms = MillisSince(begun);
    cancel();
    return r;
  };
  int64_t ms4 = 0, ms6 = 0;
  auto r4 = lookup("ip4", ms4);
  auto r6 = lookup("ip6", ms6);
  std::string detail = "A: " + LookupText(r4, ms4, host) + "; AAAA: " + LookupText(r6, ms6, host) +
                       "; " + DNSDescription(gen.ns);
  int64_t took = MillisSince(start);
  // Each list keeps its own family, whatever a resolver mixed into its answer.
  for (const auto* r : {&r4, &r6}) {
    if (!*r) continue;
    for (const IP& ip : **r) (ip.Is4() ? v4 : v6).push_back(ip);
  }
  // An error in one family doesn't count when the other gave an address; it only shows in the
  // detail text.
  if (!v4.empty() || !v6.empty()) {
    Add("dns", true, took, std::move(detail));
    return true;
  }
  if (proxy_resolves_) {
    Add("dns", true, took, detail + "; local lookup failed, the proxy resolves names");
    return true;
  }
  // The IPv4 error is preferred when both lookups failed. An empty err means that both succeeded
  // without an address, and a not-found error is then built by hand so that this case is
  // classified like a missing name.
  core::Error err = !r4 ? r4.error() : !r6 ? r6.error() : core::Error();
  if (!err) {
    auto nx = std::make_shared<core::DNSError>();
    nx->name = host;
    nx->reason = "no such host";
    nx->not_found = true;
    err = core::Error(nx);
  }
  auto te = core::ClassifyNetError(err, "dns", host);
  DiagnosticStep& s = Add("dns", false, took, std::move(detail));
  s.error = security::RedactString(te->message);
  s.kind = te->kind;
  Decide();
  return false;
}

// Connects to the target through the proxy and closes the connection again. The time covers the
// connection to the proxy as well, since the one opened in ProxyStep is already closed.
bool Diagnosis::TCPVia(const Generation& gen, const ProxySpec& proxy, const std::string& target) {
  std::string via = proxy.scheme + "://" + proxy.addr;
  auto [child, cancel] = Child();
  auto start = Steady::now();
  auto conn = DialVia(child, gen, proxy, target);
  auto took = Steady::now() - start;
  cancel();
  if (!conn) {
    Fail("tcp", took, conn.error(), "via " + via);
    Decide();
    return false;
  }
  (*conn)->Close();
  tcp_notes_.push_back(fmt::format("via proxy ({} ms)", Millis(took)));
  Add("tcp", true, Millis(took), "connected to " + target + " via " + via);
  return true;
}

// Tries each family by itself and adds a step for each, so the report shows when only one works.
// One connected family makes the whole check succeed; the other's failure stays visible as a step
// and a note but decides nothing.
bool Diagnosis::TCPDirect(const Generation& gen, const std::vector<IP>& v4,
                          const std::vector<IP>& v6, const std::string& port) {
  struct Family {
    const char* step;
    const char* network;
    const char* label;
    // The IP mode that switches this family off, hence the opposite one: mode "ipv6" skips the
    // IPv4 row.
    const char* skip_mode;
    const std::vector<IP>* addrs;
  } families[] = {{"tcp_ipv4", "tcp4", "IPv4", "ipv6", &v4}, {"tcp_ipv6", "tcp6", "IPv6", "ipv4", &v6}};
  bool connected = false, tried = false;
  int first_failed = -1;
  auto number = PortNumber(port);
  for (const Family& f : families) {
    if (f.addrs->empty()) {
      // Skipped steps keep ok false, and Report ignores them because of the skipped flag.
      Add(f.step, false, 0, std::string("no ") + f.label + " address").skipped = true;
      continue;
    }
    if (gen.ns.ip_mode == f.skip_mode) {
      Add(f.step, false, 0, std::string(f.label) + " disabled by network.ipMode").skipped = true;
      continue;
    }
    tried = true;
    auto [child, cancel] = Child();
    auto start = Steady::now();
    // A placeholder, since a Result can't be empty. The address list isn't empty at this point, so
    // the loop runs at least once and replaces it.
    core::Result<ConnPtr> conn = core::Fail(core::Error());
    // At most two addresses are tried per family, and both share the time limit of the one child
    // context.
    for (size_t i = 0; i < f.addrs->size() && i < 2; ++i) {
      const IP& ip = (*f.addrs)[i];
      if (!number) {
        conn = core::Fail(NetErr(std::string("dial ") + f.network, JoinHostPort(ip.String(), port),
                                 core::Error::New("invalid port")));
        break;
      }
      // A refused address ends the family's attempts; the second address isn't tried.
      if (RefusedFor(child, ip)) {
        conn = core::Fail(OwnMachineRefusalError(ip.String()));
        break;
      }
      conn = DialAddr(child, f.network, ip, *number, gen.ns.connect);
      if (conn) break;
    }
    auto took = Steady::now() - start;
    cancel();
    if (!conn) {
      Fail(f.step, took, conn.error(),
           std::string(f.label) + " " + f.addrs->front().String() + " port " + port);
      // Remembers the index because the other family may still add a step. With interfaces 0,
      // proxy 1 and dns 2, a failed tcp_ipv4 is 3 and a skipped tcp_ipv6 is 4; the blame has to go
      // to 3, not to the last step.
      if (first_failed == -1) first_failed = static_cast<int>(report_.steps.size()) - 1;
      tcp_notes_.push_back(std::string(f.label) + " failed");
      continue;
    }
    std::string remote = (*conn)->RemoteAddr();
    (*conn)->Close();
    connected = true;
    tcp_notes_.push_back(fmt::format("{} {} ms", f.label, Millis(took)));
    Add(f.step, true, Millis(took), "connected to " + remote);
  }
  if (connected) return true;
  // Both families were skipped, for example when the host has only IPv4 addresses and the IP mode
  // is "ipv6". The skipped steps can't be blamed, so a failed tcp step is added for the verdict.
  if (!tried) {
    DiagnosticStep& s = Add("tcp", false, 0);
    s.error = "no usable address";
    s.kind = core::ErrorKind::kNetwork;
    Decide();
    return false;
  }
  Decide(first_failed);
  return false;
}

// Opens a new connection, as the earlier ones were closed after their check, and performs the
// handshake on it. Dial and handshake share one time limit, and the reported time covers both.
bool Diagnosis::TLS(const Generation& gen, const std::optional<ProxySpec>& proxy,
                    const std::string& host, const std::string& port) {
  auto [child, cancel] = Child();
  auto start = Steady::now();
  auto raw = DialVia(child, gen, proxy, JoinHostPort(host, port));
  if (!raw) {
    auto took = Steady::now() - start;
    cancel();
    Fail("tls", took, raw.error(), "");
    Decide();
    return false;
  }
  std::vector<std::string> alpn = gen.ns.http2 ? std::vector<std::string>{"h2", "http/1.1"}
                                               : std::vector<std::string>{"http/1.1"};
  TLSHandshakeInfo info;
  // Takes over the raw connection. info can be filled in even when the handshake fails, and the
  // branch below relies on that to describe the certificate that was turned down.
  auto conn = TLSClientInfo(child, std::move(*raw), gen.tls.ctx.get(), host, alpn, &info);
  auto took = Steady::now() - start;
  if (conn) (*conn)->Close();
  cancel();
  core::Time now = core::SystemClock().Now();
  if (!conn) {
    std::string detail;
    // The certificate is described only when its check is what failed; after an alert, say, it
    // would point the reader at the wrong cause.
    if (info.leaf && IsVerifyFailure(conn.error())) {
      detail = "presented " + CertSummary(info.leaf.get(), now);
    }
    auto te = core::ClassifyNetError(conn.error(), "connect", host);
    DiagnosticStep& s = Add("tls", false, Millis(took), std::move(detail));
    s.error = security::RedactString(te->message);
    s.kind = te->kind;
    Decide();
    return false;
  }
  std::string detail = info.version + ", " + info.cipher;
  if (!info.alpn.empty()) detail += ", ALPN " + info.alpn;
  if (info.leaf) {
    detail += "; " + CertSummary(info.leaf.get(), now) + "; verified";
    std::tm tm{};
    tls_note_ = info.version + ", certificate valid until " +
                (ExpiryOf(info.leaf.get(), tm) ? DateOf(tm) : "unknown");
  }
  Add("tls", true, Millis(took), std::move(detail));
  return true;
}

// Requests the URL and follows redirects itself, returning the URL that finally answered with a
// status below 300 so that RangeCheck asks the right place. Otherwise it records the failing step
// and returns nothing.
std::optional<core::URL> Diagnosis::HTTP(const core::URL& url) {
  core::ClientOptions opts;
  opts.timeout = timeout_;
  // The client must hand back redirects unfollowed, or the loop below couldn't list them.
  opts.no_redirect = true;
  auto client = factory_.Client(opts);
  if (!client) {
    Fail("http", {}, client.error(), "");
    Decide();
    return std::nullopt;
  }
  auto start = Steady::now();
  std::vector<std::string> redirects;
  auto redirect_text = [&] {
    return redirects.empty() ? std::string()
                             : "redirects: " + fmt::format("{}", fmt::join(redirects, ", "));
  };
  core::URL current = url;
  for (int count = 0;; ++count) {
    // Each hop gets a fresh time limit. start, set before the loop, times the whole chain, while
    // first_byte belongs to the current hop alone.
    auto [child, cancel] = Child();
    core::HTTPRequest req;
    req.url = current;
    req.ctx = child;
    req.header.Set("User-Agent", factory_.UserAgent());
    auto sent = Steady::now();
    auto resp = (*client)->Do(std::move(req));
    // The transport hands the answer over once its head is in: the head's first byte is close.
    int64_t first_byte = resp ? MillisSince(sent) : 0;
    if (!resp) {
      cancel();
      Fail("http", Steady::now() - start, resp.error(), redirect_text());
      Decide();
      return std::nullopt;
    }
    // Only the head matters here, so the body is closed unread.
    resp->body->Close();
    cancel();
    std::string location = resp->header.Get("Location");
    int status = resp->status;
    // count runs from 0 to 9 for the redirects that are followed. The eleventh response, at count
    // 10, is treated as final even if it names another location, so an endless loop of redirects
    // ends as a failure.
    if (status >= 300 && status <= 399 && !location.empty() && count < 10) {
      auto ref = core::ParseURL(location);
      if (!ref) {
        Fail("http", Steady::now() - start,
             core::NewError(core::ErrorKind::kHTTP, "probe", "invalid redirect location",
                            ref.error()),
             redirect_text());
        Decide();
        return std::nullopt;
      }
      core::URL next = current.ResolveReference(*ref);
      redirects.push_back(std::to_string(status) + " -> " + security::RedactURL(next.String()));
      current = std::move(next);
      continue;
    }
    std::string detail = fmt::format("HTTP {} {}, {}, time to first byte {} ms", status,
                                     core::StatusText(status), resp->proto, first_byte);
    if (auto server = resp->header.Get("Server"); !server.empty()) detail += ", server " + server;
    if (auto type = resp->header.Get("Content-Type"); !type.empty()) detail += ", " + type;
    if (resp->content_length >= 0) detail += fmt::format(", {} bytes", resp->content_length);
    if (!redirects.empty()) detail += "; " + redirect_text();
    http_status_ = status;
    first_byte_ms_ = first_byte;
    int64_t took = MillisSince(start);
    if (status < 300) {
      Add("http", true, took, std::move(detail));
      return current;
    }
    auto te = core::HTTPStatusError(status, resp->header.Get("Retry-After"), current.Hostname(),
                                    "probe");
    DiagnosticStep& s = Add("http", false, took, std::move(detail));
    s.error = status < 400 ? "too many redirects" : te->message;
    s.kind = te->kind;
    Decide();
    return std::nullopt;
  }
}

// Asks for the first byte only and judges range support by the answer. It never calls Decide, so a
// server without ranges, or a failed request here, still leaves the URL reachable.
void Diagnosis::RangeCheck(const core::URL& url) {
  core::ClientOptions opts;
  opts.timeout = timeout_;
  opts.no_redirect = true;
  auto client = factory_.Client(opts);
  // Without a client the check ends quietly, with no step and no note.
  if (!client) return;
  auto [child, cancel] = Child();
  auto start = Steady::now();
  core::HTTPRequest req;
  req.url = url;
  req.ctx = child;
  req.header.Set("User-Agent", factory_.UserAgent());
  req.header.Set("Range", "bytes=0-0");
  auto resp = (*client)->Do(std::move(req));
  auto took = Steady::now() - start;
  if (!resp) {
    cancel();
    Fail("range", took, resp.error(), "");
    return;
  }
  char buf[16];
  (void)resp->body->Read(std::span<char>(buf, sizeof buf));
  resp->body->Close();
  cancel();
  std::string v = resp->header.Get("Content-Range");
  int64_t ms = Millis(took);
  if (resp->status == 206 && core::AsciiLower(v).starts_with("bytes 0-0/")) {
    Add("range", true, ms,
        "byte ranges supported (Content-Range: " + v + "): multi-connection and resume available");
    range_note_ = "byte ranges supported";
  } else if (resp->status == 206) {
    Add("range", false, ms, "unexpected partial response (Content-Range: " + v + ")");
    range_note_ = "byte ranges unreliable";
  } else {
    Add("range", false, ms,
        fmt::format("Range not honoured (HTTP {}): single connection, no resume", resp->status));
    range_note_ = "no byte ranges (single connection, no resume)";
  }
}

}  // namespace diag
}  // namespace dovrik::netx
