// How every assistant answer writes sizes, dates and durations, in English or French, and the
// zoned time that dates are written in. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/timefmt.h"
#include "platform/zone.h"

namespace dovrik::assistant {

// An instant and the zone whose calendar it is read in (core::Time carries no zone).
struct ZonedTime {
  core::Time time;
  platform::Zone zone = platform::Zone::UTC();

  core::CivilTime Civil() const { return core::CivilOf(zone.At(time)); }
};

// t in the user's local zone (platform::LocalZone: TZ first, then the system's zone).
inline ZonedTime LocalTime(core::Time t) { return {t, platform::LocalZone()}; }

// "512 B", "1 KB", "1,5 Ko", "1024 KB": steps of 1024 under the short decimal names up to PB, one
// decimal rounded as printf rounds (ties to even) and dropped when it is 0, a comma in French.
// Counts below 1024, negative ones included, stay in bytes.
std::string FormatBytes(std::string_view lang, int64_t bytes);

// The calendar date of t in its own zone: "2026-03-29", French "29/03/2026".
std::string FormatDate(std::string_view lang, const ZonedTime& t);

// "45 s" below a minute (at least "1 s"), "12 min" below an hour, else hours with one decimal and a
// point in both languages ("1.5 h", "2 h"); each rounded half away from zero to the second or
// minute.
std::string FormatDuration(std::string_view lang, core::Duration d);

// A speed limit: FormatBytes of it and "/s" when above 0 ("1.5 MB/s", "1,5 Mo/s"), else
// "unlimited" / "illimitée".
std::string LimitText(std::string_view lang, int64_t bytes_per_second);

}  // namespace dovrik::assistant
