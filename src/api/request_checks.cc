/*
 * Reads the headers and query of a request to tell which host it was sent to, where it came from
 * and which token it carries. Both host tests split the text through HostAtPort and differ only in
 * the names they accept. ParseOrigin feeds IsExtensionOrigin, which in turn helps ClientName
 * choose. Input that does not fit gives false, an empty optional or an empty string, and nothing
 * is kept between calls.
 */
#include "api/request_checks.h"


#include "api/internal/exchange.h"
#include "core/text.h"

namespace dovrik::api {
namespace {

// Expects the host as HostAtPort returns it, without brackets, hence "::1" and not "[::1]".
bool IsLocalName(std::string_view host) {
  std::string lower = core::AsciiLower(host);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

bool IsExtensionScheme(std::string_view scheme) {
  return scheme == "chrome-extension" || scheme == "moz-extension" || scheme == "extension";
}

// The host of host_port when its port text is exactly port.
std::optional<std::string_view> HostAtPort(std::string_view host_port, int port) {
  std::string_view host, port_text;
  // "[::1]:9810" gives the host "::1" and the port text "9810".
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(1, close - 1);
    std::string_view rest = host_port.substr(close + 1);
    if (rest.empty()) return std::nullopt;  // a bracketed host without a port holds "[" and "]"
    if (!rest.starts_with(':')) return std::nullopt;
    port_text = rest.substr(1);
  } else {
    // Splitting at the last colon turns "::1:9810" into "::1" and "9810"; the colon left in the
    // host then rejects it.
    size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) {
      if (port != 80) return std::nullopt;
      host = host_port;
      port_text = "80";
    } else {
      host = host_port.substr(0, colon);
      // Two colons without brackets is no host:port form.
      if (host.find(':') != std::string_view::npos) return std::nullopt;
      port_text = host_port.substr(colon + 1);
    }
  }
  // Compared as text, so signs, leading zeros and an empty port fail, and no number can overflow.
  if (port_text != std::to_string(port)) return std::nullopt;
  return host;
}

}  // namespace

bool ValidLocalHost(std::string_view host_port, int port) {
  auto host = HostAtPort(host_port, port);
  return host && IsLocalName(*host);
}

bool IsBrowserHost(std::string_view host_port, std::string_view name, int port) {
  auto host = HostAtPort(host_port, port);
  // Only the host is lower-cased, so name must be already. Without the test for an empty name,
  // ":9810" would match when no name is set.
  return host && !name.empty() && core::AsciiLower(*host) == name;
}

std::optional<ParsedOrigin> ParseOrigin(std::string_view origin) {
  if (origin.size() > kMaxOriginBytes || origin == "null") return std::nullopt;
  size_t colon = origin.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = origin.substr(0, colon);
  // A scheme is a letter followed by letters, digits, "+", "-" and ".".
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = origin.substr(colon + 3);
  if (rest.find_first_of("?#@") != std::string_view::npos) return std::nullopt;
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.empty() || (!path.empty() && path != "/")) return std::nullopt;
  // The bytes are read as unsigned: as signed values, those above 127 could be negative and would
  // fail the first comparison.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 127 || c == '\\') return std::nullopt;
  }
  return ParsedOrigin{core::AsciiLower(scheme), core::AsciiLower(host)};
}

bool IsExtensionOrigin(std::string_view origin) {
  auto parsed = ParseOrigin(origin);
  if (!parsed || !IsExtensionScheme(parsed->scheme)) return false;
  // The host of the parsed origin is lower-cased; the check is on what was sent.
  std::string_view sent = origin.substr(origin.find("://") + 3);
  sent = sent.substr(0, sent.find('/'));
  if (sent.size() > kMaxExtensionHostBytes) return false;
  for (char c : sent) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string BearerToken(const ServerRequest& request) {
  std::string_view header = request.Header("Authorization");
  size_t space = header.find(' ');
  if (space == std::string_view::npos) return {};
  if (core::AsciiLower(header.substr(0, space)) != "bearer") return {};
  std::string_view token = core::TrimSpace(header.substr(space + 1));
  // A token that is too long counts as absent; it is not cut short.
  if (token.size() > kMaxTokenBytes) return {};
  return std::string(token);
}

std::string StreamToken(const ServerRequest& request) {
  std::vector<std::string> query = request.QueryValues("token");
  // Only the first token value of the query counts. When it is empty or too long, the protocol
  // header is still tried.
  if (!query.empty() && !query.front().empty() && query.front().size() <= kMaxTokenBytes) {
    return query.front();
  }
  for (const std::string& value : request.HeaderValues("Sec-WebSocket-Protocol")) {
    std::string_view rest = value;
    // From "chat, bearer.abc" the first item is skipped and the second gives "abc". An item with
    // an empty or overlong token does not end the search.
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = core::TrimSpace(rest.substr(0, comma));
      if (item.starts_with("bearer.")) {
        std::string_view token = item.substr(7);
        if (!token.empty() && token.size() <= kMaxTokenBytes) return std::string(token);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

// The order decides: on the remote listener no header can change the name, and an extension's
// origin outranks X-Dovrik-Client. An unknown client name is not passed on but falls through to
// the browser signs below.
std::string ClientName(const ServerRequest& request, bool remote) {
  if (remote) return "remote";
  std::string_view origin = request.Header("Origin");
  if (IsExtensionOrigin(origin)) return "extension";
  std::string client = core::AsciiLower(request.Header("X-Dovrik-Client"));
  if (client == "cli" || client == "web" || client == "native-host" || client == "desktop") {
    return client;
  }
  if (!origin.empty()) return "web";
  if (request.Header("Sec-Fetch-Site") == "same-origin") return "web";
  return {};
}

}  // namespace dovrik::api
