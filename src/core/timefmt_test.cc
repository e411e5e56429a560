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

}  // namespace
}  // namespace dovrik::core
