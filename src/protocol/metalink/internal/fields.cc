#include "protocol/metalink/internal/fields.h"

#include <array>
#include <charconv>
#include <chrono>

#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "security/safe_path.h"

namespace dovrik::metalink::internal {

namespace {

constexpr size_t kMaxLevels = 32;
constexpr size_t kMaxURLBytes = 16384;
constexpr int kMaxNamePart = 200;

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ".." itself, or a run of dots and spaces holding "..", which Windows reads as a parent.
bool ClimbsUp(std::string_view part) {
  if (part.find("..") == std::string_view::npos) return false;
  return part.find_first_not_of(". ") == std::string_view::npos;
}

// A small cursor over a date text.
struct DateReader {
  std::string_view s;
  size_t i = 0;

  bool Lit(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  bool Digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool Month(unsigned& out) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (i + 3 > s.size()) return false;
    std::string m = core::AsciiLower(s.substr(i, 3));
    for (unsigned k = 0; k < kMonths.size(); ++k) {
      if (m == kMonths[k]) {
        out = k + 1;
        i += 3;
        return true;
      }
    }
    return false;
  }
  bool Weekday() {
    static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed",
                                                              "thu", "fri", "sat"};
    if (i + 3 > s.size()) return false;
    std::string d = core::AsciiLower(s.substr(i, 3));
    for (auto day : kDays) {
      if (d == day) {
        i += 3;
        return true;
      }
    }
    return false;
  }
  // A zone: numeric (+hhmm, -hhmm) when numeric, else a name of 3 to 5 capitals, read as UTC.
  bool Zone(bool numeric, std::chrono::minutes& offset) {
    if (numeric) {
      if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
      int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int hh = 0, mm = 0;
      if (!Digits(2, hh) || !Digits(2, mm)) return false;
      offset = std::chrono::minutes(sign * (hh * 60 + mm));
      return true;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
    offset = std::chrono::minutes(0);
    return i - start >= 3 && i - start <= 5;
  }
  bool End() const { return i == s.size(); }
};

std::optional<core::Time> MakeTime(int year, unsigned month, int day, int hh, int mm, int ss,
                                   std::chrono::minutes offset) {
  using namespace std::chrono;
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  if (year < 1678 || year > 2261) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  auto t = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) - offset;
  return core::Time(duration_cast<core::Duration>(t.time_since_epoch()));
}

// "Mon, 02 Jan 2006 15:04:05 MST" or with "-0700".
std::optional<core::Time> RFC1123(std::string_view text, bool numeric) {
  DateReader r{text};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  unsigned month = 0;
  std::chrono::minutes off{0};
  if (!r.Weekday() || !r.Lit(", ") || !r.Digits(2, day) || !r.Lit(" ") || !r.Month(month) ||
      !r.Lit(" ") || !r.Digits(4, year) || !r.Lit(" ") || !r.Digits(2, hh) || !r.Lit(":") ||
      !r.Digits(2, mm) || !r.Lit(":") || !r.Digits(2, ss) || !r.Lit(" ") || !r.Zone(numeric, off) ||
      !r.End()) {
    return std::nullopt;
  }
  return MakeTime(year, month, day, hh, mm, ss, off);
}

// "02 Jan 06 15:04 MST" or with "-0700"; two-digit years from 69 are 19xx.
std::optional<core::Time> RFC822(std::string_view text, bool numeric) {
  DateReader r{text};
  int day = 0, yy = 0, hh = 0, mm = 0;
  unsigned month = 0;
  std::chrono::minutes off{0};
  if (!r.Digits(2, day) || !r.Lit(" ") || !r.Month(month) || !r.Lit(" ") || !r.Digits(2, yy) ||
      !r.Lit(" ") || !r.Digits(2, hh) || !r.Lit(":") || !r.Digits(2, mm) || !r.Lit(" ") ||
      !r.Zone(numeric, off) || !r.End()) {
    return std::nullopt;
  }
  return MakeTime(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, hh, mm, 0, off);
}

}  // namespace

std::string Trim(std::string_view text) { return std::string(core::TrimUnicodeSpace(text)); }

std::string Clip(std::string_view text, size_t n) { return core::CleanCut(text, n); }

std::pair<std::string, bool> CleanPath(std::string_view name) {
  std::string trimmed = Trim(name);
  if (trimmed.empty()) return {"", false};
  std::string path = trimmed;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  bool flatten = path[0] == '/' || (path.size() >= 2 && AsciiLetter(path[0]) && path[1] == ':');
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (ClimbsUp(part)) {
        flatten = true;
      } else {
        if (part.size() >= 2 && AsciiLetter(part[0]) && part[1] == ':') flatten = true;
        parts.push_back(part);
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return {"", true};
  size_t first =
      flatten ? parts.size() - 1 : (parts.size() > kMaxLevels ? parts.size() - kMaxLevels : 0);
  std::string out;
  for (size_t k = first; k < parts.size(); ++k) {
    if (!out.empty()) out += '/';
    out += security::SanitizeFilename(parts[k], kMaxNamePart);
  }
  bool changed = out != trimmed;
  return {std::move(out), changed};
}

std::optional<std::string> ValidURL(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty() || t.size() > kMaxURLBytes) return std::nullopt;
  for (unsigned char c : t) {
    if (c <= 32 || c == 127) return std::nullopt;
  }
  auto u = core::ParseURL(t);
  if (!u || u->scheme.empty()) return std::nullopt;
  if (u->host.empty() && !core::EqualFoldAscii(u->scheme, "magnet")) return std::nullopt;
  return t;
}

const std::string* FindAttr(const Attrs& attrs, std::string_view local) {
  for (const auto& [k, v] : attrs) {
    if (k == local) return &v;
  }
  return nullptr;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

int PriorityOf(const Attrs& attrs) {
  if (const auto* p = FindAttr(attrs, "priority")) {
    auto v = ParseDecimal(Trim(*p));
    if (v && *v >= 1 && *v <= 999'999) return static_cast<int>(*v);
  }
  if (const auto* p = FindAttr(attrs, "preference")) {
    auto v = ParseDecimal(Trim(*p));
    if (v && *v >= 0 && *v <= 100) return static_cast<int>(101 - *v);
  }
  return 999'999;
}

core::Time ParseTime(std::string_view text) {
  std::string t = Trim(text);
  if (auto r = core::ParseRFC3339(t)) return *r;
  for (auto fn : {RFC1123, RFC822}) {
    for (bool numeric : {false, true}) {
      if (auto r = fn(t, numeric)) return *r;
    }
  }
  return core::Time{};
}

}  // namespace dovrik::metalink::internal
