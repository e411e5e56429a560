#include "assistant/internal/format.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(FormatBytes, BothLanguages) {
  struct Row {
    const char* name;
    int64_t bytes;
    std::string_view en;
    std::string_view fr;
  };
  const Row rows[] = {
      {"zero", 0, "0 B", "0 o"},
      {"below a kibibyte", 1023, "1023 B", "1023 o"},
      {"small", 512, "512 B", "512 o"},
      {"negative stays in bytes", -3, "-3 B", "-3 o"},
      {"most negative", std::numeric_limits<int64_t>::min(), "-9223372036854775808 B",
       "-9223372036854775808 o"},
      {"one kibibyte", 1024, "1 KB", "1 Ko"},
      {"one and a half", 1536, "1.5 KB", "1,5 Ko"},
      {"tie to even", 1280, "1.2 KB", "1,2 Ko"},
      {"unit chosen before rounding", 1048575, "1024 KB", "1024 Ko"},
      {"one mebibyte", 1048576, "1 MB", "1 Mo"},
      {"gibibytes", 3435973837, "3.2 GB", "3,2 Go"},
      {"twelve", 12 * 1024, "12 KB", "12 Ko"},
      {"tebibytes", int64_t{5} << 40, "5 TB", "5 To"},
      {"pebibytes", int64_t{3} << 49, "1.5 PB", "1,5 Po"},
      {"stops at PB", std::numeric_limits<int64_t>::max(), "8192 PB", "8192 Po"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatBytes("en", row.bytes), row.en);
    EXPECT_EQ(FormatBytes("fr", row.bytes), row.fr);
    EXPECT_EQ(FormatBytes("FR", row.bytes), row.en);
  }
}

TEST(FormatDuration, BothLanguages) {
  struct Row {
    const char* name;
    core::Duration d;
    std::string_view want;
  };
  const Row rows[] = {
      {"zero", core::Duration::zero(), "1 s"},
      {"negative", -seconds(5), "1 s"},
      {"most negative", core::Duration::min(), "1 s"},
      {"under half a second", milliseconds(400), "1 s"},
      {"seconds", seconds(45), "45 s"},
      {"half rounds up", milliseconds(59500), "60 s"},
      {"just under a minute", milliseconds(59600), "60 s"},
      {"one minute", seconds(61), "1 min"},
      {"half a minute rounds up", seconds(90), "2 min"},
      {"just under an hour", minutes(59) + seconds(40), "60 min"},
      {"ninety minutes", minutes(90), "1.5 h"},
      {"two hours", hours(2), "2 h"},
      {"tie to even", minutes(75), "1.2 h"},
      {"one hour two minutes", minutes(62), "1 h"},
      {"largest", core::Duration::max(), "2562047.8 h"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatDuration("en", row.d), row.want);
    EXPECT_EQ(FormatDuration("fr", row.d), row.want);
  }
}

TEST(FormatDate, DayFirstInFrenchInTheTimesOwnZone) {
  // 2026-03-29T23:30:00Z: still the 29th in New York, already the 30th in Tokyo.
  core::Time t =
      core::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 29)) + hours(23) + minutes(30);
  auto tokyo = platform::Zone::Named("Asia/Tokyo");
  auto new_york = platform::Zone::Named("America/New_York");
  ASSERT_TRUE(tokyo.has_value() && new_york.has_value());
  EXPECT_EQ(FormatDate("en", {t, platform::Zone::UTC()}), "2026-03-29");
  EXPECT_EQ(FormatDate("fr", {t, platform::Zone::UTC()}), "29/03/2026");
  EXPECT_EQ(FormatDate("en", {t, *tokyo}), "2026-03-30");
  EXPECT_EQ(FormatDate("fr", {t, *tokyo}), "30/03/2026");
  EXPECT_EQ(FormatDate("fr", {t, *new_york}), "29/03/2026");
  EXPECT_EQ(FormatDate("fr-FR", {t, *tokyo}), "2026-03-30");
}

}  // namespace
}  // namespace dovrik::assistant
