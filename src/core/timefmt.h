// RFC 3339 time texts as the records, the API and the stored rows use them, and times that keep
// the UTC offset they were written with.
//
// Times are written in UTC ("Z") with the fraction of a second trimmed of trailing zeros (none when
// whole). The zero Time (the epoch) stands for "no time" and is written as "0001-01-01T00:00:00Z",
// the text every peer knows as the zero time; reading that text gives the zero Time back. An
// OffsetTime is written in its own offset instead. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::core {

std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset, either case of "T" and "Z", and a fraction of 1 to 9 digits.
Result<Time> ParseRFC3339(std::string_view text);

// An instant and the UTC offset it is shown in: what a user wrote ("2026-03-29T03:30:00+02:00") or
// what a zone's clock showed then (platform::Zone::At).
struct OffsetTime {
  Time utc;                    // the instant
  int32_t offset_seconds = 0;  // east of UTC
  // With offset 0: written "Z" (true) or "+00:00" (false). "-00:00" reads as "+00:00".
  bool utc_letter = true;

  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

// The wall clock and calendar that an OffsetTime shows.
struct CivilTime {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  unsigned hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  unsigned weekday = 4;  // 0 Sunday to 6 Saturday; ignored where a CivilTime is read

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The time as its own wall clock shows it, then its offset: "2026-03-29T03:30:00.5+02:00"; with
// utc_letter and offset 0 the same text as FormatRFC3339(t.utc). The zero Time gives the zero text.
std::string FormatRFC3339(const OffsetTime& t);
// As ParseRFC3339, keeping the written offset: FormatRFC3339 gives the text back (fractions
// trimmed, the letters upper-cased).
Result<OffsetTime> ParseRFC3339Offset(std::string_view text);
// The wall-clock fields of t in its own offset.
CivilTime CivilOf(const OffsetTime& t);

// Unix nanoseconds, as the database stores times.
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace dovrik::core
