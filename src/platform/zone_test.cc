/*
 * Checks the zone code against the installed tzdata: offsets on both sides of a clock change, wall
 * times turned back into instants, the forms a TZ value can take, and the process's own TZ. The
 * last test changes TZ for the whole process, so no other thread may read the environment while it
 * runs.
 */
#include "platform/zone.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"

namespace dovrik::platform {
namespace {

using core::CivilTime;

// The parse result is dereferenced unchecked, so pass only well-formed literals.
core::Time At(std::string_view text) { return *core::ParseRFC3339(text); }

// Europe/Berlin moved from +01:00 to +02:00 at 01:00 UTC on 29 March 2026 and back at 01:00 UTC
// on 25 October 2026.
TEST(Zone, OffsetsAcrossChangesInANamedZone) {
  auto berlin = Zone::Named("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Message();
  struct Row {
    const char* utc;
    const char* shown;
  } rows[] = {
      {"2026-03-29T00:59:59Z", "2026-03-29T01:59:59+01:00"},
      {"2026-03-29T01:00:00Z", "2026-03-29T03:00:00+02:00"},
      {"2026-10-25T00:59:59Z", "2026-10-25T02:59:59+02:00"},
      {"2026-10-25T01:00:00Z", "2026-10-25T02:00:00+01:00"},
  };
  // The two rows of a pair are one second apart: in March 01:59:59 is followed by 03:00:00, in
  // October 02:59:59 by 02:00:00.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utc);
    EXPECT_EQ(core::FormatRFC3339(berlin->At(At(row.utc))), row.shown);
  }

  struct Back {
    const char* name;
    CivilTime civil;
    bool later;
    const char* utc;
  } backs[] = {
      {"plain", {2026, 7, 1, 12, 0, 0}, false, "2026-07-01T10:00:00Z"},
      {"skipped hour gives the change", {2026, 3, 29, 2, 30, 0}, false, "2026-03-29T01:00:00Z"},
      {"skipped hour, later too", {2026, 3, 29, 2, 30, 0}, true, "2026-03-29T01:00:00Z"},
      {"repeated hour, earlier", {2026, 10, 25, 2, 30, 0}, false, "2026-10-25T00:30:00Z"},
      {"repeated hour, later", {2026, 10, 25, 2, 30, 0}, true, "2026-10-25T01:30:00Z"},
  };
  // 02:30 does not occur on 29 March, so both values of later give the change itself, 01:00Z. On
  // 25 October it occurs twice: at +02:00 it is 00:30Z, at +01:00 it is 01:30Z.
  for (const Back& row : backs) {
    SCOPED_TRACE(row.name);
    auto t = berlin->FromCivil(row.civil, row.later);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(core::FormatRFC3339(*t), row.utc);
  }
  // 2026 is no leap year, so 29 February does not exist.
  auto bad = berlin->FromCivil({2026, 2, 29, 12, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid local time");
}

TEST(Zone, FromTZValue) {
  platform::ScopedTempDir dir;
  std::string tokyo_link = dir / "localtime";
  // The rows that set TZ get this link too, so a lookup that wrongly followed it would show
  // Asia/Tokyo.
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", tokyo_link.c_str()), 0);
  struct Row {
    const char* name;
    std::optional<std::string_view> tz;
    std::string link;
    std::string zone;  // empty: refused
  } rows[] = {
      {"unset follows the system link", std::nullopt, tokyo_link, "Asia/Tokyo"},
      {"unset without a link", std::nullopt, dir / "none", "UTC"},
      {"empty", "", tokyo_link, "UTC"},
      {"named", "America/New_York", tokyo_link, "America/New_York"},
      {"colon", ":Europe/Berlin", tokyo_link, "Europe/Berlin"},
      {"path", ":/usr/share/zoneinfo/Europe/Paris", tokyo_link, "Europe/Paris"},
      {"UTC", "UTC", tokyo_link, "UTC"},
      {"unknown name", "Mars/Olympus", tokyo_link, ""},
      {"rule string", "CET-1CEST,M3.5.0,M10.5.0/3", tokyo_link, ""},
      {"path elsewhere", "/etc/passwd", tokyo_link, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto zone = ZoneFromTZ(row.tz, row.link);
    if (row.zone.empty()) {
      ASSERT_FALSE(zone);
      // The refused rows all have a tz, so it can be dereferenced; the message quotes it
      // unchanged.
      EXPECT_EQ(zone.error().Message(), fmt::format("unknown time zone \"{}\"", *row.tz));
    } else {
      ASSERT_TRUE(zone) << zone.error().Message();
      EXPECT_EQ(zone->Name(), row.zone);
    }
  }
}

// The process's own TZ: set, bad and unset, restored afterwards.
TEST(Zone, LocalZoneHonoursTZ) {
  const char* saved = std::getenv("TZ");
  // Copied, because setenv below may invalidate the pointer that getenv gave.
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  core::Time summer = At("2026-07-01T12:00:00Z");

  ASSERT_EQ(::setenv("TZ", "Australia/Adelaide", 1), 0);
  EXPECT_EQ(LocalZone().Name(), "Australia/Adelaide");
  // July is standard time in Adelaide: 12:00 plus 9:30 is 21:30.
  EXPECT_EQ(core::FormatRFC3339(LocalZone().At(summer)), "2026-07-01T21:30:00+09:30");
  EXPECT_FALSE(LocalZoneProblemError());

  ASSERT_EQ(::setenv("TZ", "Nowhere/Atall", 1), 0);
  EXPECT_EQ(LocalZone().Name(), "UTC");
  EXPECT_EQ(LocalZoneProblemError().Message(), "unknown time zone \"Nowhere/Atall\"");

  ASSERT_EQ(::unsetenv("TZ"), 0);
  // The machine's own zone is not known here, so the expected name comes from the same lookup
  // without a TZ value.
  auto system = ZoneFromTZ(std::nullopt);
  ASSERT_TRUE(system);
  EXPECT_EQ(LocalZone().Name(), system->Name());
  EXPECT_FALSE(LocalZoneProblemError());

  // TZ is unset by now, so there is nothing to restore when it was unset before.
  if (before) ::setenv("TZ", before->c_str(), 1);
}

}  // namespace
}  // namespace dovrik::platform
