/*
 * Turns schedule text into a CronSpec in one pass. A leading zone is checked and cut off, "@every"
 * becomes a duration and returns at once, and any other known descriptor is swapped for its
 * five-field text, so that it takes the same route as a written expression. Each field is then
 * parsed against its own range into a 64-bit mask, which becomes one of the bit sets. The first
 * error ends the parse and no partial schedule is returned.
 */
#include "config/cron.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/text.h"
#include "platform/zone.h"

namespace dovrik::config {

namespace {

using core::Errorf;
using core::Fail;

struct FieldRange {
  const char* name;
  int least;
  int greatest;
  const std::array<std::string_view, 13>* names;  // index = value; empty entries unnamed
};

constexpr std::array<std::string_view, 13> kMonthNames = {
    "", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 13> kDayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", "", "", "", "", "", ""};

// In the order the fields are written; ParseCron uses one index for range, text and mask. Sunday
// is 0 or "sun", so a day of week of 7 is refused.
constexpr FieldRange kFields[5] = {
    {"minute", 0, 59, nullptr},        {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},  {"month", 1, 12, &kMonthNames},
    {"day of week", 0, 6, &kDayNames},
};

core::Result<int> ParseValue(std::string_view text, const FieldRange& f) {
  if (f.names) {
    std::string lower = core::AsciiLower(text);
    for (size_t i = 0; i < f.names->size(); ++i) {
      // Unused entries are skipped so that empty text cannot match one: "1-" leaves an empty upper
      // end, which is then refused as not a number.
      if (!(*f.names)[i].empty() && lower == (*f.names)[i]) return static_cast<int>(i);
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "5x" stops after the 5 and is refused, as is a number too big
  // for int.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("{}: {} is not a number", f.name, core::Quote(text)));
  }
  // This check also bounds the shift in ParseField: no value exceeds 59, so each one fits the
  // 64-bit mask.
  if (v < f.least || v > f.greatest) {
    return Fail(Errorf("{}: {} is outside {}-{}", f.name, v, f.least, f.greatest));
  }
  return v;
}

// Sets the bits of one field; returns whether the field was "*" or "?" alone.
core::Result<bool> ParseField(std::string_view text, const FieldRange& f, uint64_t& bits) {
  bool any = false;
  // The "<=" allows one more turn after a final comma: "1," comes back with start equal to the
  // size, yields an empty item and is refused. Empty text fails the same way.
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) return Fail(Errorf("{}: empty list item", f.name));
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view s = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      // With a step of zero or less the loop that sets the bits would never get past hi.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || step <= 0) {
        return Fail(Errorf("{}: invalid step {}", f.name, core::Quote(s)));
      }
      stepped = true;
      item = item.substr(0, slash);
    }
    int lo, hi;
    if (item == "*" || item == "?") {
      lo = f.least, hi = f.greatest;
      any = !stepped && text.size() == 1;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto a = ParseValue(item.substr(0, dash), f);
      if (!a) return Fail(a.error());
      auto b = ParseValue(item.substr(dash + 1), f);
      if (!b) return Fail(b.error());
      lo = *a, hi = *b;
      // Ranges do not wrap: "fri-mon" is 5 to 1 and is refused.
      if (lo > hi) return Fail(Errorf("{}: range {} runs backwards", f.name, core::Quote(item)));
    } else {
      auto a = ParseValue(item, f);
      if (!a) return Fail(a.error());
      lo = *a;
      hi = stepped ? f.greatest : *a;  // "5/15": from 5 to the end, every 15
    }
    // Items add to one mask, so overlaps do no harm: "1-7/3,4" sets 1, 4 and 7.
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return any;
}

// Only proves that the name can be resolved; the spec keeps the name, not the zone found.
core::Result<void> CheckZone(std::string_view zone) {
  if (zone.empty()) return core::Fail(Errorf("empty time zone"));
  if (zone == "Local") return {};
  auto named = platform::Zone::Named(zone);
  if (!named) return core::Fail(named.error());
  return {};
}

}  // namespace

