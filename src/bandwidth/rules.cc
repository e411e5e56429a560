/*
 * Picks the host or source rule that applies to a download and computes the limits of the schedule
 * windows open now. Both rule lookups normalize the input, score the matching keys and return the
 * best key, not its limit. Sources go through a glob matcher that checks the pattern before it
 * compares. Throughout, a limit of 0 or less means no limit.
 */
#include "bandwidth/rules.h"

#include <algorithm>

#include "core/host.h"
#include "core/kind.h"
#include "core/text.h"

namespace dovrik::bandwidth {

namespace {

// One code point of UTF-8 text at i (advancing i); invalid bytes count as one code point each.
char32_t NextRune(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  // The mask drops the length bits of the lead byte: for C3 A9, 0x03 is shifted by six and joined
  // with 0x29 to give U+00E9.
  char32_t r = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      r = b;
      break;
    }
    r = (r << 6) | (c & 0x3F);
  }
  i += len;
  return r;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) NextRune(s, i);
  return n;
}

// Reads one class bound at i, honouring a backslash escape; none for a malformed bound.
std::optional<char32_t> ClassBound(std::string_view p, size_t& i) {
  // A bare '-' or ']' cannot be a bound and has to be escaped.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\' && ++i >= p.size()) return std::nullopt;
  return NextRune(p, i);
}

// Matches a class that starts at p[i] == '[' against c; advances i past the ']'. nullopt: malformed.
std::optional<bool> MatchClass(std::string_view p, size_t& i, char32_t c) {
  ++i;
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    // A ']' closes the class only after a first entry, which makes "[]" malformed.
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      return matched != negated;
    }
    auto lo = ClassBound(p, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      auto h = ClassBound(p, i);
      if (!h || *h < *lo) return std::nullopt;
      hi = *h;
    }
    // Parsing goes on after a hit, so that i ends past the ']' and a fault later in the class is
    // still found.
    if (*lo <= c && c <= hi) matched = true;
    ++ranges;
  }
}

// Matches one non-star pattern element at p[pi] against c. nullopt: malformed pattern.
std::optional<bool> MatchOne(std::string_view p, size_t& pi, char32_t c) {
  switch (p[pi]) {
    case '?':
      ++pi;
      return c != '/';
    case '[':
      return MatchClass(p, pi, c);
    case '\\':
      if (++pi >= p.size()) return std::nullopt;
      [[fallthrough]];
    default:
      return NextRune(p, pi) == c;
  }
}

// Whether the whole pattern is well formed, so that a mismatch found early never hides a fault.
bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      ++i;
      continue;
    }
    // The character is a dummy: the match result is ignored and only a parse failure counts.
    if (!MatchOne(p, i, 0)) return false;
  }
  return true;
}

}  // namespace

// The smaller positive limit wins: 300 and 500 give 300, 0 and 500 give 500, and two unlimited
// values give 0, even if negative.
int64_t Tighter(int64_t a, int64_t b) {
  if (a > 0) return (b > 0 && b < a) ? b : a;
  return b > 0 ? b : 0;
}

std::string NormHost(std::string_view text) {
  std::string_view h = core::TrimSpace(text);
  if (!h.empty() && h.front() == '[') {
    // "[host]:port" keeps the host; "[host]" alone has no port and stays whole.
    if (auto close = h.find(']'); close != std::string_view::npos && close + 1 < h.size() &&
                                  h[close + 1] == ':' &&
                                  h.find_first_of("[]", close + 1) == std::string_view::npos) {
      h = h.substr(1, close - 1);
    }
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    // One colon splits host and port; more (a bare IPv6 address) mean there is no port.
    if (h.substr(0, colon).find(':') == std::string_view::npos) h = h.substr(0, colon);
  }
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // Brackets are gone by now, so "[::1]:443", "[::1]" and "::1" all arrive here as "::1".
  return core::NormalizeHost(h);
}

// The host must already be normalized, as only the pattern is trimmed and lowercased. A longer
// pattern scores higher, and "*.example.com" (22) ranks just below "example.com" (23), while
// "*.cdn.example.com" (30) beats both.
int64_t HostSpecificity(std::string_view pattern, std::string_view host) {
  const std::string p = core::AsciiLower(core::TrimSpace(pattern));
  const auto len = static_cast<int64_t>(p.size());
  if (p == "*") return 0;
  if (p == host) return kExactMatch;
  if (p.size() > 1 && p.starts_with("*.")) return 2 * len - 4;
  return 2 * len + 1;
}

