/*
 * Masks secrets in two ways: by the name of a header, field or query parameter, and by pattern in
 * free text. RedactString runs its patterns in a fixed order, each pass working on the result of
 * the one before, so a later pass must leave earlier masks as they are. RedactURL parses a URL and
 * sends its parts through RedactQuery, which calls RedactURL again for URLs nested in values. The
 * strict and media forms do not judge names at all and drop the values outright. Name tables and
 * patterns held in functions are built on first use and shared afterwards.
 */
#include "security/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <span>

#include "core/chars.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::security {

namespace {

using Set = std::set<std::string, std::less<>>;

// Feeds both the name test in IsSecretHeader and the pattern for header lines, so an added name
// takes effect in both. It must stay free of characters that mean something in a regular
// expression.
constexpr std::string_view kSecretHeaderNames[] = {
    "authorization",  "proxy-authorization",  "cookie",         "cookie2",         "set-cookie",
    "x-api-key",      "x-auth-token",         "x-access-token", "x-refresh-token", "x-csrf-token",
    "x-xsrf-token",   "x-amz-security-token", "x-goog-api-key", "api-key",         "x-session-id",
    "x-upload-token", "private-token"};

// Names are looked up whole after lower-casing, so an entry with an upper-case letter would never
// match. IsSensitiveKey uses the same set, less the names in ParamOnlyNames.
const Set& SensitiveParams() {
  static const Set s = {"token",
                        "access_token",
                        "id_token",
                        "refresh_token",
                        "auth_token",
                        "sig",
                        "signature",
                        "x-amz-signature",
                        "x-amz-credential",
                        "x-amz-security-token",
                        "x-goog-signature",
                        "x-goog-credential",
                        "key",
                        "api_key",
                        "apikey",
                        "api-key",
                        "auth",
                        "password",
                        "passwd",
                        "pwd",
                        "secret",
                        "client_secret",
                        "session",
                        "sessionid",
                        "session_id",
                        "sid",
                        "hmac",
                        "policy",
                        "key-pair-id",
                        "code",
                        "jwt",
                        "hdnts",
                        "passkey",
                        "authkey",
                        "oh",
                        "oe",
                        "hdnea",
                        "hdntl",
                        "md5",
                        "st",
                        "verify",
                        "pair"};  // the daemon's own pairing token, in the link a device opens
  return s;
}

// A subset of SensitiveParams that IsSensitiveKey leaves out: as a field name, "code" or "policy"
// is usually an ordinary word.
const Set& ParamOnlyNames() {
  static const Set s = {"code",  "policy", "oh", "oe",     "hdnea",
                        "hdntl", "md5",    "st", "verify", "pair"};
  return s;
}

// Matched anywhere inside a lower-case name; the stem "authenticat" covers both "authenticate" and
// "authentication". The array size must equal the number of words: a larger one would add empty
// words, which are found in every name, and all keys would then count as secret.
constexpr std::array<std::string_view, 19> kSensitiveKeyWords = {
    "token",      "secret",        "password",        "passwd",     "passphrase",
    "cookie",     "authorization", "authenticat",     "apikey",     "api_key",
    "api-key",    "accesskey",     "subscriptionkey", "privatekey", "authkey",
    "credential", "signature",     "session",         "passkey"};

// The patterns work on bytes: their classes are ASCII, and any other byte is simply "not one of
// them", as it is for a rune-based engine.
const RE2& Compile(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return *new RE2(pattern, options);  // built once, kept for the life of the program
}

// Takes schemes of 2 to 16 characters followed by "//" or, for links such as "magnet:?xt=...", by
// "?". The match ends at white space, a quote, an angle bracket or a backtick.
const RE2& URLInText() {
  static const RE2& re = Compile(R"re([A-Za-z][A-Za-z0-9+.\-]{1,15}:(//|\?)[^\s"'<>`]+)re");
  return re;
}
// The user name stops at the first ':', while the password may itself hold ':' and '@' and runs to
// the last '@' before a '/', '?', '#', quote or space. In "//bob:pa@ss@proxy" the password is
// "pa@ss".
const RE2& UserinfoPattern() {
  static const RE2& re = Compile(R"re((//)([^/?#@\s:"'<>]+):([^/?#\s"'<>]*)@)re");
  return re;
}
// Fewer than 8 token characters do not match, which spares phrases such as "basic rules". Whether
// a longer match is masked is for LooksLikeCredential to decide.
const RE2& AuthSchemePattern() {
  static const RE2& re =
      Compile(R"re((?i)\b(bearer|basic|negotiate|ntlm)(\s+)([A-Za-z0-9\-._~+/=]{8,}))re");
  return re;
}
// A header line of any secret header, its value up to the end of the line.
const RE2& HeaderLinePattern() {
  static const RE2& re = []() -> const RE2& {
    std::string names;
    for (std::string_view name : kSecretHeaderNames) {
      if (!names.empty()) names += '|';
      names += name;  // letters, digits and '-' only: nothing to escape
    }
    // The separator is a group of its own so that the spacing after the colon survives the
    // masking.
    std::string pattern = "(?i)\\b(" + names + ")(\\s*:\\s*)([^\\r\\n]+)";
    return Compile(pattern.c_str());
  }();
  return re;
}
// The name may have a prefix but must end in one of the words, so "my_token=" matches and
// "tokens=" does not. The second group also takes the closing quote of a JSON key: "password":"x"
// splits into the name, the quote with the colon, and the quoted value. An unquoted value ends at
// white space, '&', ',', ';' or a quote.
const RE2& KeyValuePattern() {
  static const RE2& re = Compile(
      R"re((?i)([A-Za-z0-9_\-]*(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|session[_-]?id|signature|sig|credential|auth))(["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s&,;"']+))re");
  return re;
}

