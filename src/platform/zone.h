// Time zones from the system's tzdata, and the one lookup of the user's local zone.
//
// Schedules, cron, quotas, time expressions and reports ask LocalZone() for "the user's local
// time"; none of them reads TZ or /etc/localtime itself. date::current_zone() ignores TZ, so this
// lookup reads TZ first, the way the C library does. A Zone is a small value that points into the
// zone database, which is loaded once per process and never changes; every function here is safe
// from any thread (LocalZone reads the environment: nobody may change it meanwhile).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace date {
class time_zone;
}

namespace dovrik::platform {

class Zone {
 public:
  // UTC, offset 0 all year.
  static Zone UTC();
  // "UTC" or a zone name of the system's tzdata ("Europe/Berlin"); anything else fails with
  // "unknown time zone \"<name>\"".
  [[nodiscard]] static core::Result<Zone> Named(std::string_view name);

  const std::string& Name() const { return name_; }
  // The instant t with the offset this zone's clocks showed then.
  core::OffsetTime At(core::Time t) const;
  // The instant at which this zone's clocks showed civil (its weekday is ignored). A wall time that
  // a change forward skipped gives the instant of the change; one shown twice by a change back
  // gives the earlier instant, or the later with later. Fails with "invalid local time" for a
  // date that does not exist or fields out of range.
  [[nodiscard]] core::Result<core::Time> FromCivil(const core::CivilTime& civil,
                                                   bool later = false) const;

 private:
  Zone(const date::time_zone* zone, std::string name) : zone_(zone), name_(std::move(name)) {}

  const date::time_zone* zone_;  // null for UTC; owned by the zone database
  std::string name_;
};

// The zone that a TZ value names, as the C library reads it: unset (nullopt) gives the system's
// zone, that /etc/localtime (localtime_link) links to, or UTC when it names none; empty gives UTC;
// a leading ":" is dropped; an absolute path inside /usr/share/zoneinfo names the zone under it.
// Rule strings such as "CET-1CEST,M3.5.0,M10.5.0/3" are not read: they fail like an unknown name.
[[nodiscard]] core::Result<Zone> ZoneFromTZ(std::optional<std::string_view> tz,
                                            const std::string& localtime_link = "/etc/localtime");

// The user's local zone: ZoneFromTZ of the process's TZ. A TZ that names no known zone gives UTC,
// as the C library does; LocalZoneProblem says why.
Zone LocalZone();
// The refusal of the process's TZ, or no error when LocalZone follows it.
core::Error LocalZoneProblemError();

// The user's local time now.
inline core::OffsetTime LocalNow(const core::Clock& clock) { return LocalZone().At(clock.Now()); }

}  // namespace dovrik::platform
