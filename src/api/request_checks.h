// The tests the handler chain applies to a request before any route runs: the Host check of the
// loopback listener, the Origin classification, the bearer token's extraction and the client's name.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrik::api {

class ServerRequest;

inline constexpr size_t kMaxTokenBytes = 512;
inline constexpr size_t kMaxOriginBytes = 512;
inline constexpr size_t kMaxExtensionHostBytes = 128;

// host_port ("host" or "host:port") names this machine at port: the host, lower-cased, is
// 127.0.0.1, localhost or ::1 (bracketed "[::1]"), and the port text is exactly the decimal port
// ("09810" is not 9810). Without a port it passes only for port 80 and a text without "[", "]", ":".
bool ValidLocalHost(std::string_view host_port, int port);
// host_port names the browser's host of this run: the host equals name (lower case) ignoring
// case, and the port is as for ValidLocalHost.
bool IsBrowserHost(std::string_view host_port, std::string_view name, int port);

struct ParsedOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, with the port when one is named
};
// An Origin of at most 512 bytes, not "null": an absolute URL with a host and without user
// information, query or fragment, whose path is empty or "/".
std::optional<ParsedOrigin> ParseOrigin(std::string_view origin);
// A browser extension's origin: scheme chrome-extension, moz-extension or extension, and a host of
// at most 128 bytes of a-z, 0-9, "-", "." and "_".
bool IsExtensionOrigin(std::string_view origin);

// The token of "Authorization: Bearer <token>" (the word in any case), trimmed; "" when absent,
// of another scheme, or longer than 512 bytes.
std::string BearerToken(const ServerRequest& request);
// The event stream's other token places: the query member token (1 to 512 bytes), else the first
// Sec-WebSocket-Protocol item "bearer.<token>" (1 to 512 bytes after the prefix); "" otherwise.
std::string StreamToken(const ServerRequest& request);
// "remote" on the remote listener; "extension" for an extension origin; the lower-cased
// X-Dovrik-Client when it is cli, web, native-host or desktop; "web" for a request with an Origin
// or with Sec-Fetch-Site same-origin; else "".
std::string ClientName(const ServerRequest& request, bool remote);

}  // namespace dovrik::api