// The groups of a match; [0] is the match itself. The patterns here have at most three groups.
constexpr int kMaxGroups = 4;
using Groups = std::span<const std::string_view>;

// Every non-overlapping match of re in s, leftmost first, replaced by fn(groups). Most texts hold
// no secret: s is then left as it is, and nothing is allocated.
void ReplaceAll(const RE2& re, std::string& s, const std::function<std::string(Groups)>& fn) {
  const int n = std::min(re.NumberOfCapturingGroups() + 1, kMaxGroups);
  std::array<re2::StringPiece, kMaxGroups> groups;
  std::array<std::string_view, kMaxGroups> views;
  // The groups are views into s, so s must not change until the loop is done; the result is
  // gathered in out and moved over at the end.
  const std::string_view text = s;
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, groups.data(), n)) {
    for (int i = 0; i < n; ++i) views[i] = std::string_view(groups[i].data(), groups[i].size());
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(Groups(views.data(), static_cast<size_t>(n)));
    copied = end;
    // After an empty match the search moves on by one byte, or it would find the same place
    // forever. The byte passed over is still copied later, since copied stays at end.
    pos = end > start ? end : end + 1;
  }
  // Still 0 when nothing matched, because each pattern used here needs at least one character.
  if (copied == 0) return;
  out.append(text.substr(copied));
  s = std::move(out);
}

void RedactUserinfoIn(std::string& s) {
  // The pattern cannot match without an '@', so most texts are spared the search.
  if (s.find('@') == std::string::npos) return;
  ReplaceAll(UserinfoPattern(), s,
             [](Groups g) { return std::string(g[1]) + std::string(g[2]) + ":***@"; });
}

