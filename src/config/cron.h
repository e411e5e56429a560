// Cron expressions of automation schedules: the five-field form (minute, hour, day of month, month,
// day of week), the descriptors @yearly .. @hourly and "@every <duration>", each optionally after
// "TZ=<zone> " or "CRON_TZ=<zone> ". Settings validation refuses what ParseCron refuses; automation
// runs what it accepts. Pure; safe from any thread (the time-zone database is loaded once).
#pragma once

#include <bitset>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::config {

struct CronSpec {
  std::string zone;        // empty: the local time zone
  core::Duration every{};  // above zero for "@every"; the fields below are then unused
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1..31
  std::bitset<13> months;         // 1..12
  std::bitset<7> days_of_week;    // 0 = Sunday
  // A field written "*" or "?": when only one of the two day fields is restricted, only it counts.
  bool any_day_of_month = false;
  bool any_day_of_week = false;
};

// The schedule of expr, or an error whose message explains the refusal (an unknown descriptor, a
// wrong field count, a value out of range, an unknown time zone, ...).
core::Result<CronSpec> ParseCron(std::string_view expr);

// A Go-style duration such as "1h30m", "90s" or "1.5h" (units ns, us, µs, ms, s, m, h).
core::Result<core::Duration> ParseGoDuration(std::string_view text);

}  // namespace dovrik::config
