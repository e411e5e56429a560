/*
 * Turns one line of a directory listing into a ListEntry, or into nothing when the line has no
 * form it knows. ParseListLine tries UnixLine and then DOSLine, while ParseMLSDLine reads the fact
 * list on its own. Numbers go through ListNumber and dates through ListTime, which report bad
 * input as an empty optional: in a LIST line that ends the form being tried, in an MLSD line only
 * that fact is ignored. ListFields cuts the LIST columns and keeps their offsets, so that the name
 * can be taken from the raw line with its inner blanks intact.
 */
#include "protocol/ftpdl/internal/listing.h"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "core/text.h"

namespace dovrik::ftpdl {

namespace {

// Accepts text only if all of it is one decimal number that is not negative: "", "12a", "+5" and
// values beyond int64_t give none.
std::optional<int64_t> ListNumber(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<core::Time> ListTime(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi,
                                 int64_t s) {
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                     day(static_cast<unsigned>(d))};
  // ok() refuses month 13 or February 30. Second 60 is let through and rolls over, so 23:59:60
  // becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return core::Time(duration_cast<core::Duration>(t.time_since_epoch()));
}

// "YYYYMMDDHHMMSS", with an optional fraction that is dropped.
std::optional<core::Time> MLSDTime(std::string_view v) {
  if (auto dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  // The exact length keeps every offset below in range; the substr calls rely on it.
  if (v.size() != 14) return std::nullopt;
  auto part = [&](size_t at, size_t n) { return ListNumber(v.substr(at, n)); };
  auto y = part(0, 4), mo = part(4, 2), d = part(6, 2), h = part(8, 2), mi = part(10, 2),
       s = part(12, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  return ListTime(*y, *mo, *d, *h, *mi, *s);
}

// text points into the caller's line, so a field must not outlive that line.
struct ListField {
  std::string_view text;
  size_t end;  // offset just past the field in the line
};

// Splits at runs of blanks and tabs and stops after max fields; what follows stays reachable
// through the last field's end.
std::vector<ListField> ListFields(std::string_view line, size_t max) {
  std::vector<ListField> out;
  size_t i = 0;
  while (out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

// The rest of the line after a field: the one separating blank skipped, so that a name may begin
// or end with blanks of its own.
std::string_view NameAfter(std::string_view line, size_t end) {
  if (end < line.size()) ++end;
  return line.substr(std::min(end, line.size()));
}

// 1 to 12 in any letter case, 0 for a word that is no month; UnixLine uses the 0 to find the month
// column.
int MonthListNumber(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower = core::AsciiLower(m);
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (lower == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

int YearOfTime(core::Time t) {
  using namespace std::chrono;
  // floor rounds towards the past, so one second before 1970 falls on 1969-12-31; a plain cast
  // would round it to 1970-01-01.
  auto days = floor<std::chrono::days>(sys_time<core::Duration>(t.time_since_epoch()));
  return static_cast<int>(year_month_day(days).year());
}

// "-rw-r--r-- 1 owner group 1234 Jan  2 15:04 name", the group column optional.
std::optional<ListEntry> UnixLine(std::string_view line, core::Time now) {
  // Also keeps line[0] valid for an empty line.
  if (line.size() < 10) return std::nullopt;
  ListEntry e;
  switch (line[0]) {
    case '-':
      e.type = EntryType::kFile;
      break;
    case 'd':
      e.type = EntryType::kDir;
      break;
    case 'l':
      e.type = EntryType::kLink;
      break;
    default:
      return std::nullopt;
  }
  // Nine fields reach from the mode through the time to the first word of the name when a group is
  // present.
  auto f = ListFields(line, 9);
  // The month sits after the size; owner and group come before it (the group may be missing).
  for (size_t m = 3; m + 2 < f.size() && m <= 5; ++m) {
    int month = MonthListNumber(f[m].text);
    auto size = ListNumber(f[m - 1].text);
    auto day = ListNumber(f[m + 1].text);
    // A column counts as the month only between two numbers. In "-rw-r--r-- 1 owner 123 Jan 2 2019
    // x" index 3 is "123", no month, so the loop moves on; index 4 is "Jan", with size 123 before
    // it and day 2 after it.
    if (!month || !size || !day) continue;
    std::string_view when = f[m + 2].text;
    std::optional<core::Time> t;
    if (auto colon = when.find(':'); colon != std::string_view::npos) {
      auto h = ListNumber(when.substr(0, colon)), mi = ListNumber(when.substr(colon + 1));
      if (!h || !mi) return std::nullopt;
      int y = YearOfTime(now);
      t = ListTime(y, month, *day, *h, *mi, 0);
      // A clock time comes without a year. With now at 2026-03-10 12:00, "Dec 15 21:42" would lie
      // months ahead in 2026 and is put in 2025; up to 24 hours ahead the current year stands,
      // which absorbs clock and time zone differences.
      if (t && *t > now + std::chrono::hours(24)) t = ListTime(y - 1, month, *day, *h, *mi, 0);
    } else if (auto y = ListNumber(when)) {
      t = ListTime(*y, month, *day, 0, 0, 0);
    }
    if (!t) return std::nullopt;
    std::string_view name = NameAfter(line, f[m + 2].end);
    if (e.type == EntryType::kLink) {
      // Only links lose their target, cut at the first " -> "; a plain file with an arrow in its
      // name keeps it whole.
      if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (name.empty()) return std::nullopt;
    e.name = std::string(name);
    e.size = *size;
    e.time = *t;
    return e;
  }
  return std::nullopt;
}

// "01-02-06  03:04PM       <DIR>          name" or "... 1234 name"; two-digit years below 70 are
// in this century.
std::optional<ListEntry> DOSLine(std::string_view line) {
  auto f = ListFields(line, 3);
  if (f.size() < 3) return std::nullopt;
  std::string_view date = f[0].text, clock = f[1].text;
  // The length check comes first, so the indexing here and the substr calls below stay within the
  // date.
  if (date.size() < 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
  auto mo = ListNumber(date.substr(0, 2)), d = ListNumber(date.substr(3, 2)), y = ListNumber(date.substr(6));
  if (!mo || !d || !y || (date.size() != 8 && date.size() != 10)) return std::nullopt;
  int64_t year = *y;
  // "06" gives 2006 and "85" gives 1985; a ten-character date already has its full year.
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  if (clock.size() != 7 || clock[2] != ':') return std::nullopt;
  auto h = ListNumber(clock.substr(0, 2)), mi = ListNumber(clock.substr(3, 2));
  std::string half = core::AsciiLower(clock.substr(5));
  if (!h || !mi || *h < 1 || *h > 12 || (half != "am" && half != "pm")) return std::nullopt;
  // The remainder maps 12 to 0 before the half day is added: 12:30AM is hour 0, 12:30PM hour 12,
  // 03:04PM hour 15.
  int64_t hour = *h % 12 + (half == "pm" ? 12 : 0);
  auto t = ListTime(year, *mo, *d, hour, *mi, 0);
  if (!t) return std::nullopt;
  ListEntry e;
  e.time = *t;
  if (f[2].text == "<DIR>") {
    e.type = EntryType::kDir;
  } else if (auto size = ListNumber(f[2].text)) {
    e.size = *size;
  } else {
    return std::nullopt;
  }
  // The name follows the size column after any number of blanks.
  std::string_view rest = line.substr(f[2].end);
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  e.name = std::string(rest.substr(start));
  return e;
}

}  // namespace

std::optional<ListEntry> ParseMLSDLine(std::string_view line) {
  auto sp = line.find(' ');
  // The first blank ends the facts, and everything after it is the name, further blanks included.
  if (sp == std::string_view::npos || sp + 1 >= line.size()) return std::nullopt;
  ListEntry e;
  e.name = std::string(line.substr(sp + 1));
  std::string_view facts = line.substr(0, sp);
  bool typed = false;
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = core::AsciiLower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      std::string type = core::AsciiLower(value);
      // Drops the listed folder and its parent at once, so that a caller walking the tree does not
      // descend into them again.
      if (type == "cdir" || type == "pdir") return std::nullopt;
      typed = true;
      if (type == "dir") {
        e.type = EntryType::kDir;
      } else if (type == "file") {
        e.type = EntryType::kFile;
      } else if (type.find("slink") != std::string::npos || type.find("symlink") != std::string::npos) {
        // Link types may carry a prefix and a target, as in "OS.unix=slink:/x", hence the search
        // inside the value. Both words are needed, since "symlink" does not contain "slink".
        e.type = EntryType::kLink;
      } else {
        return std::nullopt;
      }
    } else if (key == "size" || key == "sizd") {
      // A size that does not parse leaves the entry in place with the size it had, 0 by default.
      if (auto n = ListNumber(value)) e.size = *n;
    } else if (key == "modify") {
      if (auto t = MLSDTime(value)) e.time = *t;
    }
  }
  // Without a type fact the entry would pass as a file by its default, so the line is refused.
  if (!typed) return std::nullopt;
  return e;
}

std::optional<ListEntry> ParseListLine(std::string_view line, core::Time now) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The Unix form goes first; a DOS line starts with a digit, which UnixLine turns down at its
  // first character.
  if (auto e = UnixLine(line, now)) return e;
  return DOSLine(line);
}

}  // namespace dovrik::ftpdl
