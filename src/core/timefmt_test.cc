/*
 * Checks the time texts in both directions with tables of instants, texts and offsets. Most rows
 * make a round trip, so formatting and parsing are held to agree with each other as well as with
 * the expected text. Separate cases cover the refused inputs and the spellings that come back
 * normalized.
 */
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
  // The zero Time row goes through the same round trip, which shows that its text reads back as
  // the epoch.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatRFC3339(row.t), row.text);
    auto back = ParseRFC3339(row.text);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, row.t);
  }
}

TEST(RFC3339, ParseOffsetsAndRefusals) {
  auto t = ParseRFC3339("2023-11-15T00:13:20.25+02:00");
  ASSERT_TRUE(t);
  // Two hours east means two hours are subtracted, so 00:13:20 on the 15th becomes 22:13:20 on the
  // 14th.
  EXPECT_EQ(FormatRFC3339(*t), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14t22:13:20z"), Time(seconds(1'700'000'000)));
  // Among these are a missing zone, a day that February lacks, hour 24, a fraction of no digits
  // and one of ten, an offset without its colon, and a year outside the 64-bit range.
  for (std::string_view bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20+0200",
        "0500-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

TEST(RFC3339, OffsetTimeKeepsItsWrittenOffset) {
  struct Row {
    const char* name;
    std::string_view text;
    int32_t offset;
    std::string_view utc;
    CivilTime civil;
  } rows[] = {
      {"east",
       "2026-03-29T03:30:00.5+02:00",
       7200,
       "2026-03-29T01:30:00.5Z",
       {2026, 3, 29, 3, 30, 0, 500'000'000, 0}},
      {"west across midnight",
       "2026-01-01T00:15:00-05:30",
       -19800,
       "2026-01-01T05:45:00Z",
       {2026, 1, 1, 0, 15, 0, 0, 4}},
      {"zero offset stays numeric",
       "2026-06-01T12:00:00+00:00",
       0,
       "2026-06-01T12:00:00Z",
       {2026, 6, 1, 12, 0, 0, 0, 1}},
      {"letter", "2026-06-01T12:00:00Z", 0, "2026-06-01T12:00:00Z", {2026, 6, 1, 12, 0, 0, 0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ParseRFC3339Offset(row.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->offset_seconds, row.offset);
    EXPECT_EQ(FormatRFC3339(t->utc), row.utc);
    // Comparing with the input text proves that the offset and the choice between "Z" and "+00:00"
    // both survive.
    EXPECT_EQ(FormatRFC3339(*t), row.text);
    EXPECT_EQ(CivilOf(*t), row.civil);
  }
  // A zero offset has no sign once stored, so the minus comes back as a plus, and the lower-case
  // "t" as "T".
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Offset("2026-06-01t12:00:00-00:00")),
            "2026-06-01T12:00:00+00:00");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Offset("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00Z");
  // Offset hours end at 23, and the error quotes the whole input.
  auto bad = ParseRFC3339Offset("2026-06-01T12:00:00+24:00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid RFC 3339 time \"2026-06-01T12:00:00+24:00\"");
}

}  // namespace
}  // namespace dovrik::core
