/*
 * Turns link text into a Target and builds address, identity and entry links back from one.
 * ParseTarget checks scheme, host, port and path in that order and returns at the first refusal,
 * so a Target it returns has passed them all. Addr and Resource work from the split, cleaned
 * fields, while EntryURL starts from the stored URL and so keeps the link's own scheme and path.
 */
#include "protocol/sftpdl/target.h"

#include <charconv>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "protocol/xfer/retry.h"

namespace dovrik::sftpdl {

using core::ErrorKind;

namespace {

core::Error ProbeError(ErrorKind kind, std::string message, core::Error cause = core::Error()) {
  return core::Error(core::NewError(kind, "probe", std::move(message), std::move(cause)));
}

// Escapes one entry name as a path segment; PathEscape leaves ";" and "," alone, which a server
// path may hold but a link segment must not carry unescaped.
std::string EscapeSegment(std::string_view name) {
  std::string out;
  // The loop reads PathEscape's output and appends to a separate string, so an added "%3B" is not
  // escaped again: "a;b,c/d" ends as "a%3Bb%2Cc%2Fd".
  for (char c : core::PathEscape(name)) {
    switch (c) {
      case ';': out += "%3B"; break;
      case ',': out += "%2C"; break;
      case '?': out += "%3F"; break;
      case '/': out += "%2F"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

core::Result<Target> ParseTarget(std::string_view raw) {
  auto parsed = xfer::ParseLink(raw, "SFTP");
  if (!parsed) return core::Fail(parsed.error());
  Target t;
  t.u = std::move(*parsed);
  std::string scheme = core::AsciiLower(t.u.scheme);
  if (scheme != "sftp" && scheme != "scp") {
    return core::Fail(ProbeError(ErrorKind::kUnsupported, "not an sftp:// URL"));
  }
  t.host = t.u.Hostname();
  if (t.host.empty()) {
    return core::Fail(ProbeError(ErrorKind::kInvalidInput, "missing host in SFTP URL"));
  }
  t.port = t.u.Port();
  if (t.port.empty()) {
    t.port = "22";
  } else {
    int value = 0;
    auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), value);
    core::Error cause;
    // The whole text must be consumed: trailing characters leave end short and a number too big
    // for int sets ec. 0 and 65536 convert well and are refused by the range check, without a
    // cause.
    if (ec != std::errc() || end != t.port.data() + t.port.size()) {
      cause = core::Errorf("parsing {}: value out of range", core::Quote(t.port));
    }
    if (cause || value < 1 || value > 65535) {
      return core::Fail(ProbeError(ErrorKind::kInvalidInput, "invalid port in SFTP URL", cause));
    }
  }
  if (t.u.user) {
    t.user = t.u.user->username;
    t.pass = t.u.user->password;
    t.has_pw = t.u.user->password_set;
  }
  const std::string& p = t.u.path;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. The path
  // is already decoded here, so "%0A" is caught as a line feed.
  if (p.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::Fail(ProbeError(ErrorKind::kInvalidInput, "invalid characters in SFTP path"));
  }
  // Must be read before cleaning, which drops the trailing slash.
  t.is_dir = p.empty() || p.ends_with("/");
  if (p.empty() || p == "/~" || p.starts_with("/~/")) {
    t.home = true;
    // For "/~/a/../b.txt" this leaves "/a/../b.txt", then "a/../b.txt", and cleaning gives
    // "b.txt". "/~x" does not enter this branch and stays absolute.
    std::string rest = p.empty() ? "" : p.substr(2);
    if (rest.starts_with("/")) rest.erase(0, 1);
    if (!rest.empty()) {
      rest = core::CleanFilePath(rest);
      // A path that cancels itself out, such as "/~/x/..", cleans to "." and means the login
      // directory, so it is a folder even without a final slash.
      if (rest == ".") rest.clear();
    }
    t.path = std::move(rest);
    if (t.path.empty()) t.is_dir = true;
  } else {
    t.path = core::CleanFilePath(p);
  }
  return t;
}

std::string Target::Addr() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string Target::Resource() const {
  core::URL r;
  r.scheme = "sftp";
  if (!user.empty()) r.user = core::Userinfo::User(user);
  r.host = Addr();
  r.path = home ? "/~/" + path : path;
  return r.String();
}

std::string EntryURL(const Target& target, std::string_view name, bool is_dir) {
  core::URL u = target.u;
  if (u.user && !u.user->username.empty()) {
    u.user = core::Userinfo::User(u.user->username);
  } else {
    // User information with a password but no name, as in ":pw@h", is dropped whole.
    u.user.reset();
  }
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  std::string escaped = u.EscapedPath();
  if (escaped.empty()) escaped = "/~/";
  if (!escaped.ends_with("/")) escaped += "/";
  escaped += EscapeSegment(name);
  if (is_dir) escaped += "/";
  if (!u.SetPath(escaped)) return "";
  return u.String();
}

}  // namespace dovrik::sftpdl
