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

// Unix nanoseconds, as the database stores times.
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace dovrik::core
