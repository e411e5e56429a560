/*
 * Maps a TZ value or the localtime link to a Zone, and converts between instants and wall times
 * through the date library. ZoneFromTZ strips the value down to a plain zone name, which
 * Zone::Named looks up. LocalZone and LocalZoneProblemError both start from ProcessZone, which
 * reads the environment again on each call: one gives the zone to use, the other the reason for a
 * fallback to UTC.
 */
#include "platform/zone.h"

#include <unistd.h>

#include <cstdlib>

#include <date/tz.h>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::platform {
namespace {

constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";

// The zone name in a path inside a zoneinfo folder ("/usr/share/zoneinfo/Europe/Berlin").
std::optional<std::string> NameInZoneInfo(std::string_view path) {
  // Matches anywhere, so a relative link target such as ../usr/share/zoneinfo/Asia/Tokyo also
  // gives Asia/Tokyo.
  size_t at = path.find("/zoneinfo/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + std::string_view("/zoneinfo/").size());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> LinkedZoneName(const std::string& link) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating NUL and returns the length, so the rest of the buffer must go.
  target.resize(static_cast<size_t>(n));
  return NameInZoneInfo(target);
}

}  // namespace

Zone Zone::UTC() { return Zone(nullptr, "UTC"); }

core::Result<Zone> Zone::Named(std::string_view name) {
  if (name == "UTC") return UTC();
  // locate_zone throws for a name it does not know.
  try {
    const date::time_zone* zone = date::locate_zone(name);
    return Zone(zone, std::string(name));
  } catch (const std::exception&) {
    return core::Fail(core::Errorf("unknown time zone {}", core::Quote(name)));
  }
}

core::OffsetTime Zone::At(core::Time t) const {
  if (zone_ == nullptr) return {.utc = t};
  auto info = zone_->get_info(std::chrono::time_point_cast<std::chrono::seconds>(t));
  return {
      .utc = t, .offset_seconds = static_cast<int32_t>(info.offset.count()), .utc_letter = false};
}

core::Result<core::Time> Zone::FromCivil(const core::CivilTime& c, bool later) const {
  using namespace std::chrono;
  year_month_day ymd{year(c.year), month(c.month), day(c.day)};
  // Checked before the arithmetic below, which would roll hour 25 over into the next day. A leap
  // second, 60, is refused too.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanos < 0 ||
      c.nanos > 999'999'999) {
    return core::Fail(core::Error::New("invalid local time"));
  }
  auto local = date::local_days(date::year(c.year) / date::month(c.month) / date::day(c.day)) +
               hours(c.hour) + minutes(c.minute) + seconds(c.second) + nanoseconds(c.nanos);
  if (zone_ == nullptr) return core::Time(local.time_since_epoch());
  // Without a choose argument to_sys throws for skipped and repeated wall times.
  return zone_->to_sys(local, later ? date::choose::latest : date::choose::earliest);
}

core::Result<Zone> ZoneFromTZ(std::optional<std::string_view> tz, const std::string& link) {
  if (!tz) {
    if (auto name = LinkedZoneName(link)) {
      // A link to an unknown zone falls through to UTC, whereas a bad TZ value further down is an
      // error.
      if (auto zone = Zone::Named(*name)) return zone;
    }
    return Zone::UTC();
  }
  std::string_view name = *tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return Zone::UTC();
  if (name.front() == '/') {
    // The prefix test keeps out paths like /tmp/zoneinfo/X, which NameInZoneInfo alone would
    // accept.
    auto inside = name.starts_with(kZoneInfo) ? NameInZoneInfo(name) : std::nullopt;
    if (!inside) return core::Fail(core::Errorf("unknown time zone {}", core::Quote(*tz)));
    return Zone::Named(*inside);
  }
  return Zone::Named(name);
}

namespace {
core::Result<Zone> ProcessZone() {
  const char* tz = std::getenv("TZ");
  return ZoneFromTZ(tz ? std::optional<std::string_view>(tz) : std::nullopt);
}
}  // namespace

Zone LocalZone() {
  auto zone = ProcessZone();
  return zone ? *zone : Zone::UTC();
}

core::Error LocalZoneProblemError() {
  auto zone = ProcessZone();
  return zone ? core::Error() : zone.error();
}

}  // namespace dovrik::platform
