/*
 * Checks the wall-clock conversions with tables of fixed dates, mostly around the 2026 clock
 * changes in Paris and New York. Inputs are parsed from RFC 3339 text and results are formatted
 * back to it, so a failure prints readable times. No test reads the current time, which keeps the
 * expected values stable. The named zones must be available where the tests run.
 */
#include "automation/internal/local_time.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace dovrik::automation {
namespace {

core::Time T(std::string_view text) { return core::ParseRFC3339(text).value(); }
platform::Zone Z(std::string_view name) { return platform::Zone::Named(name).value(); }
// Gives an empty result a text of its own, so rows can expect "none" and compare it like a time.
std::string Text(std::optional<core::Time> t) { return t ? core::FormatRFC3339(*t) : "none"; }

// The refused rows cover each check in turn: digit counts, ranges, the missing colon and
// non-digits. "1:-5" has the right lengths and fails only on its sign.
TEST(ParseHHMM, AcceptsOneOrTwoHourDigitsAndExactlyTwoMinuteDigits) {
  struct Row {
    const char* text;
    bool valid;
    int hour, minute;
  } rows[] = {
      {" 7:05 ", true, 7, 5}, {"07:05", true, 7, 5}, {"00:00", true, 0, 0}, {"23:59", true, 23, 59},
      {"7:5", false},         {"07:5", false},       {"007:05", false},     {"24:00", false},
      {"23:60", false},       {"-1:00", false},      {"0705", false},       {"", false},
      {"ab:cd", false},       {"1:-5", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto hm = ParseHHMM(row.text);
    // An assertion, because going on after a mismatch could read fields from an empty result.
    // Refused rows leave hour and minute at zero, and they are not compared.
    ASSERT_EQ(hm.has_value(), row.valid);
    if (!hm) continue;
    EXPECT_EQ(hm->hour, row.hour);
    EXPECT_EQ(hm->minute, row.minute);
  }
}

// Covers an ordinary time, gaps, repeats and fields past their range. New York's skipped 02:30 is
// read at -5h, giving 07:30Z, and its repeated 01:30 at the earlier -4h, giving 05:30Z. Day 32 of
// January is midnight on 1 February in Paris, which is 23:00Z on 31 January.
TEST(ResolveLocal, SettlesSkippedAndRepeatedWallTimes) {
  struct Row {
    const char* name;
    const char* zone;
    int y, mo, d, h, mi;
    const char* want;
  } rows[] = {
      {"paris summer", "Europe/Paris", 2026, 6, 10, 12, 0, "2026-06-10T10:00:00Z"},
      {"paris gap reads the earlier offset", "Europe/Paris", 2026, 3, 29, 2, 30,
       "2026-03-29T01:30:00Z"},
      {"paris repeat gives the first", "Europe/Paris", 2026, 10, 25, 2, 30, "2026-10-25T00:30:00Z"},
      {"new york gap", "America/New_York", 2026, 3, 8, 2, 30, "2026-03-08T07:30:00Z"},
      {"new york repeat", "America/New_York", 2026, 11, 1, 1, 30, "2026-11-01T05:30:00Z"},
      {"day past the month's end", "Europe/Paris", 2026, 1, 32, 0, 0, "2026-01-31T23:00:00Z"},
      {"month 13", "UTC", 2026, 13, 1, 0, 0, "2027-01-01T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(ResolveLocal(row.y, row.mo, row.d, row.h, row.mi, 0, Z(row.zone))), row.want);
  }
}

// Paris is two hours ahead of UTC in June, so 08:00Z is exactly 10:00 there and today's occurrence
// no longer counts. 10 June 2026 is a Wednesday, which puts the next Monday on the 15th. The
// spring row expects the skipped 02:30 to be moved, not dropped.
TEST(NextLocal, FindsTheNextWallTimeOnAnAllowedDay) {
  struct Row {
    const char* name;
    const char* after;
    int hour, minute;
    std::vector<int64_t> days;
    const char* want;
  } rows[] = {
      {"exactly at the time gives tomorrow",
       "2026-06-10T08:00:00Z",
       10,
       0,
       {},
       "2026-06-11T08:00:00Z"},
      {"later today", "2026-06-10T07:59:00Z", 10, 0, {}, "2026-06-10T08:00:00Z"},
      {"next monday", "2026-06-10T08:00:00Z", 10, 0, {1}, "2026-06-15T08:00:00Z"},
      {"days outside 0-6 never match", "2026-06-10T08:00:00Z", 10, 0, {7, 9}, "none"},
      {"spring forward", "2026-03-28T12:00:00Z", 2, 30, {}, "2026-03-29T01:30:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(NextLocal(T(row.after), row.hour, row.minute, row.days, Z("Europe/Paris"))),
              row.want);
  }
}

// Several rows ask for more than one occurrence, since the second shows whether a repeated or
// skipped time fires twice. After the skipped 02:00 in Paris resolves to 01:00Z, the next one is
// at 00:00Z, only 23 hours later. The "@every" row starts on a half second to show that the
// fraction is dropped before the interval is added.
TEST(Cron, NextOccurrencesAcrossDaylightSavingAndZones) {
  struct Row {
    const char* name;
    const char* expr;
    const char* zone;  // the service's zone
    const char* after;
    std::vector<const char*> want;  // the next occurrences, each after the one before
  } rows[] = {
      {"03:00 on the fall-back day fires once",
       "0 3 * * *",
       "Europe/Paris",
       "2026-10-24T12:00:00Z",
       {"2026-10-25T02:00:00Z", "2026-10-26T02:00:00Z"}},
      {"a repeated 02:30 fires at its first occurrence only",
       "30 2 * * *",
       "Europe/Paris",
       "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
      {"new york fall-back",
       "0 1 * * *",
       "America/New_York",
       "2026-10-31T12:00:00Z",
       {"2026-11-01T05:00:00Z", "2026-11-02T06:00:00Z"}},
      {"a skipped 02:00 fires at the resolved instant",
       "0 2 * * *",
       "Europe/Paris",
       "2026-03-28T12:00:00Z",
       {"2026-03-29T01:00:00Z", "2026-03-30T00:00:00Z"}},
      {"the expression's own zone",
       "TZ=America/New_York 0 9 * * *",
       "Europe/Paris",
       "2026-06-10T00:00:00Z",
       {"2026-06-10T13:00:00Z"}},
      {"CRON_TZ and UTC",
       "CRON_TZ=UTC 0 9 * * *",
       "Europe/Paris",
       "2026-06-10T00:00:00Z",
       {"2026-06-10T09:00:00Z"}},
      {"every 90 minutes",
       "@every 90m",
       "Europe/Paris",
       "2026-06-10T00:00:00.5Z",
       {"2026-06-10T01:30:00Z", "2026-06-10T03:00:00Z"}},
      {"day of month or day of week",
       "0 0 13 * 5",
       "UTC",
       "2026-06-10T00:00:00Z",
       {"2026-06-12T00:00:00Z", "2026-06-13T00:00:00Z", "2026-06-19T00:00:00Z"}},
      {"day of month alone", "0 0 13 * *", "UTC", "2026-06-10T00:00:00Z", {"2026-06-13T00:00:00Z"}},
      {"descriptor", "@weekly", "UTC", "2026-06-10T00:00:00Z", {"2026-06-14T00:00:00Z"}},
      {"a date that never comes", "0 0 30 2 *", "UTC", "2026-06-10T00:00:00Z", {"none"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cron = ParseCron(row.expr);
    // The parser's message is printed on refusal, and the row stops before cron is used.
    ASSERT_TRUE(cron) << cron.error().Message();
    core::Time after = T(row.after);
    for (const char* want : row.want) {
      auto next = cron->next(after, Z(row.zone));
      ASSERT_EQ(Text(next), want);
      // Each result becomes the next starting point, so a schedule that returned the same instant
      // again would fail on the following entry. After "none" there is nothing to move on to.
      if (next) after = *next;
    }
  }
}

// Among the refused expressions are one with six fields, a minute out of range, an unknown zone
// and an unknown descriptor. Only the refusal is checked, not its message.
TEST(Cron, RefusesWhatTheParserRefuses) {
  for (const char* expr :
       {"0 0 * * * *", "61 * * * *", "TZ=Nowhere/City 0 3 * * *", "", "@often"}) {
    SCOPED_TRACE(expr);
    EXPECT_FALSE(ParseCron(expr));
  }
}

// Covers a window past midnight, merged windows, both sides of the end and an unreadable time. In
// the whole-day row the last window starts on 18 June, eight days after now, so the merged end is
// midnight on the 19th, while since stays at today's midnight.
TEST(OffPeak, WindowsAndThePositionInThem) {
  struct Row {
    const char* name;
    const char* start;
    const char* end;
    std::vector<int64_t> days;
    const char* zone;
    const char* now;
    bool inside;
    const char* since;
    const char* next;
  } rows[] = {
      {"friday night, saturday morning",
       "22:00",
       "06:00",
       {5},
       "UTC",
       "2026-06-13T05:00:00Z",
       true,
       "2026-06-12T22:00:00Z",
       "2026-06-13T06:00:00Z"},
      {"whole days merge",
       "00:00",
       "00:00",
       {},
       "UTC",
       "2026-06-10T12:00:00Z",
       true,
       "2026-06-10T00:00:00Z",
       "2026-06-19T00:00:00Z"},
      {"outside",
       "02:00",
       "07:00",
       {},
       "UTC",
       "2026-06-10T12:00:00Z",
       false,
       "2026-06-10T07:00:00Z",
       "2026-06-11T02:00:00Z"},
      {"at the end is outside",
       "02:00",
       "07:00",
       {},
       "UTC",
       "2026-06-10T07:00:00Z",
       false,
       "2026-06-10T07:00:00Z",
       "2026-06-11T02:00:00Z"},
      {"a bad time gives no window",
       "2:0",
       "07:00",
       {},
       "UTC",
       "2026-06-10T12:00:00Z",
       false,
       "none",
       "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OffPeakPosition at = OffPeakAt(row.start, row.end, row.days, Z(row.zone), T(row.now));
    EXPECT_EQ(at.inside, row.inside);
    EXPECT_EQ(Text(at.since), row.since);
    EXPECT_EQ(Text(at.next), row.next);
  }
  // 17 dates; on the spring-forward day 02:30-03:00 is empty and dropped.
  EXPECT_EQ(
      OffPeakWindows("02:30", "03:00", {}, Z("Europe/Paris"), T("2026-06-10T12:00:00Z")).size(),
      17u);
  // On 29 March 2026 the skipped 02:30 resolves to 01:30Z but 03:00 is 01:00Z, so that date's
  // window would end before it starts.
  auto spring = OffPeakWindows("02:30", "03:00", {}, Z("Europe/Paris"), T("2026-03-29T12:00:00Z"));
  ASSERT_EQ(spring.size(), 16u);
  // The count alone would not tell which date is gone; 01:00Z on the 29th is the end that only the
  // dropped window would have.
  for (const Window& w : spring) EXPECT_NE(Text(w.end), "2026-03-29T01:00:00Z");
}

}  // namespace
}  // namespace dovrik::automation
