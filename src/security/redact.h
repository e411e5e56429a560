// Redaction of secrets in URLs, header sets and free text, before anything is logged, stored in a
// task log or network-error record, shown to a user or returned by the API.
//
// The functions keep what helps a reader diagnose (scheme, host, path, parameter names, user names,
// header names) and replace only the secret parts by fixed masks: "***" for URL passwords and
// token-like user names, "REDACTED" for values (quoted values keep their quotes). Masks are never
// masked again. The tables and compiled patterns are built once and read-only afterwards: every
// function is pure and safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::security {

// A set of HTTP headers: each name as written with its values.
using Header = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kRedacted = "REDACTED";

// The header names that always carry a secret, in lower case. Every place that decides which
// headers are secret (a redirect hop, the headers a transfer sends only to its own host, log
// masking) uses this one table, so a name cannot be secret in one place and leak in another.
std::span<const std::string_view> SecretHeaderNames();

// Whether name (any case) is one of SecretHeaderNames.
bool IsSecretHeader(std::string_view name);

// Whether a header, field, attribute or map key name denotes a secret (authorization, cookie,
// x-api-key, anything holding token, secret, password, session, ..., names ending in "key",
// x-...-auth). Names that are secrets only as query parameters (code, policy, st, ...) are not.
bool IsSensitiveKey(std::string_view name);

// Whether a query parameter name denotes a secret: every sensitive parameter name (code, pair,
// sig, st, ... included), x-amz-* signatures, credentials and tokens, and names holding token,
// secret, password, signature, apikey or api_key.
bool IsSensitiveParam(std::string_view name);

// The URL with its password as "***", a token-like user name as "***", and the values of sensitive
// query parameters (in the query, an opaque part or the fragment) as REDACTED; URLs nested in query
// values, plain or percent-encoded, are redacted by the same rules. A text that is no absolute URL
// is redacted as text (user:password@ and key=value secrets). "" stays "".
std::string RedactURL(std::string_view raw);

// The URL reduced to what logs, errors and saved transfer state may hold: no user information,
// no fragment, every distinct query name once (query-escaped, sorted) with "=REDACTED", a query
// that does not parse as "REDACTED"; "<invalid url>" when the text does not parse. Unlike
// RedactURL no query value survives, secret-looking or not. "" stays "".
std::string RedactURLStrict(std::string_view text);

// text with every http:// or https:// URL in it (up to white space or a double quote) passed
// through RedactURLStrict; the rest stays as it is.
std::string RedactURLsInStrict(std::string_view text);

// A short form of a media URL: scheme, host and the last path segment ("https://h/…/c.m3u8"),
// dropping user information, query and fragment; "REDACTED" for a text without scheme or host.
std::string RedactMediaURL(std::string_view raw);

// A new header set with the same names: values of sensitive headers become REDACTED (as many as
// there were), challenges (WWW-Authenticate, Proxy-Authenticate) stay, other values go through
// RedactString.
Header RedactHeaders(const Header& headers);
// The same for a set that may be absent: absent stays absent.
std::optional<Header> RedactHeaders(const Header* headers);

// Free text with every recognised secret masked: URLs, user:password@ pieces, sensitive header
// lines, authorization tokens (bearer, basic user:password, long negotiate/NTLM tokens) and
// key=value secrets.
std::string RedactString(std::string_view text);

// Compiles the patterns of RedactString now, which its first call would otherwise do: a program
// that starts a download at once can have that done on another thread meanwhile.
void PrepareRedaction();

}  // namespace dovrik::security
