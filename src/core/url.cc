// Our own parser rather than curl's CURLU: CURLU normalizes while it parses (it re-encodes, drops
// the difference between "absent" and "empty" parts, needs a scheme, and cannot keep the written
// form of a path next to its decoded form), while callers here need the input back byte for byte
// and the decoded parts beside it.
#include "core/url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/text.h"

namespace dovrik::core {

namespace {

// The part of a URL a text belongs to. It decides which bytes Escape leaves alone and which
// escapes Unescape accepts; kZone is the zone of a bracketed IPv6 host.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether c must be written as %XX in the given part.
bool ShouldEscape(unsigned char c, Mode mode) {
  // The unreserved characters stand as they are in each part.
  if (IsAlnum(c) || In("-_.~", c)) return false;
  // Hosts also take the sub-delimiters, ":" before the port and the brackets of an IP literal.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In("!$&'()*+,;=:[]<>\"", c)) return false;
  // Reserved characters depend on the part. In a path only "?" would end it, while a single
  // segment must also hide "/", so "a/b" stays whole as a path but becomes "a%2Fb" as a segment.
  // In hosts, the ones not let through above ("/", "?" and "@") reach the default and are escaped.
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kPathSegment:
        return In("/;,?", c);
      case Mode::kUserPassword:
        return In("@/?:", c);
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  // Everything else is escaped, except that a fragment keeps these four. A path escapes them in
  // its standard form, although ValidEncoded accepts them as written.
  return !(mode == Mode::kFragment && In("!()*", c));
}

// Gives the standard escaping of decoded text. Written and RawIfDifferent compare against this
// form, so a change to the rules here also changes which raw forms get stored.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Host names keep their UTF-8 form: an internationalized host stays readable.
    bool keep = (mode == Mode::kHost || mode == Mode::kZone) && c >= 0x80;
    if (keep || !ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      // High four bits first, in upper case: "/" is 0x2F and becomes "%2F".
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

// Quotes the escape at i, or what is left of it when the text ends early.
Error EscapeError(std::string_view s, size_t i) {
  return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
}

// Decodes one part and applies the limits of its mode. The first bad escape or forbidden host
// character fails the whole text, so no partly decoded result gets out.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test guards the two reads that follow it, so a cut-off "%4" at the end is
      // refused.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s, i));
      }
      // For "%2F" this is 2 << 4 | 15 = 47, the code of "/".
      auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // In a host only non-ASCII bytes and "%" (an IPv6 zone) may be escaped; in a zone also
      // what a host may hold.
      if (mode == Mode::kHost && v < 0x80 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s, i));
      }
      // A zone may therefore hold "%20" or an escaped letter, but not "%2F", since a slash may not
      // stand in a host.
      if (mode == Mode::kZone && v < 0x80 && s.substr(i, 3) != "%25" && v != ' ' &&
          ShouldEscape(v, Mode::kHost)) {
        return Fail(EscapeError(s, i));
      }
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    // "+" means a space only in a query; in a path or user name it is a plain plus sign.
    out += (c == '+' && mode == Mode::kQueryComponent) ? ' ' : s[i];
  }
  return out;
}

// Whether a written path or fragment may be written back as it is: every byte is allowed there
// unescaped (bytes above 0x7F are kept, so internationalized text survives) or is part of an
// escape.
bool ValidEncoded(std::string_view s, Mode mode) {
  // "%" passes without a look at the digits after it, so this is only half the check: Unescape,
  // which runs next in EncodedDecoder, refuses broken escapes.
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || In("!$&'()*+,;=:@[]%", c) || !ShouldEscape(c, mode);
  });
}

// The characters user information may hold as written.
bool ValidUserinfoChar(unsigned char c) { return IsAlnum(c) || In("-._:~!$&'()*+,;=%@", c); }

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return ValidUserinfoChar(static_cast<unsigned char>(c)); });
}

// The written form of a part: raw while it still decodes (by decode, which also refuses what may
// not stand unescaped) to decoded, else the standard escaping of decoded.
template <class Decode>
std::string Written(const std::string& decoded, const std::string& raw, Mode mode, Decode decode) {
  // A raw form is used only while it still matches the decoded field, so a caller may change the
  // decoded field alone. With path "/a/b" and raw "/a%2Fb" the raw text is written; once path is
  // set to "/c", the stale raw text is ignored and "/c" is written. An empty raw form means the
  // standard one.
  if (!raw.empty()) {
    Result<std::string> back = decode(raw);
    if (back && *back == decoded) return raw;
  }
  return Escape(decoded, mode);
}

// A decoder for Written: refuses texts that may not stand as written in that part.
auto EncodedDecoder(Mode mode) {
  return [mode](std::string_view raw) -> Result<std::string> {
    if (!ValidEncoded(raw, mode)) return Fail(Error::New("needs escaping"));
    return Unescape(raw, mode);
  };
}

