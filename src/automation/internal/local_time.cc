/*
 * Turns wall-clock settings into instants by building calendar fields, resolving them in a zone
 * and comparing the result with the caller's instant. Cron matching and date stepping work on wall
 * time written as if it were UTC, where each day has 24 hours; ResolveLocal brings each result
 * back to real time. Both kinds of value can share one type, so a wall value must not be compared
 * with a real instant. Daily times and off-peak windows reach ResolveLocal through AtTimeOfDay,
 * cron matches directly.
 */
#include "automation/internal/local_time.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/text.h"

namespace dovrik::automation {
namespace {

using namespace std::chrono;

// The offset of zone's clocks at t.
seconds OffsetAt(core::Time t, const platform::Zone& zone) {
  return seconds(zone.At(t).offset_seconds);
}

// Decimal digits only, so a sign is refused. There is no overflow check: ParseHHMM limits the
// length to two before calling.
std::optional<int> SmallNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool HasDay(const std::vector<int64_t>& days, sys_days date) {
  // An empty list allows every day. Otherwise Sunday is 0, and a 7 in the list matches nothing.
  if (days.empty()) return true;
  int64_t wd = weekday(date).c_encoding();
  return std::find(days.begin(), days.end(), wd) != days.end();
}

// The first date of `after`'s wall clock in zone.
sys_days LocalDate(core::Time t, const platform::Zone& zone) {
  return floor<days>(WallOf(t, zone));
}

core::Time AtTimeOfDay(sys_days date, HourMinute hm, const platform::Zone& zone) {
  year_month_day ymd(date);
  return ResolveLocal(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                      hm.hour, hm.minute, 0, zone);
}

// With one field unrestricted, the "and" leaves the decision to the other, which needs the
// unrestricted field to have all its bits set. With both restricted, "0 0 13 * 5" takes Friday 12
// June 2026 and Saturday the 13th.
bool DayMatches(const config::CronSpec& cron, sys_days date) {
  year_month_day ymd(date);
  bool dom = cron.days_of_month.test(unsigned(ymd.day()));
  bool dow = cron.days_of_week.test(weekday(date).c_encoding());
  // The usual cron rule: with both day fields restricted, either one qualifies a date.
  if (cron.any_day_of_month || cron.any_day_of_week) return dom && dow;
  return dom || dow;
}

// The first wall-clock minute strictly after pos that the fields match; nothing within five
// years (an expression such as "0 0 30 2 *" never matches).
std::optional<sys_seconds> NextFieldMatch(const config::CronSpec& cron, core::Time pos) {
  // Starting at the next whole minute keeps the result strictly later: from 02:30:00 the scan
  // begins at 02:31, so passing a match back in moves on.
  sys_seconds t = floor<minutes>(pos) + minutes(1);
  const sys_seconds limit = t + years(5);
  while (t <= limit) {
    sys_days date = floor<days>(t);
    year_month_day ymd(date);
    if (!cron.months.test(unsigned(ymd.month()))) {
      year_month next_month = ymd.year() / ymd.month() + months(1);
      // Each skip lands on the start of the next month, day or hour, so no earlier minute in it is
      // missed, and the loop then checks again from the month down.
      t = sys_days(next_month / 1);
      continue;
    }
    if (!DayMatches(cron, date)) {
      t = date + days(1);
      continue;
    }
    auto tod = t - date;
    auto h = duration_cast<hours>(tod);
    if (!cron.hours.test(h.count())) {
      // Hour 23 rolls over to 00:00 of the next date, whose month and day have not been checked
      // yet.
      t = date + h + hours(1);
      continue;
    }
    auto m = duration_cast<minutes>(tod - h);
    if (!cron.minutes.test(m.count())) {
      t += minutes(1);
      continue;
    }
    return t;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HourMinute> ParseHHMM(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view h = s.substr(0, colon), m = s.substr(colon + 1);
  // These length limits refuse "007:05" and "7:5", and a second colon cannot pass either: it makes
  // the minutes too long or not a number.
  if (h.empty() || h.size() > 2 || m.size() != 2) return std::nullopt;
  auto hour = SmallNumber(h), minute = SmallNumber(m);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return HourMinute{*hour, *minute};
}

core::Time ResolveLocal(int y, int mo, int d, int h, int mi, int s, const platform::Zone& zone) {
  // Month and day are added as counts, which does the normalizing: month 13 of 2026 becomes
  // January 2027.
  year_month first = year(y) / January + months(mo - 1);
  sys_seconds naive = sys_days(first / 1) + days(d - 1) + hours(h) + minutes(mi) + seconds(s);
  // Offsets lie within 14 hours of UTC, so these probes fall on either side of the real instant
  // and see the offsets around a nearby change. For Paris, 25 October 2026 at 02:30, they give +2h
  // and +1h, hence candidates 00:30Z and 01:30Z; both read 02:30 and the earlier wins.
  const seconds before = OffsetAt(naive - hours(14), zone);
  const seconds after = OffsetAt(naive + hours(14), zone);
  std::optional<core::Time> best;
  for (seconds offset : {before, after}) {
    core::Time candidate = naive - offset;
    // In a gap neither candidate reads back as the requested fields, so best stays empty and the
    // offset from before the change decides.
    if (WallOf(candidate, zone) != core::Time(naive)) continue;
    if (!best || candidate < *best) best = candidate;
  }
  return best ? *best : core::Time(naive - before);
}

core::Time WallOf(core::Time t, const platform::Zone& zone) { return t + OffsetAt(t, zone); }

std::optional<core::Time> NextLocal(core::Time after, int hour, int minute,
                                    const std::vector<int64_t>& days_of_week,
                                    const platform::Zone& zone) {
  sys_days today = LocalDate(after, zone);
  // Day 7 is needed when today's weekday is the only one allowed and its time has passed.
  for (int i = 0; i <= 8; ++i) {
    sys_days date = today + days(i);
    if (!HasDay(days_of_week, date)) continue;
    core::Time at = AtTimeOfDay(date, {hour, minute}, zone);
    if (at > after) return at;
  }
  return std::nullopt;
}

std::optional<core::Time> CronSchedule::next(core::Time after,
                                             const platform::Zone& default_zone) const {
  if (cron.every > core::Duration::zero()) {
    // The step is cut to whole seconds but is at least one, so the result stays later than `after`
    // even though its fraction is dropped.
    auto step = std::max(floor<seconds>(cron.every), seconds(1));
    return core::Time(floor<seconds>(after) + step);
  }
  const platform::Zone& in = zone ? *zone : default_zone;
  // Starting three hours back finds times skipped by a change forward. With "30 2 * * *" in Paris
  // and `after` at 01:10Z on 29 March 2026, the clock already shows 03:10, yet the skipped 02:30
  // resolves to 01:30Z and is still due.
  core::Time pos = WallOf(after, in) - hours(3);
  for (int i = 0; i < 2000; ++i) {
    auto match = NextFieldMatch(cron, pos);
    if (!match) return std::nullopt;
    sys_days date = floor<days>(*match);
    year_month_day ymd(date);
    hh_mm_ss tod(*match - date);
    core::Time at = ResolveLocal(int(ymd.year()), int(unsigned(ymd.month())),
                                 int(unsigned(ymd.day())), int(tod.hours().count()),
                                 int(tod.minutes().count()), int(tod.seconds().count()), in);
    // Matches from the hours stepped back, and repeated readings whose first occurrence has
    // passed, resolve to `after` or earlier and are passed over.
    if (at > after) return at;
    pos = *match;
  }
  return std::nullopt;
}

core::Result<CronSchedule> ParseCron(std::string_view expression) {
  auto cron = config::ParseCron(core::TrimSpace(expression));
  if (!cron) return core::Fail(cron.error());
  CronSchedule out{.cron = *cron};
  // "Local" names the machine's zone: the schedule then follows the service's zone.
  if (cron->every == core::Duration::zero() && !cron->zone.empty() && cron->zone != "Local") {
    // Looked up while parsing, so a zone that cannot be found refuses the expression instead of
    // failing later in next.
    auto zone = platform::Zone::Named(cron->zone);
    if (!zone) return core::Fail(zone.error());
    out.zone = *zone;
  }
  return out;
}

std::vector<Window> OffPeakWindows(std::string_view start, std::string_view end,
                                   const std::vector<int64_t>& days_of_week,
                                   const platform::Zone& zone, core::Time now) {
  auto from = ParseHHMM(start), to = ParseHHMM(end);
  if (!from || !to) return {};
  std::vector<Window> out;
  sys_days today = LocalDate(now, zone);
  // An end equal to or before the start falls on the following date, so 00:00 to 00:00 is a whole
  // day. The weekday list applies to the start date alone: a Friday 22:00 window still covers
  // Saturday morning.
  bool same_day = from->hour * 60 + from->minute < to->hour * 60 + to->minute;
  for (int i = -8; i <= 8; ++i) {
    sys_days date = today + days(i);
    if (!HasDay(days_of_week, date)) continue;
    Window w{AtTimeOfDay(date, *from, zone),
             AtTimeOfDay(same_day ? date : date + days(1), *to, zone)};
    // A change forward can put the resolved start after the end; such a window is left out, which
    // keeps end after start.
    if (w.end > w.start) out.push_back(w);
  }
  return out;
}

OffPeakPosition OffPeakAt(std::string_view start, std::string_view end,
                          const std::vector<int64_t>& days_of_week, const platform::Zone& zone,
                          core::Time now) {
  std::vector<Window> windows = OffPeakWindows(start, end, days_of_week, zone, now);
  for (const Window& w : windows) {
    // The start belongs to the window and the end does not.
    if (w.start > now || w.end <= now) continue;
    core::Time merged = w.end;
    // One pass is enough because the windows come oldest first, each able to extend the end
    // reached so far. With daily whole-day windows the chain stops at the last generated date,
    // nine midnights after today's.
    for (const Window& other : windows) {
      if (other.start <= merged && other.end > merged) merged = other.end;
    }
    // Only the end is merged; since stays the start of the first window that holds now, even if an
    // earlier one joins it.
    return {.inside = true, .since = w.start, .next = merged};
  }
  OffPeakPosition out;
  for (const Window& w : windows) {
    if (w.end <= now && (!out.since || w.end > *out.since)) out.since = w.end;
    if (w.start > now && (!out.next || w.start < *out.next)) out.next = w.start;
  }
  return out;
}

}  // namespace dovrik::automation
