// Network diagnosis: checks step by step whether one URL can be reached with the current network
// settings (interfaces, proxy, name lookup, TCP per address family, TLS, HTTP with its redirects,
// byte ranges) and names the first step that failed and why; without a URL it reports the local
// configuration only. It uses the factory's own pieces (one settings generation, its routes,
// dialer, resolver, TLS settings and HTTP clients), so what it finds is what a transfer would meet.
// The API's diagnose route calls Diagnose; the report it answers is DiagnosticReport.
//
// Thread-safety: a diagnosis runs entirely on its caller's thread and starts no thread of its own;
// several may run at once and beside transfers (they share only the factory, which is safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/url.h"
#include "netx/factory.h"
#include "netx/monitor.h"

typedef struct x509_st X509;

namespace dovrik::netx {

struct DiagnoseOptions {
  // None: a private factory with the built-in settings, invalidated when the diagnosis returns.
  std::shared_ptr<Factory> factory;
  std::string url;  // empty or blank: local checks only
  InterfacesFunc interfaces;  // none: OSInterfaces
  core::Duration timeout{};   // limit of each network operation; 0 or below: 10 s
};

struct DiagnosticStep {
  // interfaces, config, url, proxy, dns, tcp, tcp_ipv4, tcp_ipv6, tls, http or range
  std::string name;
  bool ok = false;
  bool skipped = false;
  int64_t duration_ms = 0;  // 0 for steps that are not timed
  std::string detail;
  std::string error;
  core::ErrorKind kind = core::ErrorKind::kNone;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("ok", ok);
    v("skipped", skipped, core::kOmitEmpty);
    v("durationMs", duration_ms);
    v("detail", detail, core::kOmitEmpty);
    v("error", error, core::kOmitEmpty);
    v("kind", kind, core::kOmitEmpty);
  }
};

struct DiagnosticReport {
  std::string url;  // the trimmed URL with its secrets masked; empty for local checks
  bool ok = false;
  std::vector<DiagnosticStep> steps;  // in the order they ran
  std::string summary;                // one sentence for people

  template <class V>
  void Fields(V& v) {
    v("url", url, core::kOmitEmpty);
    v("ok", ok);
    v("steps", steps);
    v("summary", summary);
  }
};

// Diagnoses opts.url (or the local configuration). Never fails: every problem is a step. The
// whole run ends with ctx; each network operation also ends after opts.timeout.
DiagnosticReport DiagnoseWithOptions(const core::Context& ctx, DiagnoseOptions opts);

// DiagnoseWithOptions with factory and url and every other option at its default.
DiagnosticReport Diagnose(const core::Context& ctx, std::shared_ptr<Factory> factory,
                          std::string_view url);

// "system resolver", "custom servers a, b" or "DNS-over-HTTPS via host[:port]".
std::string DNSDescription(const NetSettings& ns);

// The URL's own port, else the scheme's usual one (ftp 21, scp/sftp 22, ftps 990, https/davs/
// webdavs 443, anything else 80).
std::string DefaultPort(const core::URL& url);

// certificate subject "..." issued by "...", expires YYYY-MM-DD (N days): names in RFC 2253 form,
// days from now to the expiry truncated toward zero.
std::string CertSummary(X509* cert, core::Time now);

}  // namespace dovrik::netx

DOVRIK_JSON_CODEC(dovrik::netx::DiagnosticStep);
DOVRIK_JSON_CODEC(dovrik::netx::DiagnosticReport);
