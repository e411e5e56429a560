// RFC 3339 time texts as the records, the API and the stored rows use them.
//
// Times are written in UTC ("Z") with the fraction of a second trimmed of trailing zeros (none when
// whole). The zero Time (the epoch) stands for "no time" and is written as "0001-01-01T00:00:00Z", the
// text every peer knows as the zero time; reading that text gives the zero Time back.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::core {

std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset, either case of "T" and "Z", and a fraction of 1 to 9 digits.
Result<Time> ParseRFC3339(std::string_view text);

// A time as an RFC 3339 text gave it: the instant and the offset from UTC it was written with, so
// that it can be written back in the writer's own zone.
struct ZonedTime {
  Time instant;            // the zero Time for the zero instant, however it was written
  int offset_seconds = 0;  // east of UTC

  bool IsZero() const { return instant == Time{}; }
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// Like ParseRFC3339, keeping the offset; the zero instant (0001-01-01T00:00:00Z) reads as the zero
// Time in any zone and spelling ("0001-01-01T01:00:00+01:00", ".000", "z").
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);
// The instant in its own zone: "2023-11-15T02:13:20.25+02:00"; "Z" for offset 0. Reads back as
// the same value, the zero Time included.
std::string FormatRFC3339Zoned(const ZonedTime& t);

// Unix nanoseconds, as the database stores times.
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace dovrik::core