// The raw form worth keeping: none when the standard escaping gives the same text.
std::string RawIfDifferent(const std::string& decoded, std::string_view written, Mode mode) {
  // "/a%20b" equals its standard escaping and needs no raw form. "/a%2Fb" decodes to "/a/b", whose
  // standard form is "/a/b", so the written text must be kept or the difference is lost.
  return Escape(decoded, mode) == written ? std::string() : std::string(written);
}

// Takes the port with its colon. No port at all and a bare ":" both pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool ValidIPvFuture(std::string_view s) {
  // The shortest form is four characters, such as "v1.a".
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.');
  // Demands at least one character between "v" and the dot, and at least one after the dot.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
  for (size_t i = 1; i < dot; ++i) {
    if (!IsHex(s[i])) return false;
  }
  for (size_t i = dot + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The user information set is reused because it fits apart from "%" and "@", which are taken
    // out here.
    if (c == '%' || c == '@' || !ValidUserinfoChar(c)) return false;
  }
  return true;
}

bool ValidIPv6(std::string_view s) {
  // 45 characters is the longest text form of an IPv6 address, the one that ends in a dotted IPv4
  // address.
  if (s.empty() || s.size() > 45) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  in6_addr addr;
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The decoded host (with port) of an authority's host part.
Result<std::string> ParseHost(std::string_view host) {
  // Brackets mark an IP literal, whose own colons must not be taken for the start of a port; only
  // what follows the closing bracket is tested as one.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    }
    std::string_view literal = host.substr(1, close - 1);
    // Inside a URL the "%" before a zone is itself written escaped, as "%25".
    size_t zone = literal.find("%25");
    std::string_view address = literal.substr(0, zone);
    if (zone != std::string_view::npos) {
      // A zone is accepted only after a real IPv6 address, and it must not be empty.
      if (!ValidIPv6(address) || zone + 3 == literal.size()) {
        return Fail(Errorf("invalid IPv6 address {} in host", Quote(literal)));
      }
      // Decoding starts at the "%25" itself, so the separator comes out as "%":
      // "[fe80::1%25eth0]:80" becomes "[fe80::1%eth0]:80".
      auto zone_text = Unescape(literal.substr(zone), Mode::kZone);
      if (!zone_text) return Fail(zone_text.error());
      return "[" + std::string(address) + *zone_text + "]" + std::string(colon_port);
    }
    if (!ValidIPv6(address) && !ValidIPvFuture(address)) {
      return Fail(Errorf("invalid IP literal {} in host", Quote(literal)));
    }
    return std::string(host);
  }
  // A colon in a host name can only start the port: "a:1:2" is refused, not read as host "a:1".
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
    return Fail(Errorf("invalid port {} after host", Quote(host.substr(colon))));
  }
  // Needed because the host rules in ShouldEscape let brackets through for the sake of IP
  // literals; Unescape alone would accept "a[b".
  size_t bracket = host.find_first_of("[]");
  if (bracket != std::string_view::npos) {
    return Fail(Errorf("invalid character {} in host name", Quote(host.substr(bracket, 1))));
  }
  return Unescape(host, Mode::kHost);
}

Result<void> ParseAuthority(URL& u, std::string_view authority) {
  // The last "@" separates user information from host, so "a@b@h" has user "a@b" and host "h".
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto host = ParseHost(host_part);
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  u.raw_host = RawIfDifferent(u.host, host_part, Mode::kHost);
  if (at == std::string_view::npos) return {};

  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Fail(Error::New("invalid userinfo"));
  // The first colon ends the name, so later ones belong to the password: "u:p:q" gives password
  // "p:q".
  size_t colon = info.find(':');
  std::string_view name = info.substr(0, colon);
  auto username = Unescape(name, Mode::kUserPassword);
  if (!username) return Fail(username.error());
  Userinfo user = Userinfo::User(std::move(*username));
  user.raw_username = RawIfDifferent(user.username, name, Mode::kUserPassword);
  if (colon != std::string_view::npos) {
    std::string_view secret = info.substr(colon + 1);
    auto password = Unescape(secret, Mode::kUserPassword);
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
    // Set even when the password is empty, which keeps "u:@h" apart from "u@h".
    user.password_set = true;
    user.raw_password = RawIfDifferent(user.password, secret, Mode::kUserPassword);
  }
  u.user = std::move(user);
  return {};
}