core::Result<core::Duration> ParseGoDuration(std::string_view s) {
  std::string_view orig = s;
  auto bad = [&] { return Fail(Errorf("invalid duration {}", core::Quote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, signed or not; "5" fails below on its empty
  // unit.
  if (s == "0") return core::Duration{0};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      value = value * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale, scale /= 10, digits = true;
      }
    }
    if (!digits) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns")
      ns = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      ns = 1e3L;
    else if (unit == "ms")
      ns = 1e6L;
    else if (unit == "s")
      ns = 1e9L;
    else if (unit == "m")
      ns = 60e9L;
    else if (unit == "h")
      ns = 3600e9L;
    else
      return bad();
    // Terms simply add up, in whatever order they come: "1h30m" is 3600e9 + 1800e9 = 5.4e12 ns.
    total += value * ns;
    // The limit lies just under the int64_t maximum of about 9.22e18, so neither the conversion
    // nor the negation below can overflow. The sign is applied last, so total never shrinks on the
    // way.
    if (total > 9.2e18L) return bad();
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return core::Duration{neg ? -n : n};
}

core::Result<CronSpec> ParseCron(std::string_view expr) {
  CronSpec parsed;
  std::string_view s = core::TrimSpace(expr);
  if (s.starts_with("TZ=") || s.starts_with("CRON_TZ=")) {
    size_t eq = s.find('=');
    size_t space = s.find_first_of(" \t");
    if (space == std::string_view::npos)
      return Fail(Errorf("missing expression after the time zone"));
    std::string_view zone = s.substr(eq + 1, space - eq - 1);
    if (auto r = CheckZone(zone); !r) return Fail(r.error());
    parsed.zone = std::string(zone);
    s = core::TrimSpace(s.substr(space));
  }
  if (s.empty()) return Fail(Errorf("empty expression"));
  if (s.front() == '@') {
    if (s.starts_with("@every ")) {
      // "@every " is seven characters; a second space would stay in front of the duration and be
      // refused.
      auto d = ParseGoDuration(s.substr(7));
      if (!d) return Fail(d.error());
      if (*d <= core::Duration{0}) return Fail(Errorf("the @every duration must be positive"));
      parsed.every = *d;
      return parsed;
    }
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
        {"@hourly", "0 * * * *"}};
    std::string_view five;
    for (auto [name, fields] : kDescriptors) {
      if (s == name) five = fields;
    }
    if (five.empty()) return Fail(Errorf("unknown descriptor {}", core::Quote(s)));
    // "@weekly" goes on as "0 0 * * 0": minute 0, hour 0, any_day_of_month true and only Sunday
    // set.
    s = five;
  }
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < s.size();) {
    size_t start = s.find_first_not_of(" \t\r\n\v\f", i);
    if (start == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t\r\n\v\f", start);
    if (end == std::string_view::npos) end = s.size();
    fields.push_back(s.substr(start, end - start));
    i = end;
  }
  if (fields.size() != 5) return Fail(Errorf("expected 5 fields, found {}", fields.size()));
  uint64_t bits[5] = {};
  bool any[5] = {};
  for (int i = 0; i < 5; ++i) {
    auto r = ParseField(fields[i], kFields[i], bits[i]);
    if (!r) return Fail(r.error());
    any[i] = *r;
  }
  // The bit number is the value itself, so day 1 is bit 1, and bit 0 of days_of_month and months
  // stays clear.
  parsed.minutes = std::bitset<60>(bits[0]);
  parsed.hours = std::bitset<24>(bits[1]);
  parsed.days_of_month = std::bitset<32>(bits[2]);
  parsed.months = std::bitset<13>(bits[3]);
  parsed.days_of_week = std::bitset<7>(bits[4]);
  parsed.any_day_of_month = any[2];
  parsed.any_day_of_week = any[4];
  return parsed;
}

}  // namespace dovrik::config
