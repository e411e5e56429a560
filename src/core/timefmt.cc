/*
 * Turns times into RFC 3339 text and back, with nanosecond precision and an optional UTC offset.
 * Formatting shifts the instant by its offset, splits it into calendar fields and prints those, so
 * CivilOf sits under both FormatRFC3339 overloads. Parsing goes the other way: it checks the
 * fixed-position fields, then the fraction, then the zone, and subtracts the offset to reach UTC.
 * The zero Time is a special value in both directions, tied to one fixed text. Nothing here keeps
 * state between calls.
 */
#include "core/timefmt.h"

namespace dovrik::core {

namespace {
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads exactly n digits at pos. On failure out is left untouched, so callers must test the result
// before using it.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

CivilTime CivilOf(const OffsetTime& t) {
  using namespace std::chrono;
  auto shown = t.utc + seconds(t.offset_seconds);
  // floor rather than truncation keeps times before 1970 right: one second before the epoch falls
  // on 1969-12-31 at 23:59:59, not on a negative time of day.
  auto day = floor<days>(shown);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{shown - day};
  return {.year = static_cast<int>(ymd.year()),
          .month = static_cast<unsigned>(ymd.month()),
          .day = static_cast<unsigned>(ymd.day()),
          .hour = static_cast<unsigned>(hms.hours().count()),
          .minute = static_cast<unsigned>(hms.minutes().count()),
          .second = static_cast<unsigned>(hms.seconds().count()),
          .nanos = hms.subseconds().count(),
          .weekday = weekday(day).c_encoding()};
}

std::string FormatRFC3339(const OffsetTime& t) {
  // Tested on the instant alone, so a zero Time with a non-zero offset also gives the zero text
  // and loses that offset.
  if (t.utc == Time{}) return std::string(kZeroText);
  CivilTime c = CivilOf(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits first keeps leading zeros: 120000 ns becomes "000120000" and trims to
    // "00012". As nanos is not 0, a non-zero digit is found.
    std::string frac = fmt::format("{:09}", c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0 && t.utc_letter) {
    out += 'Z';
  } else {
    // The sign is printed apart, so the divisions work on a positive number: -19800 gives '-',
    // 19800 / 3600 = 5 and 330 % 60 = 30, hence "-05:30".
    int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out +=
        fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string FormatRFC3339(Time t) { return FormatRFC3339(OffsetTime{.utc = t}); }

Result<OffsetTime> ParseRFC3339Offset(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time \"{}\"", s)); };
  int y, mo, d, h, mi, sec;
  // The length test must come first, as it makes the direct indexing below valid: 19 characters of
  // date and time plus at least one for the zone.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // Nine digits at most also keeps the value within an int.
    if (n == 0 || n > 9) return bad();
    int v = 0;
    Digits(s, start, n, v);
    frac_ns = v;
    // Scales to nanoseconds: "25" has n = 2, so 25 is multiplied by ten seven times to 250000000.
    for (size_t i = n; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  bool letter = false;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    letter = true;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Must come before the year check, which would refuse year 1.
  if (s == kZeroText) return OffsetTime{};
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  if (y < 1678 || y > 2261) return Fail(Errorf("time \"{}\" out of range", s));
  // With the year limited above, neither the cast to nanoseconds nor an offset of up to 23:59 can
  // overflow.
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  return OffsetTime{
      .utc = Time(time_point_cast<nanoseconds>(local - seconds(offset_s)).time_since_epoch() +
                  nanoseconds(frac_ns)),
      .offset_seconds = static_cast<int32_t>(offset_s),
      .utc_letter = letter};
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto t = ParseRFC3339Offset(s);
  if (!t) return Fail(t.error());
  return t->utc;
}

}  // namespace dovrik::core
