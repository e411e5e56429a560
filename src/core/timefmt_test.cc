#include "core/timefmt.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

using namespace std::chrono;

TEST(RFC3339, FormatTrimsFractionZeros) {
  Time base = Time(seconds(1'700'000'000));
  struct Row {
    Time t;
    std::string_view text;
  } rows[] = {
      {base, "2023-11-14T22:13:20Z"},
      {base + milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {base + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {base + microseconds(120), "2023-11-14T22:13:20.00012Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatRFC3339(row.t), row.text);
    auto back = ParseRFC3339(row.text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, row.t);
  }
}

TEST(RFC3339, ParseOffsetsAndRefusals) {
  auto t = ParseRFC3339("2023-11-15T00:13:20.25+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14t22:13:20z"), Time(seconds(1'700'000'000)));
  for (std::string_view bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20+0200",
        "0500-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

TEST(RFC3339, ZonedKeepsTheOffsetAndTheZeroInstantInAnyZone) {
  struct Row {
    const char* name;
    std::string_view text;
    Time instant;
    int offset;
    std::string_view written;
  };
  const Time t0(seconds(1'700'000'000));
  const Row rows[] = {
      {"utc", "2023-11-14T22:13:20Z", t0, 0, "2023-11-14T22:13:20Z"},
      {"east", "2023-11-15T00:13:20.250+02:00", t0 + milliseconds(250), 7200,
       "2023-11-15T00:13:20.25+02:00"},
      {"west across midnight", "2023-11-14T19:43:20-02:30", t0, -9000, "2023-11-14T19:43:20-02:30"},
      {"a zero offset is Z", "2023-11-14T22:13:20+00:00", t0, 0, "2023-11-14T22:13:20Z"},
      {"zero", "0001-01-01T00:00:00Z", Time{}, 0, "0001-01-01T00:00:00Z"},
      {"zero with a fraction", "0001-01-01t00:00:00.000z", Time{}, 0, "0001-01-01T00:00:00Z"},
      {"zero instant east", "0001-01-01T01:00:00+01:00", Time{}, 3600, "0001-01-01T01:00:00+01:00"},
      {"zero instant west", "0000-12-31T23:00:00-01:00", Time{}, -3600,
       "0000-12-31T23:00:00-01:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseRFC3339Zoned(row.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->instant, row.instant);
    EXPECT_EQ(got->offset_seconds, row.offset);
    EXPECT_EQ(FormatRFC3339Zoned(*got), row.written);
    EXPECT_EQ(ParseRFC3339Zoned(row.written), got);
  }
  // An hour before the zero instant is a real time, but one a Time cannot hold.
  EXPECT_EQ(ErrorText(ParseRFC3339Zoned("0001-01-01T00:00:00+01:00")),
            "time \"0001-01-01T00:00:00+01:00\" out of range");
  EXPECT_EQ(ErrorText(ParseRFC3339Zoned("2023-11-14T22:13:20")),
            "invalid RFC 3339 time \"2023-11-14T22:13:20\"");
}

}  // namespace
}  // namespace dovrik::core