// Splits "scheme:rest"; no scheme when the text does not begin with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, "+", "-" or "." cannot begin a scheme, so the text counts as having none instead
      // of being an error at this point.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      return std::pair{AsciiLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  URL u;
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail(Error::New("invalid control character in URL"));
  }
  if (raw.empty()) return u;
  // "*" stands alone as a request target. It is stored without a raw path, and EscapedPath writes
  // it back unescaped.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return Fail(split.error());
  u.scheme = std::move(split->first);
  std::string_view rest = split->second;

  // A lone "?" at the end is an empty query, which raw_query cannot tell from no query, so a flag
  // records it. "a?b?" has two question marks and takes the other branch with the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // A scheme without a slash after it makes the rest opaque: "mailto:x@y" keeps "x@y" undecoded.
    // For a bare "x:" the rest is empty, and omit_host stops String from adding "//".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      u.omit_host = rest.empty();
      return u;
    }
    // "a:b/c" without a scheme would read back as scheme "a".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    // The slash stays with the path, so a path after an authority is either empty or begins with
    // "/".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto ok = ParseAuthority(u, authority); !ok) return Fail(ok.error());
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  if (auto ok = u.SetPath(rest); !ok) return Fail(ok.error());
  return u;
}

void ResolvePathInto(std::string_view full, std::string& dst) {
  // RFC 3986 section 5.2.4 on an escaped path; the result always starts with "/".
  dst = "/";
  // True while no separator is due before the next element. The empty element before a leading
  // slash clears it, so during the loop dst begins with two slashes for an absolute path:
  // "/a/b/../c" passes through "//a/b" and "//a" to "//a/c".
  bool first = true;
  std::string_view elem;
  bool found = true;
  std::string_view remaining = full;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Works on the text after the fixed first slash, so ".." at the top has nothing to remove
      // and cannot climb above the root: "/../a" gives "/a".
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
      continue;
    }
    if (!first) dst += '/';
    dst += elem;
    first = false;
  }
  // A last element of "." or ".." names a directory, so "/a/b/.." ends as "/a/" and not as "/a".
  if (elem == "." || elem == "..") dst += '/';
  // Drops the doubled slash that an absolute path builds up in the loop.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the last slash of the base: "/a/b" with "c" gives
    // "/a/c". A base without a slash adds nothing.
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  // Two empty paths stay empty; ResolvePathInto would make them "/".
  if (full.empty()) return "";
  std::string out;
  ResolvePathInto(full, out);
  return out;
}

// The pairs of a query. Strict: the first malformed piece fails the whole; else it is skipped.
Result<QueryValues> DecodeQuery(std::string_view rest, bool strict) {
  QueryValues out;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Only a literal ";" counts here, since the piece is not decoded yet; "%3B" is accepted as
    // data. When not strict, "a=1&b;c&d=2" gives a and d.
    if (piece.find(';') != std::string_view::npos) {
      if (strict) return Fail(Error::New("invalid semicolon separator in query"));
      continue;
    }
    if (piece.empty()) continue;
    // The first "=" splits, so "a=b=c" has the value "b=c", and a piece without one is a name with
    // an empty value.
    size_t eq = piece.find('=');
    auto name = Unescape(piece.substr(0, eq), Mode::kQueryComponent);
    auto value =
        Unescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1), Mode::kQueryComponent);
    if (!name || !value) {
      if (strict) return Fail(!name ? name.error() : value.error());
      continue;
    }
    out.Add(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace

std::string URLError::Message() const { return fmt::format("{} {}: {}", op, Quote(url), err); }

Userinfo Userinfo::User(std::string name) {
  Userinfo u;
  u.username = std::move(name);
  return u;
}

Userinfo Userinfo::UserPassword(std::string name, std::string password) {
  Userinfo u;
  u.username = std::move(name);
  u.password = std::move(password);
  u.password_set = true;
  return u;
}

std::string Userinfo::String() const {
  auto decoder = [](bool is_name) {
    return [is_name](std::string_view raw) -> Result<std::string> {
      // A raw name with a colon would read back as name and password, so it falls back to the
      // standard escaping, which writes "%3A".
      if (!ValidUserinfo(raw) || (is_name && raw.find(':') != std::string_view::npos)) {
        return Fail(Error::New("needs escaping"));
      }
      return Unescape(raw, Mode::kUserPassword);
    };
  };
  std::string out = Written(username, raw_username, Mode::kUserPassword, decoder(true));
  if (password_set) {
    out += ":" + Written(password, raw_password, Mode::kUserPassword, decoder(false));
  }
  return out;
}

// Gives the first value. A missing name and an empty value look the same here; Has tells them
// apart.
std::string QueryValues::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> QueryValues::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; });
}

void QueryValues::Add(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

// Leaves exactly one pair of that name, in the place of the first one: setting a to 9 in
// "a=1&b=2&a=3" gives "a=9&b=2".
void QueryValues::Set(std::string name, std::string value) {
  auto first =
      std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; });
  if (first == pairs_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  auto later =
      std::remove_if(first + 1, pairs_.end(), [&](const Pair& p) { return p.first == name; });
  pairs_.erase(later, pairs_.end());
}

