/*
 * Holds the reusable checks for single values and lists. A check returns nothing; it adds a
 * message under the path it was given, so one pass can gather several problems. For a single value
 * the tests run in order and stop at the first finding, which lets later tests rely on earlier
 * ones. The list checks go on to the next item and put its position in the path, as in "days[2]".
 */
#include "config/internal/validator.h"

#include <algorithm>
#include <map>

#include "config/unicode_text.h"
#include "config/validate.h"
#include "core/file_path.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::config::internal {

std::string Index(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

std::string Key(const std::string& path, std::string_view key) {
  return fmt::format("{}[{}]", path, core::Quote(key));
}

bool ContainsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool Blank(std::string_view text) { return core::TrimUnicodeSpace(text).empty(); }

// Both bounds are allowed values.
void Validator::IntRange(const std::string& path, int64_t v, int64_t least, int64_t greatest) {
  if (v < least || v > greatest) Addf(path, "must be between {} and {}", least, greatest);
}

void Validator::NonNeg(const std::string& path, int64_t v) {
  if (v < 0) Add(path, "must not be negative");
}

void Validator::Positive(const std::string& path, int64_t v) {
  if (v <= 0) Add(path, "must be greater than 0");
}

void Validator::Enum(const std::string& path, std::string_view v,
                     std::initializer_list<std::string_view> allowed) {
  // Records the allowed words when a collector is set, before the value is judged, so a bad value
  // does not hide the choices. Paths with "[" are left out, since they name one list position or
  // map key and not a fixed member. The comparison below is exact, including case.
  if (choices_ != nullptr && path.find('[') == std::string::npos) {
    (*choices_)[path] = std::vector<std::string>(allowed.begin(), allowed.end());
  }
  for (std::string_view a : allowed) {
    if (v == a) return;
  }
  Addf(path, "must be one of: {}", fmt::join(allowed, ", "));
}

void Validator::AbsPath(const std::string& path, std::string_view v) {
  // Trimming only serves to detect a blank text; the path tests below see the value untrimmed.
  if (core::TrimUnicodeSpace(v).empty()) {
    Add(path, "must not be empty");
  } else if (v.find('\0') != std::string_view::npos) {
    Add(path, "must not contain NUL characters");
  } else if (!core::IsAbsFilePath(v)) {
    Add(path, "must be an absolute path");
  }
}

void Validator::RelOrAbsDir(const std::string& path, std::string_view v) {
  if (v.find('\0') != std::string_view::npos) {
    Add(path, "must not contain NUL characters");
    return;
  }
  if (v.empty() || core::IsAbsFilePath(v)) return;
  // Splits at both kinds of slash and refuses a segment that is exactly "..". In "a/../b" the
  // segments are "a", then ".." from index 2 to 4, which is reported; "a..b" passes. After the
  // last segment, start becomes size + 1 and ends the loop.
  for (size_t start = 0; start <= v.size();) {
    size_t end = v.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(start, end - start) == "..") {
      Add(path, "relative directories must not contain '..'");
      return;
    }
    start = end + 1;
  }
  // Catches a drive prefix without a root, such as "C:dir", which has no ".." and is not absolute.
  if (v.size() >= 2 && v[1] == ':') Add(path, "must be an absolute path or a plain relative path");
}

void Validator::HHMM(const std::string& path, std::string_view v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first and guards the indexing. "23:59" passes, "24:00" fails as 24 is
  // above 23, and "12:60" fails on the '6'.
  bool ok = v.size() == 5 && digit(v[0]) && digit(v[1]) && v[2] == ':' && digit(v[3]) &&
            digit(v[4]) && (v[0] - '0') * 10 + (v[1] - '0') <= 23 && v[3] <= '5';
  if (!ok) Add(path, "must be a time formatted as HH:MM (00:00-23:59)");
}

void Validator::URL(const std::string& path, std::string_view v,
                    std::initializer_list<std::string_view> schemes) {
  if (v.empty() || core::TrimUnicodeSpace(v) != v) {
    Add(path, "must be a URL without surrounding spaces");
    return;
  }
  auto u = core::ParseURL(v);
  if (!u) {
    Add(path, "invalid URL");
    return;
  }
  bool allowed = false;
  for (std::string_view s : schemes) allowed = allowed || core::EqualFoldAscii(u->scheme, s);
  if (!allowed) {
    Addf(path, "scheme must be one of: {}", fmt::join(schemes, ", "));
  } else if (u->Hostname().empty()) {
    Add(path, "must include a host");
  } else if (u->user.has_value()) {
    Add(path, "must not contain credentials (use a stored credential instead)");
  } else if (std::string port_text = u->Port(); !port_text.empty()) {
    int64_t port = 0;
    // Capping at 1,000,000 on each digit keeps a very long port from overflowing, and the capped
    // value still fails the range test: "99999999" ends at 1,000,000.
    for (char c : port_text) port = std::min<int64_t>(port * 10 + (c - '0'), 1'000'000);
    if (port < 1 || port > 65535) Add(path, "invalid port");
  }
}

void Validator::Days(const std::string& path, const core::List<int64_t>& days) {
  for (size_t j = 0; j < days.size(); ++j) {
    int64_t d = days[j];
    if (d < 0 || d > 6) {
      Add(Index(path, j), "must be a day between 0 (Sunday) and 6 (Saturday)");
      continue;
    }
    // Looks at earlier items only, so the first use of a day is not reported. The list 1, 1, 1
    // gives one message each for positions 1 and 2; the break prevents a second one for position
    // 2.
    for (size_t k = 0; k < j; ++k) {
      if (days[k] == d) {
        Addf(Index(path, j), "duplicate day {}", d);
        break;
      }
    }
  }
}

void Validator::IDList(const std::string& path, const std::vector<std::string_view>& ids) {
  // Maps each accepted id to its first position. The keys are views, so the texts behind ids must
  // stay alive during the call. For "a", "b", "a" the third item is reported as also used by item
  // 0.
  std::map<std::string_view, size_t> first;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string at = Sub(Index(path, i), "id");
    std::string_view id = ids[i];
    if (core::TrimUnicodeSpace(id).empty()) {
      Add(at, "must not be empty");
    } else if (id.size() > 128) {
      Add(at, "must be at most 128 characters");
    } else if (auto it = first.find(id); it != first.end()) {
      Addf(at, "duplicate id {} (also used by item {})", core::Quote(id), it->second);
    } else {
      first.emplace(id, i);
    }
  }
}

void Validator::ExtList(const std::string& path, const core::List<std::string>& exts) {
  for (size_t j = 0; j < exts.size(); ++j) {
    const std::string& e = exts[j];
    if (e.empty()) {
      Add(Index(path, j), "must not be empty");
    } else if (ContainsAny(e, "./\\ ")) {
      Add(Index(path, j), "must be an extension without dot, slash or space");
    } else if (ToLowerUnicode(e) != e) {
      Add(Index(path, j), "must be lowercase");
    }
  }
}

void Validator::HostPatterns(const std::string& path, const core::List<std::string>& patterns) {
  for (size_t j = 0; j < patterns.size(); ++j) {
    if (!ValidHostPattern(patterns[j])) Add(Index(path, j), std::string(kHostPatternMessage));
  }
}

}  // namespace dovrik::config::internal
