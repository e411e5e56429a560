/*
 * Runs a diagnosis from start to finish and turns its steps into a verdict and a one-sentence
 * summary. Run lists the interfaces, takes one settings generation from the factory and then
 * follows either LocalConfig or RunURL, both of which append steps to report_. The first failure
 * that ends the URL checks is recorded through Decide in failed_at_, and Report reads that index
 * last, together with the notes the steps left behind. A failed step alone therefore doesn't make
 * a URL unreachable. The order in RunURL matters, since the proxy step settles whether a failed
 * local name lookup is fatal.
 */
#include "netx/diagnose.h"

#include "core/json.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/classify.h"
#include "core/text.h"
#include "netx/diagnosis.h"
#include "netx/interfaces.h"
#include "security/redact.h"

namespace dovrik::netx {

using namespace std::chrono_literals;

namespace diag {

int64_t Millis(core::Duration d) {
  // Truncates toward zero, so 1.9 ms is reported as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

DiagnosticStep& Diagnosis::Add(std::string name, bool ok, int64_t ms, std::string detail) {
  // The returned reference points into the steps vector and is valid only until the next step is
  // added, so callers fill in the remaining fields at once.
  DiagnosticStep& s = report_.steps.emplace_back();
  s.name = std::move(name);
  s.ok = ok;
  s.duration_ms = ms;
  s.detail = std::move(detail);
  return s;
}

// Adds a failed step but leaves failed_at_ alone: a caller whose failure ends the diagnosis calls
// Decide afterwards. The message is redacted because error texts can carry URLs with credentials.
void Diagnosis::Fail(std::string name, core::Duration d, const core::Error& err,
                     std::string detail) {
  auto te = core::ClassifyNetError(err, "diagnose", "");
  DiagnosticStep& s = Add(std::move(name), false, Millis(d), std::move(detail));
  if (te) {
    s.error = security::RedactString(te->message);
    s.kind = te->kind;
  }
}

void Diagnosis::Decide(int index) {
  // The first decision stands; later calls change nothing. Without an index the step added last is
  // blamed, so Decide has to follow directly after the Add or Fail it refers to.
  if (failed_at_ != -1) return;
  failed_at_ = index >= 0 ? index : static_cast<int>(report_.steps.size()) - 1;
}

DiagnosticReport Diagnosis::Run(std::string_view raw_url) {
  // Runs before the settings are looked at, so the interfaces step comes first even when the
  // configuration is broken.
  Interfaces();
  auto [gen, config_err] = factory_.Current();
  std::string url(core::TrimUnicodeSpace(raw_url));
  if (url.empty()) {
    LocalConfig(*gen, config_err);
    Report();
    // Moves the report out, so a Diagnosis object is good for one Run.
    return std::move(report_);
  }
  report_.url = security::RedactURL(url);
  // A configuration error takes precedence over a bad URL. Neither branch calls Decide; Report
  // finds these two steps by name.
  if (config_err) {
    Fail("config", {}, config_err, "");
  } else if (auto parsed = core::ParseURL(url); !parsed || parsed->Hostname().empty()) {
    Fail("url", {}, core::NewError(core::ErrorKind::kInvalidInput, "probe", "invalid URL"), "");
  } else {
    RunURL(*gen, *parsed);
  }
  Report();
  return std::move(report_);
}

void Diagnosis::Interfaces() {
  auto start = Steady::now();
  auto listed = interfaces_();
  if (!listed) {
    // Not fatal: the URL checks go on, and up_ifaces_ stays empty, which Report mentions if one of
    // them fails.
    Fail("interfaces", Steady::now() - start, listed.error(), "");
    return;
  }
  std::vector<std::string> lines;
  for (const auto& ifc : FilterInterfaces(*listed)) {
    if (!ifc.up || ifc.addrs.empty()) continue;
    up_ifaces_.push_back(ifc.name);
    lines.push_back(ifc.name + " " + fmt::format("{}", fmt::join(ifc.addrs, " ")));
  }
  int64_t ms = MillisSince(start);
  if (lines.empty()) {
    DiagnosticStep& s = Add("interfaces", false, ms);
    s.error = "no up interface with a global address";
    s.kind = core::ErrorKind::kOffline;
    return;
  }
  Add("interfaces", true, ms, fmt::format("{}", fmt::join(lines, "; ")));
}

void Diagnosis::LocalConfig(const Generation& gen, const core::Error& config_err) {
  if (config_err) {
    Fail("config", {}, config_err, "");
    // Returning without a summary sends Report down its ordinary path, where the failed config
    // step is found.
    return;
  }
  std::string proxy_text;
  if (auto route = factory_.RouteFor(gen, ""); !route) {
    Fail("proxy", {}, route.error(), "");
    proxy_text = "direct (no proxy)";
  } else {
    proxy_text = route->Describe();
    Add("proxy", true, 0, "mode " + gen.ns.proxy_mode + ": " + proxy_text);
  }
  std::string dns = DNSDescription(gen.ns);
  Add("dns", true, 0, dns + ", IP mode " + gen.ns.ip_mode);
  std::string names;
  if (!up_ifaces_.empty()) names = " (" + fmt::format("{}", fmt::join(up_ifaces_, ", ")) + ")";
  // A non-empty summary is also the signal to Report that the local checks ran to their end.
  report_.summary = fmt::format(
      "Local checks only (no URL given): {} usable interface(s){}; proxy: {}; DNS: {}.",
      up_ifaces_.size(), names, proxy_text, dns);
}

// Runs the steps in order and stops at the first one that returns false, which has then already
// called Decide. Only http and https URLs go beyond TCP, so an ftp or sftp URL counts as reachable
// once a connection stands.
void Diagnosis::RunURL(const Generation& gen, const core::URL& url) {
  std::string host = url.Hostname();
  std::string port = DefaultPort(url);
  std::string scheme = core::AsciiLower(url.scheme);
  bool is_http = scheme == "http" || scheme == "https";
  bool is_https = scheme == "https";

  auto route = factory_.RouteFor(gen, "");
  if (!route) {
    Fail("proxy", {}, route.error(), "");
    Decide();
    return;
  }
  std::optional<ProxySpec> proxy;
  if (is_http) {
    // An http or https request picks its proxy from the whole URL, other schemes from the host
    // alone.
    auto chosen = route->ForRequest(url);
    if (!chosen) {
      Fail("proxy", {}, chosen.error(), "");
      Decide();
      return;
    }
    proxy = *chosen;
  } else {
    proxy = route->ForDial(host);
  }
  if (!ProxyStep(gen, *route, proxy)) return;

  std::vector<IP> v4, v6;
  if (!DNS(gen, host, v4, v6)) return;

  // A plain http request goes to an HTTP proxy as it is, without a tunnel, so there is no
  // connection to the target to test. An https URL through the same proxy takes the TCPVia branch.
  if (proxy && !proxy->IsSOCKS() && scheme == "http") {
    DiagnosticStep& s = Add("tcp", true, 0, "requests are forwarded by the HTTP proxy");
    s.skipped = true;
  } else if (proxy) {
    if (!TCPVia(gen, *proxy, JoinHostPort(host, port))) return;
  } else if (!TCPDirect(gen, v4, v6, port)) {
    return;
  }
  if (is_https && !TLS(gen, proxy, host, port)) return;
  if (!is_http) return;
  if (auto final_url = HTTP(url)) RangeCheck(*final_url);
}

bool Diagnosis::ProxyStep(const Generation& gen, const Route& route,
                          const std::optional<ProxySpec>& proxy) {
  std::string mode = "mode " + gen.ns.proxy_mode + ": ";
  if (!proxy) {
    std::string detail = mode + "direct connection";
    if (route.kind != RouteKind::kDirect) {
      detail += " for this URL (bypass or no proxy for this scheme; " + route.Describe() + ")";
    }
    Add("proxy", true, 0, std::move(detail));
    return true;
  }
  std::string desc = mode + proxy->scheme + "://" + proxy->addr;
  if (proxy->auth) desc += " (authenticated)";
  auto [child, cancel] = Child();
  auto start = Steady::now();
  auto conn = gen.dial.DialDirect(child, "tcp", proxy->addr);
  auto took = Steady::now() - start;
  cancel();
  if (!conn) {
    Fail("proxy", took, ProxyError(ctx_, *proxy, conn.error()), desc);
    Decide();
    return false;
  }
  (*conn)->Close();
  Add("proxy", true, Millis(took), desc + " reachable");
  // With socks5 the name must resolve locally; with another proxy scheme DNS lets a failed local
  // lookup pass.
  proxy_resolves_ = proxy->scheme != "socks5";
  return true;
}

void Diagnosis::Report() {
  auto failed = [](const DiagnosticStep& s) { return !s.ok && !s.skipped; };
  // Local checks: a failed interfaces step leaves the report ok, but another failed step, such as
  // proxy, does not.
  if (!report_.summary.empty()) {
    report_.ok = true;
    for (const auto& s : report_.steps) {
      if (failed(s) && s.name != "interfaces") report_.ok = false;
    }
    return;
  }
  // No step decided, so only a failed config or url step can still make the diagnosis fail. A
  // failed range step, or one address family failing beside a working one, is passed over here.
  if (failed_at_ == -1) {
    for (size_t i = 0; i < report_.steps.size(); ++i) {
      const auto& s = report_.steps[i];
      if (failed(s) && (s.name == "config" || s.name == "url")) {
        failed_at_ = static_cast<int>(i);
        break;
      }
    }
  }
  if (failed_at_ == -1) {
    report_.ok = true;
    // Joins the notes that were set, for example "TCP IPv4 12 ms, IPv6 failed; HTTP 200 (first
    // byte after 40 ms); byte ranges supported".
    std::vector<std::string> parts;
    if (!tcp_notes_.empty()) parts.push_back("TCP " + fmt::format("{}", fmt::join(tcp_notes_, ", ")));
    if (!tls_note_.empty()) parts.push_back(tls_note_);
    if (http_status_ != 0) {
      parts.push_back(fmt::format("HTTP {} (first byte after {} ms)", http_status_, first_byte_ms_));
    }
    if (!range_note_.empty()) parts.push_back(range_note_);
    std::string name = report_.url;
    if (auto u = core::ParseURL(report_.url); u && !u->host.empty()) name = u->host;
    report_.summary = name + " is reachable: " + fmt::format("{}", fmt::join(parts, "; ")) + ".";
    return;
  }
  report_.ok = false;
  const DiagnosticStep& s = report_.steps[static_cast<size_t>(failed_at_)];
  // Falls back to the name of the error kind when the step has no message.
  std::string why = s.error.empty() ? std::string(core::ToString(s.kind)) : s.error;
  report_.summary = "Failed at " + s.name + ": " + why + ".";
  if (up_ifaces_.empty()) report_.summary += " No network interface has a global address.";
}

}  // namespace diag

std::string DNSDescription(const NetSettings& ns) {
  if (ns.dns_mode == "doh") {
    auto u = core::ParseURL(ns.doh_url);
    if (!u) return "DNS-over-HTTPS";
    return "DNS-over-HTTPS via " + u->host;
  }
  if (ns.dns_mode == "custom") {
    return "custom servers " + fmt::format("{}", fmt::join(ns.dns_servers, ", "));
  }
  return "system resolver";
}

std::string DefaultPort(const core::URL& url) {
  if (std::string p = url.Port(); !p.empty()) return p;
  std::string s = core::AsciiLower(url.scheme);
  if (s == "ftp") return "21";
  if (s == "scp" || s == "sftp") return "22";
  if (s == "ftps") return "990";
  if (s == "https" || s == "davs" || s == "webdavs") return "443";
  return "80";
}

DiagnosticReport DiagnoseWithOptions(const core::Context& ctx, DiagnoseOptions opts) {
  // Set only when the caller brought no factory. The Invalidate at the end is limited to this one
  // because a caller's factory may be serving transfers at the same time.
  std::shared_ptr<Factory> priv;
  if (!opts.factory) {
    priv = NewFactory({});
    opts.factory = priv;
  }
  if (!opts.interfaces) opts.interfaces = OSInterfaces;
  if (opts.timeout <= core::Duration::zero()) opts.timeout = 10s;
  DiagnosticReport report =
      diag::Diagnosis(ctx, *opts.factory, std::move(opts.interfaces), opts.timeout).Run(opts.url);
  if (priv) priv->Invalidate();
  return report;
}

DiagnosticReport Diagnose(const core::Context& ctx, std::shared_ptr<Factory> factory,
                          std::string_view url) {
  DiagnoseOptions opts;
  opts.factory = std::move(factory);
  opts.url = std::string(url);
  return DiagnoseWithOptions(ctx, std::move(opts));
}

}  // namespace dovrik::netx

// Counterparts of the DOVRIK_JSON_CODEC lines at the end of the header.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::netx::DiagnosticStep);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::netx::DiagnosticReport);