void QueryValues::Del(std::string_view name) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == name; });
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    // Each pair writes at least "=", so a non-empty out means that a pair came before.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // The slashes are left out only when omit_host is set and there is no host or user that
      // would need them.
      if (!(omit_host && host.empty() && !user)) {
        out += "//";
        if (user) out += user->String() + "@";
        out +=
            Written(host, raw_host, Mode::kHost, [](std::string_view raw) -> Result<std::string> {
              // These characters would end the authority or shift its start when read back, so a
              // raw host holding one is not used.
              if (raw.find_first_of("/?#@") != std::string_view::npos) {
                return Fail(Error::New("needs escaping"));
              }
              return ParseHost(raw);
            });
      }
    }
    std::string p = EscapedPath();
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" as a relative path would read back as a scheme.
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->password_set) return String();
  URL copy = *this;
  // A new Userinfo has no raw password, so the written form of the real one does not reach the
  // copy. The raw name is carried over on the next line so that the name still prints as written.
  copy.user = Userinfo::UserPassword(user->username, "xxxxx");
  copy.user->raw_username = user->raw_username;
  return copy.String();
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // The port test keeps IPv6 colons from being cut: in "[::1]" the last colon is followed by "1]",
  // which is no port, so only the brackets go and "::1" remains.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// "h" and "h:" both give an empty text, and so does "[::1]", whose last colon starts no port.
std::string URL::Port() const {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || !ValidOptionalPort(std::string_view(host).substr(colon))) {
    return "";
  }
  return host.substr(colon + 1);
}

std::string URL::EscapedPath() const {
  // The standard path escaping would write "%2A".
  if (raw_path.empty() && path == "*") return "*";
  return Written(path, raw_path, Mode::kPath, EncodedDecoder(Mode::kPath));
}

std::string URL::EscapedFragment() const {
  return Written(fragment, raw_fragment, Mode::kFragment, EncodedDecoder(Mode::kFragment));
}

namespace {

// Sets a part from its written form: the decoded text, and the written one when it is not standard.
Result<void> AssignPart(std::string_view escaped, Mode mode, std::string& decoded,
                        std::string& raw) {
  // Decodes before it assigns, so a refused text leaves both fields as they were.
  auto text = Unescape(escaped, mode);
  if (!text) return Fail(text.error());
  decoded = std::move(*text);
  raw = RawIfDifferent(decoded, escaped, mode);
  return {};
}

}  // namespace

Result<void> URL::SetPath(std::string_view escaped) {
  return AssignPart(escaped, Mode::kPath, path, raw_path);
}

Result<void> URL::SetFragment(std::string_view escaped) {
  return AssignPart(escaped, Mode::kFragment, fragment, raw_fragment);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

// Bad pieces are skipped when not strict, so the decoding cannot fail and value() has a result to
// take.
QueryValues URL::Query() const { return DecodeQuery(raw_query, false).value(); }

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // A reference with its own scheme or authority takes nothing more from the base; only its dot
  // segments are resolved.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)url.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  auto drop_authority = [&] {
    url.user.reset();
    url.host.clear();
    url.raw_host.clear();
    url.path.clear();
    url.raw_path.clear();
  };
  if (!ref.opaque.empty()) {
    drop_authority();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    url.force_query = force_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  // An opaque base has no path to resolve against, so its opaque text is kept whole: "mailto:x"
  // with "#f" gives "mailto:x#f".
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    drop_authority();
    return url;
  }
  url.host = host;
  url.raw_host = raw_host;
  url.user = user;
  url.omit_host = omit_host;
  (void)url.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<URL> ParseURL(std::string_view raw) {
  // Wraps the reason with the whole input, fragment included, whichever step refused it.
  auto refuse = [&](Error reason) {
    auto e = std::make_shared<URLError>();
    e->op = "parse";
    e->url = std::string(raw);
    e->err = std::move(reason);
    return Fail(Error(e));
  };
  // The fragment is cut at the first "#" before anything else, so a "?" or "/" inside it cannot be
  // taken for a query or a path.
  size_t hash = raw.find('#');
  auto u = ParseWithoutFragment(raw.substr(0, hash));
  if (!u) return refuse(u.error());
  if (hash != std::string_view::npos) {
    if (auto ok = u->SetFragment(raw.substr(hash + 1)); !ok) return refuse(ok.error());
  }
  return u;
}

// Strict, unlike URL::Query: one malformed piece fails the whole query.
Result<QueryValues> ParseQuery(std::string_view raw_query) { return DecodeQuery(raw_query, true); }

std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, Mode::kQueryComponent);
}

// For a single segment: "/" is escaped too, so the text cannot add a level to the path it is put
// in.
std::string PathEscape(std::string_view text) { return Escape(text, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view text) {
  return Unescape(text, Mode::kPathSegment);
}

}  // namespace dovrik::core