namespace {

// The best-scoring positive rule; ties go to the smaller key, which the ordered map visits first.
template <class Score>
std::optional<std::string> Best(const RuleMap& rules, Score score) {
  std::optional<std::string> best;
  int64_t best_score = 0;
  for (const auto& [key, limit] : rules) {
    // Skipping rules without a limit lets a broader positive rule apply instead of being hidden by
    // a more specific 0.
    if (limit <= 0) continue;
    const std::optional<int64_t> s = score(key);
    if (!s) continue;
    // Testing for a first hit apart from the score lets "*", which scores 0, be chosen.
    if (!best || *s > best_score) {
      best = key;
      best_score = *s;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> MatchHost(const RuleMap& rules, std::string_view host) {
  const std::string h = NormHost(host);
  if (h.empty()) return std::nullopt;
  return Best(rules, [&](const std::string& key) -> std::optional<int64_t> {
    if (!core::MatchHost(key, h)) return std::nullopt;
    return HostSpecificity(key, h);
  });
}

std::optional<std::string> MatchSource(const RuleMap& rules, std::string_view source) {
  const std::string s = core::AsciiLower(core::TrimSpace(source));
  if (s.empty()) return std::nullopt;
  return Best(rules, [&](const std::string& key) -> std::optional<int64_t> {
    const std::string p = core::AsciiLower(core::TrimSpace(key));
    // Equality comes before the glob, so a key with pattern characters can also match literally.
    if (p == s) return kExactMatch;
    if (!GlobMatch(p, s)) return std::nullopt;
    // Literal characters decide: "brow*" scores 5 - 1 = 4 and beats "*" with 0.
    return static_cast<int64_t>(RuneCount(p)) -
           static_cast<int64_t>(std::count_if(p.begin(), p.end(),
                                              [](char c) { return c == '*' || c == '?'; }));
  });
}

// On a mismatch the last star takes one more character and matching resumes after it. With "*ab"
// and "aab", the star first takes nothing, fails at the second 'a', then takes the first and
// succeeds. A star does not take '/'.
bool GlobMatch(std::string_view p, std::string_view s) {
  if (!WellFormed(p)) return false;
  size_t pi = 0, si = 0;
  // Where to resume after the last star: the pattern after it, and the text it has eaten so far.
  std::optional<size_t> star_p;
  size_t star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      size_t next_p = pi, next_s = si;
      const char32_t c = NextRune(s, next_s);
      // Dereferencing is valid because WellFormed has already ruled out a malformed element.
      if (*MatchOne(p, next_p, c)) {
        pi = next_p;
        si = next_s;
        continue;
      }
    }
    if (star_p) {
      size_t next = star_s;
      if (NextRune(s, next) != '/') {
        star_s = next;
        si = star_s;
        pi = *star_p;
        continue;
      }
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<int> ParseHHMM(std::string_view text) {
  text = core::TrimSpace(text);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hh = text.substr(0, colon), mm = text.substr(colon + 1);
  if (hh.empty() || hh.size() > 2 || mm.size() != 2) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<int> {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
  };
  const auto h = number(hh), m = number(mm);
  // "24:00" is allowed as the end of a day and gives 1440; "6:30" gives 390. Signed parts parse,
  // but negative values fail here.
  if (!h || !m || *h < 0 || *h > 24 || *m < 0 || *m > 59 || (*h == 24 && *m != 0)) {
    return std::nullopt;
  }
  return *h * 60 + *m;
}

bool RuleActive(const std::tm& now, const core::SpeedRule& rule) {
  if (!rule.enabled) return false;
  const auto start = ParseHHMM(rule.start), end = ParseHHMM(rule.end);
  if (!start || !end) return false;
  const int m = now.tm_hour * 60 + now.tm_min;
  const int today = now.tm_wday;
  auto listed = [&](int day) {
    return rule.days.empty() || std::find(rule.days.begin(), rule.days.end(), day) != rule.days.end();
  };
  if (*start == *end) return listed(today);
  if (*start < *end) return *start <= m && m < *end && listed(today);
  if (m >= *start) return listed(today);
  // Adding 6 instead of subtracting 1 keeps Sunday from going negative: 0 becomes 6, Saturday.
  if (m < *end) return listed((today + 6) % 7);  // the window began yesterday
  return false;
}

std::pair<int64_t, int64_t> ScheduleLimits(std::span<const core::SpeedRule> rules,
                                           const std::tm& now) {
  int64_t down = 0, up = 0;
  for (const auto& rule : rules) {
    if (!RuleActive(now, rule)) continue;
    // Overlapping rules combine per direction, so the download and upload limits may come from
    // different rules.
    down = Tighter(down, rule.limit);
    up = Tighter(up, rule.upload_limit);
  }
  return {down, up};
}

}  // namespace dovrik::bandwidth
