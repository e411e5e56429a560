/*
 * Turns pattern texts into segment lists and finds the best one for a request by a linear scan.
 * Register and Find split with the same SplitPath, so patterns with another number of segments
 * drop out at once; Find unescapes after splitting. Because Register refuses overlapping patterns
 * of one method unless one is more specific, two patterns of that method that match the same path
 * are ordered, and Find needs to keep just one best candidate. An index is the pattern's position
 * in registration order.
 */
#include "api/route_table.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dovrik::api {
namespace {

// The segments after the leading "/": "/a/b" gives a, b; "/" gives one empty segment.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The views point into the caller's path, which must outlive them.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UnescapeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    // Two characters must follow the percent sign, so "%2" at the end is copied as written. "%2F"
    // gives 2 * 16 + 15 = 47, the slash.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = HexValue(segment[i + 1]), lo = HexValue(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

core::Result<void> RouteTable::Register(std::string_view text) {
  size_t space = text.find(' ');
  // Refuses "GET", " /a" and "GET ": no space, nothing before it, nothing after it.
  if (space == std::string_view::npos || space == 0 || space + 1 >= text.size()) {
    return core::Fail(core::Error::New("missing method or path"));
  }
  Pattern p{.text = std::string(text), .method = std::string(text.substr(0, space))};
  std::string_view path = text.substr(space + 1);
  if (!path.starts_with('/')) return core::Fail(core::Error::New("path must begin with /"));
  std::set<std::string, std::less<>> names;
  for (std::string_view seg : SplitPath(path)) {
    // SplitPath gives "/" one empty segment and "/a/" an empty last one, so the root and a
    // trailing slash are refused here too.
    if (seg.empty()) return core::Fail(core::Error::New("empty path segment"));
    bool open = seg.find('{') != std::string_view::npos;
    bool close = seg.find('}') != std::string_view::npos;
    if (!open && !close) {
      p.segments.push_back({std::string(seg), false});
      continue;
    }
    // The name is cut out before the braces are checked; the length test keeps the count from
    // wrapping around for a one-character segment such as "{".
    std::string_view name = seg.substr(1, seg.size() >= 2 ? seg.size() - 2 : 0);
    if (!seg.starts_with('{') || !seg.ends_with('}') || name.empty() ||
        name.find_first_of("{}") != std::string_view::npos) {
      return core::Fail(core::Errorf("bad wildcard {}", seg));
    }
    if (!names.emplace(name).second) return core::Fail(core::Errorf("duplicate wildcard {}", name));
    p.segments.push_back({std::string(name), true});
  }
  // Two patterns conflict when some path matches both and neither is more specific. "/a/{x}/c" and
  // "/a/b/{y}" both match "/a/b/c" and each is stricter in one place.
  for (const Pattern& old : patterns_) {
    if (old.method != p.method || !Overlap(old, p)) continue;
    if (MoreSpecific(old, p) || MoreSpecific(p, old)) continue;
    return core::Fail(core::Errorf("pattern {} conflicts with pattern {}", p.text, old.text));
  }
  patterns_.push_back(std::move(p));
  return {};
}

// Every path a matches, b matches too, and b matches one a does not.
bool RouteTable::MoreSpecific(const Pattern& a, const Pattern& b) {
  if (a.segments.size() != b.segments.size()) return false;
  bool stricter = false;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment &x = a.segments[i], &y = b.segments[i];
    // A literal against b's wildcard makes a stricter. Two wildcards decide nothing, whatever
    // their names, so patterns that differ in names alone come out equal.
    if (y.wildcard) {
      stricter = stricter || !x.wildcard;
    } else if (x.wildcard || x.text != y.text) {
      return false;
    }
  }
  return stricter;
}

// A wildcard fits any literal, so two patterns of equal length are kept apart only by different
// literals at the same place.
bool RouteTable::Overlap(const Pattern& a, const Pattern& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment &x = a.segments[i], &y = b.segments[i];
    if (!x.wildcard && !y.wildcard && x.text != y.text) return false;
  }
  return true;
}

RouteTable::Found RouteTable::Find(std::string_view method, std::string_view path) const {
  std::vector<std::string> segments;
  for (std::string_view seg : SplitPath(path)) segments.push_back(UnescapeSegment(seg));

  Found found;
  const Pattern* best = nullptr;
  std::set<std::string> allowed;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    if (p.segments.size() != segments.size()) continue;
    bool match = true;
    for (size_t s = 0; s < segments.size() && match; ++s) {
      const Segment& seg = p.segments[s];
      match = seg.wildcard ? !segments[s].empty() : seg.text == segments[s];
    }
    if (!match) continue;
    // Noted before the method is compared, so that a path that exists under other methods yields
    // the Allow list.
    allowed.insert(p.method);
    if (p.method == "GET") allowed.insert("HEAD");
    bool method_ok = p.method == method || (method == "HEAD" && p.method == "GET");
    if (!method_ok) continue;
    // A HEAD request can match both GET and HEAD patterns, which Register does not compare with
    // each other. The more specific one wins; if neither is, the HEAD pattern does.
    bool better = best == nullptr || MoreSpecific(p, *best) ||
                  (!MoreSpecific(*best, p) && p.method == method && best->method != method);
    if (better) {
      best = &p;
      found.index = i;
    }
  }
  if (best != nullptr) {
    found.outcome = Outcome::kMatch;
    for (size_t s = 0; s < segments.size(); ++s) {
      if (best->segments[s].wildcard) found.values[best->segments[s].text] = segments[s];
    }
    return found;
  }
  if (!allowed.empty()) {
    found.outcome = Outcome::kMethodNotAllowed;
    found.allow = fmt::format("{}", fmt::join(allowed, ", "));
  }
  return found;
}

}  // namespace dovrik::api
