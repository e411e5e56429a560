// The state of one diagnosis run, private to diagnose.cc and diagnose_steps.cc: the caller's
// context, the pieces of the factory it uses, and the report being built step by step. Lives for
// one call on one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/url.h"
#include "netx/diagnose.h"
#include "netx/factory.h"
#include "netx/ipaddr.h"
#include "netx/monitor.h"
#include "netx/proxy.h"

namespace dovrik::netx::diag {

using Steady = std::chrono::steady_clock;

// Whole milliseconds of d, truncated.
int64_t Millis(core::Duration d);
inline int64_t MillisSince(Steady::time_point start) { return Millis(Steady::now() - start); }

class Diagnosis {
 public:
  Diagnosis(const core::Context& ctx, Factory& factory, InterfacesFunc interfaces,
            core::Duration timeout)
      : ctx_(ctx), factory_(factory), interfaces_(std::move(interfaces)), timeout_(timeout) {}

  DiagnosticReport Run(std::string_view url);

 private:
  // diagnose.cc
  void Interfaces();
  void LocalConfig(const Generation& gen, const core::Error& config_err);
  void RunURL(const Generation& gen, const core::URL& url);
  bool ProxyStep(const Generation& gen, const Route& route, const std::optional<ProxySpec>& proxy);
  void Report();

  // diagnose_steps.cc
  bool DNS(const Generation& gen, const std::string& host, std::vector<IP>& v4,
           std::vector<IP>& v6);
  bool TCPVia(const Generation& gen, const ProxySpec& proxy, const std::string& target);
  bool TCPDirect(const Generation& gen, const std::vector<IP>& v4, const std::vector<IP>& v6,
                 const std::string& port);
  bool TLS(const Generation& gen, const std::optional<ProxySpec>& proxy, const std::string& host,
           const std::string& port);
  std::optional<core::URL> HTTP(const core::URL& url);
  void RangeCheck(const core::URL& url);

  // A child context: the diagnosis's own, ending after the step time-out.
  std::pair<core::Context, core::CancelFunc> Child() const {
    return core::WithTimeout(ctx_, timeout_);
  }
  // A connection to target ("host:port") directly or through proxy.
  [[nodiscard]] core::Result<ConnPtr> DialVia(const core::Context& ctx, const Generation& gen,
                                              const std::optional<ProxySpec>& proxy,
                                              const std::string& target) const;
  // Appends a failed step with err classified (operation "diagnose") and redacted.
  void Fail(std::string name, core::Duration d, const core::Error& err, std::string detail);
  // Appends a step and returns it.
  DiagnosticStep& Add(std::string name, bool ok, int64_t ms, std::string detail = {});
  // Makes step index (the last one by default) decisive unless one already is.
  void Decide(int index = -1);

  core::Context ctx_;
  Factory& factory_;
  InterfacesFunc interfaces_;
  core::Duration timeout_;

  DiagnosticReport report_;
  std::vector<std::string> up_ifaces_;
  int http_status_ = 0;
  int64_t first_byte_ms_ = 0;
  std::string tls_note_;
  std::vector<std::string> tcp_notes_;
  std::string range_note_;
  int failed_at_ = -1;
  bool proxy_resolves_ = false;
};

}  // namespace dovrik::netx::diag
