#include "core/timefmt.h"

namespace dovrik::core {

namespace {
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
constexpr auto kZeroInstant =
    std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1);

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

// What one RFC 3339 text says, before it is fitted into a Time (whose nanoseconds in 64 bits
// reach only from 1677 to 2262).
struct Fields {
  int year = 0;
  std::chrono::sys_seconds utc;  // whole seconds, in UTC
  int64_t frac_ns = 0;
  int offset_s = 0;
};

Result<Fields> ReadFields(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time \"{}\"", s)); };
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  Fields out{.year = y};
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int v = 0;
    Digits(s, start, n, v);
    out.frac_ns = v;
    for (size_t i = n; i < 9; ++i) out.frac_ns *= 10;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    out.offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  out.utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(out.offset_s);
  return out;
}

Result<Time> FitTime(std::string_view s, const Fields& f) {
  using namespace std::chrono;
  if (f.year < 1678 || f.year > 2261) return Fail(Errorf("time \"{}\" out of range", s));
  return Time(time_point_cast<nanoseconds>(f.utc).time_since_epoch() + nanoseconds(f.frac_ns));
}

// year-month-dayThh:mm:ss and the trimmed fraction, of a local time in whole seconds.
std::string FormatLocal(std::chrono::sys_seconds local, int64_t frac_ns) {
  using namespace std::chrono;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac_ns != 0) {
    std::string frac = fmt::format("{:09}", frac_ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  return out;
}

std::string FormatInZone(Time t, int offset_s) {
  using namespace std::chrono;
  auto whole = floor<seconds>(t);
  return FormatLocal(whole + seconds(offset_s), (t - whole).count());
}

std::string OffsetText(int offset_s) {
  if (offset_s == 0) return "Z";
  int a = offset_s < 0 ? -offset_s : offset_s;
  return fmt::format("{}{:02}:{:02}", offset_s < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

}  // namespace

std::string FormatRFC3339(Time t) {
  if (t == Time{}) return std::string(kZeroText);
  return FormatInZone(t, 0) + 'Z';
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto f = ReadFields(s);
  if (!f) return Fail(f.error());
  if (s == kZeroText) return Time{};
  return FitTime(s, *f);
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  auto f = ReadFields(s);
  if (!f) return Fail(f.error());
  ZonedTime out{.offset_seconds = f->offset_s};
  if (f->utc == kZeroInstant && f->frac_ns == 0) return out;
  auto t = FitTime(s, *f);
  if (!t) return Fail(t.error());
  out.instant = *t;
  return out;
}

std::string FormatRFC3339Zoned(const ZonedTime& t) {
  std::string local = t.IsZero()
                          ? FormatLocal(kZeroInstant + std::chrono::seconds(t.offset_seconds), 0)
                          : FormatInZone(t.instant, t.offset_seconds);
  return local + OffsetText(t.offset_seconds);
}

}  // namespace dovrik::core