void RedactParamsIn(std::string& s) {
  ReplaceAll(KeyValuePattern(), s, [](Groups g) {
    std::string_view value = g[3];
    // An earlier pass may have put the mask here already; the match is then given back unchanged.
    if (value == "REDACTED" || value == "\"REDACTED\"") return std::string(g[0]);
    // The mask takes the quote style of the value, so quoted fields stay well formed: 'abc def'
    // becomes 'REDACTED' in single quotes.
    std::string_view mask = value.starts_with('"')    ? "\"REDACTED\""
                            : value.starts_with('\'') ? "'REDACTED'"
                                                      : "REDACTED";
    return std::string(g[1]) + std::string(g[2]) + std::string(mask);
  });
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes standard base64, padded or, failing that, unpadded.
std::optional<std::string> DecodeBase64Loose(std::string_view token) {
  if (auto padded = core::Base64Decode(token)) return *padded;
  // One character left over after groups of four carries only 6 bits, less than a byte, so no
  // base64 text has this length.
  if (token.size() % 4 == 1) return std::nullopt;
  for (char c : token) {
    // This also refuses '=', so a token with wrong fill is not filled up a second time.
    if (!IsBase64Char(c)) return std::nullopt;
  }
  std::string with_padding(token);
  // A token of 18 characters gets (4 - 2) % 4 = 2 fill characters; the outer remainder makes it 0
  // for a multiple of four.
  with_padding.append((4 - token.size() % 4) % 4, '=');
  if (auto raw = core::Base64Decode(with_padding)) return *raw;
  return std::nullopt;
}

// "basic" is also an everyday word, so its token must decode to something with a colon, as
// user:password does. A bearer token passes at the pattern's own minimum, and the other schemes
// need 20 characters.
bool LooksLikeCredential(std::string_view scheme, std::string_view token) {
  if (core::EqualFoldAscii(scheme, "basic")) {
    auto decoded = DecodeBase64Loose(token);
    return decoded && decoded->find(':') != std::string::npos;
  }
  if (core::EqualFoldAscii(scheme, "bearer")) return true;
  return token.size() >= 20;
}

// A name of 20 or more unreserved URL characters reads as an access token used in place of a
// login; a shorter name, or one with another character such as '@', is kept.
bool LooksLikeTokenUser(std::string_view user) {
  if (user.size() < 20) return false;
  for (char c : user) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Works on the raw text piece by piece rather than parsing and rebuilding it, so order, bare
// names, empty pieces and the spelling of untouched escapes stay as they came.
std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.append(piece);
    } else {
      std::string_view raw_name = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      // The name is judged in decoded form, so "%74oken" counts as "token", but written back as it
      // was. A name that does not decode is judged as it stands.
      auto decoded = core::QueryUnescape(raw_name);
      std::string name = decoded ? *decoded : std::string(raw_name);
      std::string prefix = std::string(raw_name) + "=";
      if (IsSensitiveParam(name)) {
        out += prefix + "REDACTED";
      } else if (value.find("://") != std::string_view::npos) {
        // Calls back into RedactURL; the nesting ends because each value is shorter than the query
        // that holds it.
        out += prefix + RedactURL(value);
      } else if (core::AsciiLower(value).find("%3a%2f%2f") != std::string::npos) {
        auto inner = core::QueryUnescape(value);
        std::string redacted = inner ? RedactURL(*inner) : std::string();
        // The value is encoded anew only if something was masked. Otherwise the original piece is
        // kept, since encoding again could change its spelling, such as %3a to %3A.
        if (inner && redacted != *inner) {
          out += prefix + core::QueryEscape(redacted);
        } else {
          out.append(piece);
        }
      } else {
        out.append(piece);
      }
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// Splits a lower-case name at every character outside a-z and 0-9, dropping empty parts.
std::vector<std::string_view> NameParts(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = i;
    while (j < name.size() &&
           ((name[j] >= 'a' && name[j] <= 'z') || (name[j] >= '0' && name[j] <= '9'))) {
      ++j;
    }
    if (j > i) parts.push_back(name.substr(i, j - i));
    // Position j is a separator or the end, so the next part can start no earlier than j + 1.
    // "private.key" gives "private" and "key".
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::span<const std::string_view> SecretHeaderNames() { return kSecretHeaderNames; }

bool IsSecretHeader(std::string_view name) {
  for (std::string_view secret : kSecretHeaderNames) {
    if (core::EqualFoldAscii(name, secret)) return true;
  }
  return false;
}

// Tries the exact tables first, then words inside the name, and last its separate parts, which
// catch names the word list would miss without matching ordinary words that merely contain "key"
// or "auth".
bool IsSensitiveKey(std::string_view raw) {
  std::string name = core::AsciiLower(raw);
  if (IsSecretHeader(name)) return true;
  if (SensitiveParams().contains(name) && !ParamOnlyNames().contains(name)) return true;
  for (std::string_view word : kSensitiveKeyWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  auto parts = NameParts(name);
  // A bare "key" was already accepted by the table above, so a single part such as "monkey" can be
  // turned down here.
  if (parts.size() < 2) return false;
  if (parts.back() == "key") return true;
  // Accepts "x-foo-auth" through its part "auth", while "x-author" does not match.
  if (parts.front() == "x") {
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "auth") return true;
    }
  }
  return false;
}

bool IsSensitiveParam(std::string_view raw) {
  std::string name = core::AsciiLower(raw);
  if (SensitiveParams().contains(name)) return true;
  auto has = [&](std::string_view w) { return name.find(w) != std::string::npos; };
  // The word "credential" counts only behind this prefix: "x-amz-old-credential" is a secret here,
  // "my_credential" is not.
  if (name.starts_with("x-amz-") && (has("signature") || has("credential") || has("token"))) {
    return true;
  }
  return has("token") || has("secret") || has("password") || has("signature") || has("apikey") ||
         has("api_key");
}

std::string RedactURL(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = core::ParseURL(raw);
  if (!parsed || parsed->scheme.empty()) {
    std::string s(raw);
    // A request target ("/path?query") is the URL a server logs: its query reads as a URL's.
    size_t query = s.find('?');
    // A text with two leading slashes may name a host with a user and password, so it takes the
    // plain text route below instead.
    if (s.starts_with('/') && !s.starts_with("//") && query != std::string::npos) {
      size_t end = s.find('#', query);
      std::string rest = end == std::string::npos ? "" : s.substr(end);
      std::string path = s.substr(0, query);
      RedactUserinfoIn(path);
      RedactParamsIn(path);
      if (rest.find('=') != std::string::npos) rest = "#" + RedactQuery(rest.substr(1));
      // For "/a/b?x=1#pair=p" the '?' is at 4 and the '#' at 8, so the query has 8 - 4 - 1 = 3
      // characters. Without a fragment the length is npos and the query runs to the end.
      size_t length = end == std::string::npos ? end : end - query - 1;
      return path + "?" + RedactQuery(s.substr(query + 1, length)) + rest;
    }
    RedactUserinfoIn(s);
    RedactParamsIn(s);
    return s;
  }
  core::URL& u = *parsed;
  if (u.user) {
    if (u.user->password_set) {
      core::Userinfo masked = core::Userinfo::UserPassword(u.user->username, "***");
      // Keeps the user name in the spelling it came in; only the password changes.
      masked.raw_username = u.user->raw_username;
      masked.raw_password = "***";  // written as is, not escaped
      u.user = masked;
    } else if (LooksLikeTokenUser(u.user->username)) {
      core::Userinfo masked = core::Userinfo::User("***");
      masked.raw_username = "***";
      u.user = masked;
    }
  }
  if (!u.raw_query.empty()) u.raw_query = RedactQuery(u.raw_query);
  if (!u.opaque.empty() && u.opaque.find('=') != std::string::npos)
    u.opaque = RedactQuery(u.opaque);
  if (!u.fragment.empty() && u.fragment.find('=') != std::string::npos) {
    // Splits the escaped form, because in the decoded one an escaped '&' or '=' inside a value
    // would look like a separator.
    std::string redacted = RedactQuery(u.EscapedFragment());
    (void)u.SetFragment(redacted);  // a fragment that no longer decodes stays as it was
  }
  return u.String();
}

std::string RedactURLStrict(std::string_view text) {
  if (text.empty()) return "";
  auto parsed = core::ParseURL(text);
  if (!parsed) return "<invalid url>";
  core::URL u = std::move(*parsed);
  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();
  if (!u.raw_query.empty()) {
    auto query = core::ParseQuery(u.raw_query);
    if (!query) {
      // The names cannot be told apart from the values when the query does not parse, so the whole
      // of it is replaced.
      u.raw_query = std::string(kRedacted);
    } else {
      std::vector<std::string> names;
      for (const auto& [name, value] : query->Pairs()) names.push_back(core::QueryEscape(name));
      // std::unique drops only neighbours that are equal, so the names must be sorted before it.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      std::string out;
      for (const auto& n : names) {
        if (!out.empty()) out += '&';
        out += n + "=REDACTED";
      }
      u.raw_query = std::move(out);
    }
    u.force_query = false;
  }
  return u.String();
}

std::string RedactURLsInStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      // The scan stops at a double quote so that a URL quoted in an error message does not swallow
      // the closing quote and what follows.
      size_t end = i;
      while (end < text.size() && !core::IsAsciiSpace(text[end]) && text[end] != '"') ++end;
      out += RedactURLStrict(text.substr(i, end - i));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string RedactMediaURL(std::string_view raw) {
  if (raw.empty()) return "";
  auto u = core::ParseURL(raw);
  if (!u || u->scheme.empty() || u->host.empty()) return std::string(kRedacted);
  std::string out = u->scheme + "://" + (u->raw_host.empty() ? u->host : u->raw_host) + "/";
  std::string escaped = u->EscapedPath();
  // A view into escaped, which must therefore outlive it.
  std::string_view path = escaped;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // With the outer slashes gone, a slash left over means at least two segments: "a/b/c.m3u8"
  // becomes the ellipsis and "c.m3u8", while a single segment gets no ellipsis.
  size_t last = path.rfind('/');
  if (last != std::string_view::npos) {
    out += "\u2026/";
    path.remove_prefix(last + 1);
  }
  out.append(path);
  return out;
}

Header RedactHeaders(const Header& headers) {
  Header out;
  for (const auto& [name, values] : headers) {
    std::string lower = core::AsciiLower(name);
    // Creates the entry before looking at the values, so a header without values keeps its name in
    // the result.
    std::vector<std::string>& dst = out[name];
    // Must come before the test for sensitive keys, which would match "authenticat" and mask the
    // challenge.
    if (lower == "www-authenticate" || lower == "proxy-authenticate") {
      dst = values;
    } else if (IsSensitiveKey(lower)) {
      dst.assign(values.size(), std::string(kRedacted));
    } else {
      dst.reserve(values.size());
      for (const std::string& v : values) dst.push_back(RedactString(v));
    }
  }
  return out;
}

std::optional<Header> RedactHeaders(const Header* headers) {
  if (headers == nullptr) return std::nullopt;
  return RedactHeaders(*headers);
}

std::string RedactString(std::string_view text) {
  if (text.empty()) return "";
  std::string s(text);
  // URLs go first, while they are still whole and can be parsed; the passes after this one handle
  // what stands outside them.
  ReplaceAll(URLInText(), s, [](Groups g) { return RedactURL(g[0]); });
  RedactUserinfoIn(s);
  // Runs before the two narrower passes because it masks the whole line. The key=value pass alone
  // would stop at the first space, ';' or ',' of a header value and leave the rest readable.
  ReplaceAll(HeaderLinePattern(), s,
             [](Groups g) { return std::string(g[1]) + std::string(g[2]) + "REDACTED"; });
  ReplaceAll(AuthSchemePattern(), s, [](Groups g) {
    if (g[3] == "REDACTED" || !LooksLikeCredential(g[1], g[3])) return std::string(g[0]);
    return std::string(g[1]) + std::string(g[2]) + "REDACTED";
  });
  RedactParamsIn(s);
  return s;
}

// Initialisation of a function's static variable is thread-safe, so a RedactString running at the
// same time waits for a pattern being built instead of building it twice.
void PrepareRedaction() {
  (void)URLInText();
  (void)UserinfoPattern();
  (void)AuthSchemePattern();
  (void)HeaderLinePattern();
  (void)KeyValuePattern();
}

}  // namespace dovrik::security
