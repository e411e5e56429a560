// Sections general to network, the entry point and the two address predicates. The other sections
// are in validate_organize.cc and validate_media.cc.
#include "config/validate.h"

#include <arpa/inet.h>

#include "config/internal/validate_sections.h"
#include "config/internal/validator.h"
#include "core/host.h"

namespace dovrik::config {

using internal::Index;
using internal::Key;
using internal::Validator;

namespace {

// Takes decimal digits only, so a sign or a space fails. The limit of five characters keeps v at
// 99999 or less, so the sum cannot overflow before the range test; "00080" passes as 80.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

void General(Validator& v, const core::GeneralSettings& g) {
  v.Enum("general.language", g.language, {"auto", "fr", "en"});
  v.Enum("general.theme", g.theme, {"system", "light", "dark"});
}

void Downloads(Validator& v, const core::DownloadSettings& d) {
  v.AbsPath("downloads.defaultDir", d.default_dir);
  // An empty temporary folder is accepted as it is, while the default folder above is checked even
  // when empty.
  if (!d.temp_dir.empty()) v.AbsPath("downloads.tempDir", d.temp_dir);
  v.IntRange("downloads.maxActive", d.max_active, 1, 64);
  v.IntRange("downloads.defaultConnections", d.default_connections, 1, 64);
  v.IntRange("downloads.maxConnectionsPerTask", d.max_connections_per_task, 1, 64);
  v.IntRange("downloads.maxConnectionsPerHost", d.max_connections_per_host, 1, 64);
  // A limit of zero or less is left to the range check above and adds no second problem here. With
  // a default of 8 and a limit of 4, the problem is reported on the default.
  if (d.max_connections_per_task > 0 && d.default_connections > d.max_connections_per_task) {
    v.Addf("downloads.defaultConnections", "must not exceed downloads.maxConnectionsPerTask ({})",
           d.max_connections_per_task);
  }
  if (d.min_segment_size < 65536) {
    v.Addf("downloads.minSegmentSize", "must be at least {} bytes (64 KiB)", 65536);
  }
  v.Enum("downloads.preallocate", d.preallocate, {"none", "sparse", "full"});
  v.Enum("downloads.collision", d.collision, {"rename", "overwrite", "skip"});
  v.Enum("downloads.duplicatePolicy", d.duplicate_policy, {"ask", "skip", "allow"});
  v.IntRange("downloads.retry.maxRetries", d.retry.max_retries, 0, 1000);
  v.IntRange("downloads.retry.taskRetries", d.retry.task_retries, 0, 1000);
  v.Positive("downloads.retry.baseDelayMs", d.retry.base_delay_ms);
  // Equal delays are valid: with a base of 500, a maximum of 500 passes and 499 does not.
  if (d.retry.max_delay_ms < d.retry.base_delay_ms) {
    v.Add("downloads.retry.maxDelayMs",
          "must be greater than or equal to downloads.retry.baseDelayMs");
  }
  for (size_t i = 0; i < d.retry.retry_on_http.size(); ++i) {
    int64_t code = d.retry.retry_on_http[i];
    if (code < 100 || code > 599) {
      v.Add(Index("downloads.retry.retryOnHttp", i), "must be an HTTP status code (100-599)");
    }
  }
  v.Positive("downloads.stateSaveIntervalMs", d.state_save_interval_ms);
  v.IntRange("downloads.writeBufferKb", d.write_buffer_kb, 4, 65536);
  v.NonNeg("downloads.minFreeDiskMb", d.min_free_disk_mb);
  v.Positive("downloads.stallTimeoutSec", d.stall_timeout_sec);
  // CR and LF end a header line in HTTP, so a text holding either could not be sent as one
  // User-Agent value.
  if (internal::ContainsAny(d.user_agent, "\r\n")) {
    v.Add("downloads.userAgent", "must not contain line breaks");
  }
}

void Bandwidth(Validator& v, const core::BandwidthSettings& b) {
  v.NonNeg("bandwidth.globalLimit", b.global_limit);
  v.NonNeg("bandwidth.globalUploadLimit", b.global_upload_limit);
  for (const auto& [key, limit] : b.per_host) {  // std::map: ascending byte order
    // Key and limit problems share this path, so one entry can give two: "a:1" with a limit of -1
    // is reported once for its colon and once for its value.
    std::string at = Key("bandwidth.perHost", key);
    if (!ValidHostPattern(key)) v.Add(at, "key " + std::string(internal::kHostPatternMessage));
    v.NonNeg(at, limit);
  }
  for (const auto& [key, limit] : b.per_source) {
    std::string at = Key("bandwidth.perSource", key);
    if (internal::Blank(key)) v.Add(at, "key must not be empty");
    v.NonNeg(at, limit);
  }
  // The ids are checked over the whole list before the loop looks at other members, which puts id
  // problems ahead of a bad day or time in the first rule.
  v.IDs("bandwidth.schedule", b.schedule);
  for (size_t i = 0; i < b.schedule.size(); ++i) {
    const core::SpeedRule& r = b.schedule[i];
    std::string p = Index("bandwidth.schedule", i);
    v.Days(p + ".days", r.days);
    v.HHMM(p + ".start", r.start);
    v.HHMM(p + ".end", r.end);
    v.NonNeg(p + ".limit", r.limit);
    v.NonNeg(p + ".uploadLimit", r.upload_limit);
  }
}

void Network(Validator& v, const core::NetworkSettings& n) {
  v.Enum("network.proxy.mode", n.proxy.mode, {"system", "none", "manual"});
  // The address is required only in manual mode, but one that is filled in is checked in every
  // mode, so a malformed address is still a problem when the mode is none.
  if (n.proxy.url.empty()) {
    if (n.proxy.mode == "manual") {
      v.Add("network.proxy.url", "is required when network.proxy.mode is manual");
    }
  } else {
    v.URL("network.proxy.url", n.proxy.url, {"http", "https", "socks5", "socks5h"});
  }
  for (size_t i = 0; i < n.proxy.bypass.size(); ++i) {
    if (internal::Blank(n.proxy.bypass[i]))
      v.Add(Index("network.proxy.bypass", i), "must not be empty");
  }
  v.Positive("network.connectTimeoutSec", n.connect_timeout_sec);
  v.Positive("network.readTimeoutSec", n.read_timeout_sec);
  v.Positive("network.tlsHandshakeTimeoutSec", n.tls_handshake_timeout_sec);
  v.Enum("network.ipMode", n.ip_mode, {"auto", "ipv4", "ipv6"});
  v.Enum("network.dns.mode", n.dns.mode, {"system", "custom", "doh"});
  // Only custom mode needs an entry. The loop below checks the listed servers whatever the mode
  // is.
  if (n.dns.mode == "custom" && n.dns.servers.empty()) {
    v.Add("network.dns.servers", "at least one server is required when network.dns.mode is custom");
  }
  for (size_t i = 0; i < n.dns.servers.size(); ++i) {
    if (!ValidDNSServer(n.dns.servers[i])) {
      v.Add(Index("network.dns.servers", i),
            "must be an IP address, optionally with a port (192.0.2.53, 192.0.2.53:53, "
            "[2001:db8::53]:53)");
    }
  }
  // As with the proxy, only the matching mode makes the address required, and a filled-in one is
  // checked regardless. Plain http is not accepted here.
  if (n.dns.doh_url.empty()) {
    if (n.dns.mode == "doh")
      v.Add("network.dns.dohUrl", "is required when network.dns.mode is doh");
  } else {
    v.URL("network.dns.dohUrl", n.dns.doh_url, {"https"});
  }
  if (n.per_host_requests_per_sec < 0) {
    v.Add("network.perHostRequestsPerSec", "must not be negative");
  }
  v.Enum("network.metered.mode", n.metered.mode, {"auto", "on", "off"});
  v.IntRange("network.metered.maxConnections", n.metered.max_connections, 0, 64);
  v.NonNeg("network.metered.speedLimit", n.metered.speed_limit);
  if (!n.connectivity_check_url.empty()) {
    v.URL("network.connectivityCheckUrl", n.connectivity_check_url, {"http", "https"});
  }
  if (!n.custom_ca_file.empty()) v.AbsPath("network.customCaFile", n.custom_ca_file);
  v.NonNeg("network.slowServerBps", n.slow_server_bps);
}

}  // namespace

bool ValidHostPattern(std::string_view p) {
  if (p == "*") return true;
  // Only one leading "*." is removed, and the length limit applies to what remains.
  // "*.example.com" is tested as "example.com"; "*." leaves nothing and fails, and "*.*.com" fails
  // on the second star.
  if (p.starts_with("*.")) p.remove_prefix(2);
  return !p.empty() && p.size() <= 253 && !internal::ContainsAny(p, " /\\:@?#*");
}

bool ValidDNSServer(std::string_view s) {
  // Bare addresses must be tried first: an IPv6 address such as 2001:db8::53 has several colons
  // and would be refused by the host and port split below.
  if (core::IsIPLiteral(s)) return true;
  std::string_view host, port;
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    // Brackets are accepted only with a port after them, so "[::1]" alone fails. The size test
    // comes before s[close + 1] is read. "[2001:db8::53]:53" splits into 2001:db8::53 and 53.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t colon = s.find(':');
    // Exactly one colon must separate host and port; with more, an IPv6 host would need brackets
    // to show where it ends.
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  return core::IsIPLiteral(host) && ValidPort(port);
}

namespace {

// Both entry points run this one list, so a section added here takes part in validation and in the
// choices alike. The order of the calls sets the order of the problems. The organize checks also
// read the allowed commands of automation, whose own checks come after them.
void CheckAll(Validator& v, const core::Settings& s) {
  General(v, s.general);
  Downloads(v, s.downloads);
  Bandwidth(v, s.bandwidth);
  Network(v, s.network);
  internal::ValidateOrganize(v, s.organize, s.automation.allowed_commands);
  internal::ValidateAutomation(v, s.automation);
  internal::ValidateSecurity(v, s.security);
  internal::ValidatePrivacy(v, s.privacy);
  internal::ValidateMedia(v, s.media);
  internal::ValidateTorrent(v, s.torrent);
  internal::ValidateBrowser(v, s.browser);
  internal::ValidateAPI(v, s.api);
  internal::ValidateAssistant(v, s.assistant);
  internal::ValidateUpdates(v, s.updates);
  internal::ValidatePlugins(v, s.plugins);
}

}  // namespace

std::vector<core::ValidationError> ValidateAll(const core::Settings& s) {
  Validator v;
  CheckAll(v, s);
  return v.Take();
}

std::map<std::string, std::vector<std::string>> SettingChoices(const core::Settings& s) {
  std::map<std::string, std::vector<std::string>> out;
  Validator v;
  // Recording must be switched on before the checks run. The problems they find are dropped here,
  // so an invalid tree still yields its choices.
  v.RecordChoices(&out);
  CheckAll(v, s);
  return out;
}

}  // namespace dovrik::config
