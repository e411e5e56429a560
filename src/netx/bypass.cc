/*
 * Sorts bypass tokens into addresses, networks, host patterns and globs, and tests hosts against
 * them. ParseBypass cuts the entries into tokens and hands them to Add, where the order of the
 * tests decides which list takes a token. Match normalizes the host as Add does its names, then
 * consults the lists that apply to an address or to a name.
 */
#include "netx/bypass.h"

#include <algorithm>

#include "core/host.h"
#include "core/kind.h"
#include "core/text.h"

namespace dovrik::netx {
namespace {

// Matches one bracketed set at p[0] == '['; returns the index after "]" or npos when malformed.
size_t MatchSet(std::string_view p, size_t i, char c, bool* matched) {
  ++i;
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  // A "]" right after the opening is a member, not the end: "[]a]" matches "]" or "a".
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) return std::string_view::npos;
      lo = p[i];
    }
    char hi = lo;
    // A "-" makes a range only when something other than "]" follows, so "[a-]" holds "a" and "-".
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      if (hi == '\\') {
        if (i + 3 >= p.size()) return std::string_view::npos;
        hi = p[i + 3];
        ++i;
      }
      // Lands on the last character of the range; the step below moves past it.
      i += 2;
    }
    if (c >= lo && c <= hi) hit = true;
    ++i;
  }
  if (i >= p.size()) return std::string_view::npos;
  *matched = hit != negate;
  return i + 1;
}

// Whether the pattern from pi on matches all of the text from ti on. Only a star recurses, once
// for each place where it may end, so the depth is bounded by the number of star runs.
bool GlobAt(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // Starting at ti lets the star stand for nothing: "a*b" matches "ab".
      for (size_t k = ti; k <= t.size(); ++k) {
        if (GlobAt(p, pi, t, k)) return true;
      }
      return false;
    }
    // Everything but a star uses up one character, and the branches below read t[ti] unchecked.
    if (ti >= t.size()) return false;
    if (pc == '?') {
      ++pi;
      ++ti;
    } else if (pc == '[') {
      bool m = false;
      size_t next = MatchSet(p, pi, t[ti], &m);
      if (next == std::string_view::npos || !m) return false;
      pi = next;
      ++ti;
    } else {
      if (pc == '\\') {
        if (++pi >= p.size()) return false;
        pc = p[pi];
      }
      if (pc != t[ti]) return false;
      ++pi;
      ++ti;
    }
  }
  return ti == t.size();
}

}  // namespace

bool GlobValid(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      bool m = false;
      // Whether a set is well formed does not depend on the character tested, so any will do.
      size_t next = MatchSet(p, i, 'a', &m);
      if (next == std::string_view::npos) return false;
      // One short of the index after "]", because the loop adds one.
      i = next - 1;
    }
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  return GlobAt(pattern, 0, text, 0);
}

void BypassList::Add(std::string_view raw) {
  std::string tok = core::AsciiLower(core::TrimSpace(raw));
  if (tok.empty()) return;
  if (tok == "*") {
    all = true;
    return;
  }
  if (tok == "<local>") {
    local = true;
    return;
  }
  if (auto pos = tok.find("://"); pos != std::string::npos) tok.erase(0, pos + 3);
  if (!tok.empty() && tok.back() == '/') tok.pop_back();
  if (tok.find('/') != std::string::npos) {
    auto net = ParseCIDR(tok);
    if (!net) {
      auto slash = tok.find('/');
      std::string addr = tok.substr(0, slash);
      if (addr.find(':') == std::string::npos && !addr.empty()) {
        while (std::count(addr.begin(), addr.end(), '.') < 3) addr += ".0";
        net = ParseCIDR(addr + tok.substr(slash));
      }
    }
    if (net) nets.push_back(*net);
    return;
  }
  // Comes before the port split, since the colons of a bare IPv6 address do not mark a port.
  if (auto ip = ParseIPLiteral(tok)) {
    ips.push_back(*ip);
    return;
  }
  if (auto hp = SplitHostPort(tok); hp && !hp->first.empty()) {
    if (auto ip = ParseIPLiteral(hp->first)) {
      ips.push_back(*ip);
      return;
    }
    // The port is dropped, so "h.example:8080" covers the host on every port.
    tok = hp->first;
  }
  tok = core::NormalizeHost(tok);
  // ".example.com" is stored as "example.com"; with a star in the rest the token is dropped.
  if (!tok.empty() && tok.front() == '.') {
    std::string rest = tok.substr(1);
    if (!rest.empty() && rest.find('*') == std::string::npos) patterns.push_back(rest);
    return;
  }
  if (tok.starts_with("*.") && tok.find('*', 2) == std::string::npos) {
    patterns.push_back(tok);
    return;
  }
  if (tok.find_first_of("*?[") == std::string::npos) {
    if (!tok.empty()) patterns.push_back(tok);
    return;
  }
  if (GlobValid(tok)) globs.push_back(tok);
}

bool BypassList::Empty() const {
  return !all && !local && patterns.empty() && globs.empty() && ips.empty() && nets.empty();
}

bool BypassList::Match(std::string_view raw) const {
  if (all) return true;
  std::string host = core::NormalizeHost(core::TrimSpace(raw));
  if (host.empty()) return false;
  // An address is never tried against the host patterns, but globs see its text, so "10.1.*"
  // matches 10.1.2.3.
  if (auto ip = ParseIPLiteral(host)) {
    if (local && ip->IsLoopback()) return true;
    for (const IP& e : ips) {
      if (e == *ip) return true;
    }
    for (const IPNet& n : nets) {
      if (n.Contains(*ip)) return true;
    }
    std::string text = ip->String();
    for (const std::string& g : globs) {
      if (GlobMatch(g, text)) return true;
    }
    return false;
  }
  if (local && (host.find('.') == std::string::npos || host == "localhost" ||
                host.ends_with(".localhost"))) {
    return true;
  }
  for (const std::string& p : patterns) {
    if (core::MatchHost(p, host)) return true;
  }
  for (const std::string& g : globs) {
    if (GlobMatch(g, host)) return true;
  }
  return false;
}

BypassList ParseBypass(const std::vector<std::string>& entries) {
  BypassList list;
  for (const std::string& entry : entries) {
    size_t start = 0;
    // Runs one past the end, so that the last token is added without a separator after it.
    for (size_t i = 0; i <= entry.size(); ++i) {
      if (i == entry.size() || entry[i] == ' ' || entry[i] == '\t' || entry[i] == ',' ||
          entry[i] == ';') {
        if (i > start) list.Add(std::string_view(entry).substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return list;
}

}  // namespace dovrik::netx
