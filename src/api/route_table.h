// The multiplexer of the API: patterns of a method and a path whose segments are literal or a
// one-segment wildcard {name}. GET patterns answer HEAD too; when several patterns match, the most
// specific wins (a literal segment beats a wildcard at the same place); a pattern that overlaps an
// earlier one of the same method without being more or less specific is refused when registered.
// A lookup tells a match from "the path exists with other methods" (with the Allow list) and from
// no match, without serving anything.
//
// Built while the server is constructed, read-only afterwards: Find may run on many threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::api {

class RouteTable {
 public:
  enum class Outcome { kMatch, kMethodNotAllowed, kNotFound };

  struct Found {
    Outcome outcome = Outcome::kNotFound;
    size_t index = 0;                                           // of the pattern, kMatch only
    std::map<std::string, std::string, std::less<>> values;     // wildcard values, unescaped
    std::string allow;  // kMethodNotAllowed: "GET, HEAD", sorted, joined with ", "
  };

  // Adds "METHOD /path/{x}" under the next index (0, 1, ...). Errors: "missing method or path",
  // "path must begin with /", "empty path segment", "bad wildcard <segment>", "duplicate wildcard
  // <name>", and "pattern <new> conflicts with pattern <old>".
  [[nodiscard]] core::Result<void> Register(std::string_view pattern);

  // path is the raw request path (percent-escapes unresolved); each segment is unescaped on its
  // own, so an escaped "/" stays inside its segment.
  Found Find(std::string_view method, std::string_view path) const;

  size_t size() const { return patterns_.size(); }

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Pattern {
    std::string text;
    std::string method;
    std::vector<Segment> segments;
  };

  static bool MoreSpecific(const Pattern& a, const Pattern& b);
  static bool Overlap(const Pattern& a, const Pattern& b);

  std::vector<Pattern> patterns_;
};

// Percent-decoding of one path segment; a malformed escape stays as written.
std::string UnescapeSegment(std::string_view segment);

}  // namespace dovrik::api
