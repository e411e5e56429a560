#include "urlpattern/pattern.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace dovrik::urlpattern {
namespace {

using Failure = std::unexpected<Error>;

constexpr std::string_view kEscapable = ",[\\]{}";
// Above the URL limit, so a single range that large still fails as too many rather than
// overflowing.
constexpr int64_t kMaxGroupSize = kMaxURLs + 1;

Failure Fail(Code code, std::string_view group = {}, int64_t max = 0) {
  return Failure(Error(code, std::string(group), max));
}

bool IsEscape(std::string_view s, size_t i) {
  return s[i] == '\\' && i + 1 < s.size() && kEscapable.find(s[i + 1]) != std::string_view::npos;
}

// The first unescaped c at or after from.
size_t FindUnescaped(std::string_view s, size_t from, char c) {
  for (size_t i = from; i < s.size(); ++i) {
    if (IsEscape(s, i)) {
      ++i;
    } else if (s[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsEscape(s, i)) ++i;
    out += s[i];
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool IsLower(std::string_view s) { return s.size() == 1 && s[0] >= 'a' && s[0] <= 'z'; }
bool IsUpper(std::string_view s) { return s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z'; }

// At most kMaxDigits digits, so the value fits.
int64_t ParseDigits(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// One expanded position of the pattern. Range values are made on demand: a pattern may hold
// hundreds of large ranges before the URL limit refuses it.
struct Group {
  std::vector<std::string> items;  // a list
  int64_t range_size = 0;          // a range: lo, lo ± step, ... (range_size values)
  int64_t lo = 0;
  int64_t step = 1;
  bool down = false;
  bool letters = false;
  size_t width = 0;  // zero padding of numbers

  int64_t Size() const { return items.empty() ? range_size : std::ssize(items); }
  std::string Value(int64_t i) const {
    if (!items.empty()) return items[static_cast<size_t>(i)];
    int64_t v = down ? lo - i * step : lo + i * step;
    if (letters) return std::string(1, static_cast<char>(v));
    std::string digits = std::to_string(v);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
  }
};

std::expected<Group, Error> ReadRange(std::string_view inner, std::string_view text) {
  size_t colon = inner.find(':');
  std::string_view bounds = inner.substr(0, colon);
  size_t dash = bounds.find('-');
  std::string_view low = bounds.substr(0, dash);
  std::string_view high =
      dash == std::string_view::npos ? std::string_view() : bounds.substr(dash + 1);

  bool numeric = !low.empty() && !high.empty() && AllDigits(low) && AllDigits(high);
  bool letters = !numeric && ((IsLower(low) && IsLower(high)) || (IsUpper(low) && IsUpper(high)));
  if (!numeric && !letters) return Fail(Code::kBadRange, text);

  int64_t step = 1;
  if (colon != std::string_view::npos) {
    std::string_view step_text = inner.substr(colon + 1);
    if (step_text.empty() || !AllDigits(step_text)) return Fail(Code::kBadStep, text);
    if (std::ssize(step_text) > kMaxDigits) return Fail(Code::kNumberTooLong, text, kMaxDigits);
    step = ParseDigits(step_text);
    if (step == 0) return Fail(Code::kBadStep, text);
  }

  Group g;
  g.step = step;
  g.letters = letters;
  int64_t hi = 0;
  if (numeric) {
    if (std::ssize(low) > kMaxDigits || std::ssize(high) > kMaxDigits) {
      return Fail(Code::kNumberTooLong, text, kMaxDigits);
    }
    auto padded = [](std::string_view n) { return n.size() > 1 && n[0] == '0'; };
    if (padded(low) || padded(high)) g.width = std::max(low.size(), high.size());
    g.lo = ParseDigits(low);
    hi = ParseDigits(high);
  } else {
    g.lo = low[0];
    hi = high[0];
  }
  g.down = hi < g.lo;
  g.range_size = std::min((g.down ? g.lo - hi : hi - g.lo) / step + 1, kMaxGroupSize);
  return g;
}

std::expected<Group, Error> ReadList(std::string_view inner, std::string_view text) {
  Group list;
  size_t start = 0;
  while (true) {
    size_t comma = FindUnescaped(inner, start, ',');
    std::string_view item = inner.substr(start, comma - start);
    if (FindUnescaped(item, 0, '[') != std::string_view::npos ||
        FindUnescaped(item, 0, '{') != std::string_view::npos) {
      return Fail(Code::kNestedGroup, text);
    }
    list.items.push_back(Unescape(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

// The path and query as literal texts (escapes resolved) and groups: literal i comes before group
// i, and one literal more ends the sequence.
struct Parsed {
  std::vector<std::string> literals;
  std::vector<Group> groups;
};

std::expected<Parsed, Error> ReadPathAndQuery(std::string_view s) {
  Parsed out;
  std::string literal;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsEscape(s, i)) {
      literal += s[++i];
      continue;
    }
    char open = s[i];
    if (open == '[' || open == '{') {
      size_t close = FindUnescaped(s, i + 1, open == '[' ? ']' : '}');
      if (close != std::string_view::npos) {
        std::string_view inner = s.substr(i + 1, close - i - 1);
        std::string_view text = s.substr(i, close - i + 1);
        bool range = open == '[' && inner.find('-') != std::string_view::npos;
        bool list = open == '{' && FindUnescaped(inner, 0, ',') != std::string_view::npos;
        if (range || list) {
          auto group = range ? ReadRange(inner, text) : ReadList(inner, text);
          if (!group) return Failure(group.error());
          out.literals.push_back(std::move(literal));
          literal.clear();
          out.groups.push_back(std::move(*group));
          i = close;
          continue;
        }
      }
    }
    literal += open;
  }
  out.literals.push_back(std::move(literal));
  return out;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The length of "scheme://", or 0 when the pattern does not begin with one.
size_t SchemeEnd(std::string_view p) {
  size_t colon = p.find(':');
  if (colon == 0 || colon == std::string_view::npos) return 0;
  char first = p[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
  for (size_t i = 1; i < colon; ++i) {
    if (!IsSchemeChar(p[i])) return 0;
  }
  return p.substr(colon).starts_with("://") ? colon + 3 : 0;
}

// The first group written in the host; an IPv6 literal in brackets at its start is no group.
std::string_view GroupInHost(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '[' && host[i] != '{') continue;
    bool bracket = host[i] == '[';
    size_t close = host.find(bracket ? ']' : '}', i + 1);
    if (close == std::string_view::npos) continue;
    std::string_view inner = host.substr(i + 1, close - i - 1);
    if (bracket && i == 0 && inner.find(':') != std::string_view::npos) {
      i = close;
      continue;
    }
    if (inner.find(bracket ? '-' : ',') != std::string_view::npos) {
      return host.substr(i, close - i + 1);
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, Error> Expand(std::string_view pattern) {
  std::string_view p = core::TrimSpace(pattern);
  if (p.empty()) return Fail(Code::kEmpty);
  if (p.size() > kMaxPatternBytes) return Fail(Code::kTooLong, {}, kMaxPatternBytes);
  if (std::any_of(p.begin(), p.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 32 || b == 127;
      })) {
    return Fail(Code::kControlChar);
  }
  size_t authority_start = SchemeEnd(p);
  if (authority_start == 0) return Fail(Code::kNotURL);
  size_t path_start = p.find_first_of("/?#", authority_start);
  if (path_start == std::string_view::npos) path_start = p.size();
  if (path_start == authority_start) return Fail(Code::kNotURL);
  if (p.find(' ') != std::string_view::npos) return Fail(Code::kSpace);
  std::string_view authority = p.substr(authority_start, path_start - authority_start);
  if (std::string_view group = GroupInHost(authority); !group.empty()) {
    return Fail(Code::kGroupInHost, group);
  }

  size_t hash = std::min(p.find('#', path_start), p.size());
  std::string_view prefix = p.substr(0, path_start);
  std::string_view fragment = p.substr(hash);
  auto parsed = ReadPathAndQuery(p.substr(path_start, hash - path_start));
  if (!parsed) return Failure(parsed.error());

  int64_t count = 1;
  for (const Group& g : parsed->groups) {
    count *= g.Size();
    if (count > kMaxURLs) return Fail(Code::kTooMany, {}, kMaxURLs);
  }

  std::vector<std::string> urls;
  urls.reserve(static_cast<size_t>(count));
  std::vector<int64_t> at(parsed->groups.size(), 0);
  int64_t total = 0;
  for (int64_t n = 0; n < count; ++n) {
    std::string url(prefix);
    for (size_t i = 0; i < parsed->literals.size(); ++i) {
      url += parsed->literals[i];
      if (i < at.size()) url += parsed->groups[i].Value(at[i]);
    }
    url += fragment;
    total += std::ssize(url);
    if (total > kMaxTotalBytes) return Fail(Code::kTooLarge, {}, kMaxTotalBytes);
    urls.push_back(std::move(url));
    // An odometer: the rightmost group advances first and carries into its left neighbour.
    for (size_t g = at.size(); g-- > 0;) {
      if (++at[g] < parsed->groups[g].Size()) break;
      at[g] = 0;
    }
  }
  return urls;
}

}  // namespace dovrik::urlpattern
