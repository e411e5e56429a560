// Wall-clock settings turned into instants: "HH:MM" texts, daily and weekly occurrences, cron
// expressions and off-peak windows, each in an explicit zone. Every conversion from wall-clock
// fields goes through ResolveLocal, so a time skipped by a change forward or shown twice by a
// change back is settled the same way everywhere. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/cron.h"
#include "core/clock.h"
#include "core/error.h"
#include "platform/zone.h"

namespace dovrik::automation {

struct HourMinute {
  int hour = 0;
  int minute = 0;
};

// "H:MM" or "HH:MM" (blanks around it allowed), 00:00 to 23:59; nothing otherwise.
std::optional<HourMinute> ParseHHMM(std::string_view text);

// The instant zone's clocks showed at these fields, normalized as a calendar (day 32 is the next
// month's first). A reading shown twice gives its first occurrence; one skipped by a change
// forward is read with the offset of before the change (02:30 in a 02:00-03:00 gap gives 03:30).
core::Time ResolveLocal(int year, int month, int day, int hour, int minute, int second,
                        const platform::Zone& zone);

// t's wall-clock fields in zone, written as if they were UTC.
core::Time WallOf(core::Time t, const platform::Zone& zone);

// The first time of day hour:minute strictly after `after`, on today's date in zone or one of the
// next eight, whose weekday (0 Sunday) is in days (every day when empty).
std::optional<core::Time> NextLocal(core::Time after, int hour, int minute,
                                    const std::vector<int64_t>& days, const platform::Zone& zone);

// A parsed cron expression: field schedules are matched on wall-clock fields, "@every" is kept as
// an interval.
struct CronSchedule {
  config::CronSpec cron;
  std::optional<platform::Zone> zone;  // the expression's own TZ=/CRON_TZ=, if it names one

  // The first occurrence strictly after `after` in the expression's zone, else default_zone.
  std::optional<core::Time> next(core::Time after, const platform::Zone& default_zone) const;
};

// The parser's refusal is returned as it is.
[[nodiscard]] core::Result<CronSchedule> ParseCron(std::string_view expression);

// One occurrence of the off-peak period; end is after start.
struct Window {
  core::Time start;
  core::Time end;
};

// The windows that start on the 17 dates from 8 days before to 8 days after now's date in zone,
// oldest first; nothing when start or end is not "HH:MM".
std::vector<Window> OffPeakWindows(std::string_view start, std::string_view end,
                                   const std::vector<int64_t>& days, const platform::Zone& zone,
                                   core::Time now);

struct OffPeakPosition {
  bool inside = false;
  // Inside: the window's start; outside: the latest end at or before now.
  std::optional<core::Time> since;
  // Inside: the end of the windows that join or overlap the current one; outside: the next start.
  std::optional<core::Time> next;
};

OffPeakPosition OffPeakAt(std::string_view start, std::string_view end,
                          const std::vector<int64_t>& days, const platform::Zone& zone,
                          core::Time now);

}  // namespace dovrik::automation
