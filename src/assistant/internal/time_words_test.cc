/*
 * Checks time_words.h by feeding it short English and French sentences at a fixed now and
 * comparing what comes back. The period tables go through RunRows, where one row checks the two
 * bounds, the explanation line built from them and the words left unconsumed. Bounds are compared
 * as wall-clock text in their own zone, so one table can serve several zones, while elapsed time
 * across a clock change is checked on the instants. The remaining tests call the calendar helpers,
 * ParseDate and the word tables directly.
 */
#include "assistant/internal/time_words.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

// An unknown name is recorded as a failure and UTC stands in, so the caller still gets a usable
// zone. An ASSERT would not compile here, because gtest's fatal checks return without a value.
platform::Zone ZoneNamed(const char* name) {
  auto zone = platform::Zone::Named(name);
  EXPECT_TRUE(zone.has_value()) << name;
  return zone ? *zone : platform::Zone::UTC();
}

// The local wall time y-m-d h:mi in zone.
ZonedTime LocalAt(const platform::Zone& zone, int y, unsigned m, unsigned d, unsigned h = 0,
                  unsigned mi = 0) {
  core::CivilTime c;
  c.year = y;
  c.month = m;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  auto t = zone.FromCivil(c);
  // FromCivil gives no value for a time it can't convert; the failure is recorded and a default
  // instant keeps the return valid.
  EXPECT_TRUE(t.has_value());
  return {t.value_or(core::Time()), zone};
}

// "2026-03-18 15:00" in the bound's own zone, "-" when absent.
std::string ShowTime(const std::optional<ZonedTime>& t) {
  if (!t) return "-";
  // The fields are read in the zone that the bound carries. Seconds are not printed, so two bounds
  // less than a minute apart can look equal here; tests that need exact equality compare the time
  // members instead.
  const core::CivilTime c = t->Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// Joins the folded text of the tokens that nothing has consumed, so expected values must be
// written in folded form. One space goes between tokens, so a row expecting "le 32/1" also expects
// "32/1" to be a single token.
std::string LeftWords(const Matcher& m) {
  std::string left;
  for (const Tok& tok : m.toks()) {
    if (tok.used) continue;
    if (!left.empty()) left += ' ';
    left += tok.fold;
  }
  return left;
}

// One sentence with what it must give. The name is both the input to the matcher and the label in
// failure messages.
struct PeriodRow {
  const char* name;
  const char* lang;
  const char* since;  // local wall time, "-" for none
  const char* until;
  const char* text;  // DescribePeriod, "" for no period
  // Left out, it demands that the whole sentence is consumed. That can hold without a period too:
  // "between the 30 and 31 february" expects no bounds and no words left, unlike "in 1985", which
  // must stay whole.
  const char* left = "";
};

// Runs the sentences one by one against the same now. The checks don't stop at a failure, so one
// bad row still lets the others report.
void RunRows(const std::vector<PeriodRow>& rows, const ZonedTime& now) {
  for (const PeriodRow& row : rows) {
    // The same table runs in more than one zone, so the zone name is needed to tell which run
    // failed.
    SCOPED_TRACE(std::string(row.name) + " in " + now.zone.Name());
    // A new matcher for each row, because extraction marks tokens as used and would spoil the next
    // sentence.
    Matcher m(row.name);
    const Period p = ExtractPeriod(m, row.lang, now);
    // The conversion to std::string makes this compare characters; a bare const char* against a
    // literal would compare addresses.
    EXPECT_EQ(p.found, std::string(row.text) != "");
    // An absent bound must read "-". "since monday" closes at the end of today, while "since 5
    // march" has no upper bound at all.
    EXPECT_EQ(ShowTime(p.since), row.since);
    EXPECT_EQ(ShowTime(p.until), row.until);
    // Fed with the extracted bounds, not the expected ones, so a wrong bound usually fails here as
    // well. For "this week" the excluded 2026-03-19 00:00 prints as 2026-03-18, the last day
    // inside; with no lower bound, "before 5 March" prints its bound unchanged as 2026-03-05.
    EXPECT_EQ(DescribePeriod(p.since, p.until, row.lang), row.text);
    EXPECT_EQ(LeftWords(m), row.left);
  }
}

// Now is Wednesday 18 March 2026 at 15:00.
const std::vector<PeriodRow> kWednesdayRows = {
    {"today", "en", "2026-03-18 00:00", "2026-03-19 00:00", "added on 2026-03-18"},
    {"aujourd'hui", "fr", "2026-03-18 00:00", "2026-03-19 00:00", "ajoutés le 18/03/2026"},
    {"les pdf du jour", "fr", "2026-03-18 00:00", "2026-03-19 00:00", "ajoutés le 18/03/2026",
     "les pdf"},
    {"this morning", "en", "2026-03-18 00:00", "2026-03-19 00:00", "added on 2026-03-18"},
    {"yesterday", "en", "2026-03-17 00:00", "2026-03-18 00:00", "added on 2026-03-17"},
    {"avant-hier", "fr", "2026-03-16 00:00", "2026-03-17 00:00", "ajoutés le 16/03/2026"},
    {"since yesterday", "en", "2026-03-17 00:00", "2026-03-19 00:00",
     "added between 2026-03-17 and 2026-03-18"},
    {"this week", "en", "2026-03-16 00:00", "2026-03-19 00:00",
     "added between 2026-03-16 and 2026-03-18"},
    {"last week", "en", "2026-03-09 00:00", "2026-03-16 00:00",
     "added between 2026-03-09 and 2026-03-15"},
    {"la derniere semaine", "fr", "2026-03-12 00:00", "2026-03-19 00:00",
     "ajoutés entre le 12/03/2026 et le 18/03/2026"},
    {"the past week", "en", "2026-03-12 00:00", "2026-03-19 00:00",
     "added between 2026-03-12 and 2026-03-18"},
    {"the past hour", "en", "2026-03-18 14:00", "2026-03-19 00:00",
     "added between 2026-03-18 14:00 and 2026-03-18"},
    {"3 days ago", "en", "2026-03-15 00:00", "2026-03-16 00:00", "added on 2026-03-15"},
    {"0 days ago", "en", "2026-03-18 00:00", "2026-03-19 00:00", "added on 2026-03-18"},
    {"il y a 2 heures", "fr", "2026-03-18 12:00", "2026-03-18 14:00",
     "ajoutés entre le 18/03/2026 12:00 et le 18/03/2026 14:00"},
    {"2 weeks ago", "en", "2026-03-02 00:00", "2026-03-09 00:00",
     "added between 2026-03-02 and 2026-03-08"},
    {"il y a un mois", "fr", "2026-02-01 00:00", "2026-03-01 00:00",
     "ajoutés entre le 01/02/2026 et le 28/02/2026"},
    {"a year ago", "en", "2025-01-01 00:00", "2026-01-01 00:00",
     "added between 2025-01-01 and 2025-12-31"},
    {"less than 3 days old", "en", "2026-03-16 00:00", "2026-03-19 00:00",
     "added between 2026-03-16 and 2026-03-18"},
    {"more than 3 days old", "en", "-", "2026-03-16 00:00", "added before 2026-03-16"},
    {"de moins de 2 heures", "fr", "2026-03-18 13:00", "2026-03-19 00:00",
     "ajoutés entre le 18/03/2026 13:00 et le 18/03/2026"},
    {"plus vieux que 2 semaines", "fr", "-", "2026-03-05 00:00", "ajoutés avant le 05/03/2026"},
    {"since monday", "en", "2026-03-16 00:00", "2026-03-19 00:00",
     "added between 2026-03-16 and 2026-03-18"},
    {"depuis mercredi", "fr", "2026-03-18 00:00", "2026-03-19 00:00", "ajoutés le 18/03/2026"},
    {"monday", "en", "2026-03-16 00:00", "2026-03-17 00:00", "added on 2026-03-16"},
    {"last monday", "en", "2026-03-16 00:00", "2026-03-17 00:00", "added on 2026-03-16"},
    {"mercredi", "fr", "2026-03-18 00:00", "2026-03-19 00:00", "ajoutés le 18/03/2026"},
    {"mercredi dernier", "fr", "2026-03-11 00:00", "2026-03-12 00:00", "ajoutés le 11/03/2026"},
    {"the last 3 days", "en", "2026-03-16 00:00", "2026-03-19 00:00",
     "added between 2026-03-16 and 2026-03-18"},
    {"les 3 derniers jours", "fr", "2026-03-16 00:00", "2026-03-19 00:00",
     "ajoutés entre le 16/03/2026 et le 18/03/2026"},
    {"ces derniers jours", "fr", "2026-03-12 00:00", "2026-03-19 00:00",
     "ajoutés entre le 12/03/2026 et le 18/03/2026"},
    {"the last 24 hours", "en", "2026-03-17 15:00", "2026-03-19 00:00",
     "added between 2026-03-17 15:00 and 2026-03-18"},
    {"the last 3 hours", "en", "2026-03-18 12:00", "2026-03-19 00:00",
     "added between 2026-03-18 12:00 and 2026-03-18"},
    {"in the last month", "en", "2026-02-19 00:00", "2026-03-19 00:00",
     "added between 2026-02-19 and 2026-03-18"},
    {"last month", "en", "2026-02-01 00:00", "2026-03-01 00:00",
     "added between 2026-02-01 and 2026-02-28"},
    {"ce mois-ci", "fr", "2026-03-01 00:00", "2026-03-19 00:00",
     "ajoutés entre le 01/03/2026 et le 18/03/2026"},
    {"du mois de mars", "fr", "2026-03-01 00:00", "2026-04-01 00:00",
     "ajoutés entre le 01/03/2026 et le 31/03/2026"},
    {"this year", "en", "2026-01-01 00:00", "2026-03-19 00:00",
     "added between 2026-01-01 and 2026-03-18"},
    {"de l'annee 2024", "fr", "2024-01-01 00:00", "2025-01-01 00:00",
     "ajoutés entre le 01/01/2024 et le 31/12/2024"},
    {"last year", "en", "2025-01-01 00:00", "2026-01-01 00:00",
     "added between 2025-01-01 and 2025-12-31"},
    {"between 2024 and 2022", "en", "2022-01-01 00:00", "2025-01-01 00:00",
     "added between 2022-01-01 and 2024-12-31"},
    {"entre 2022 et 2024", "fr", "2022-01-01 00:00", "2025-01-01 00:00",
     "ajoutés entre le 01/01/2022 et le 31/12/2024"},
    {"5/3", "en", "2025-05-03 00:00", "2025-05-04 00:00", "added on 2025-05-03"},
    {"5/3", "fr", "2026-03-05 00:00", "2026-03-06 00:00", "ajoutés le 05/03/2026"},
    {"13/5", "en", "2025-05-13 00:00", "2025-05-14 00:00", "added on 2025-05-13"},
    {"13/5", "fr", "2025-05-13 00:00", "2025-05-14 00:00", "ajoutés le 13/05/2025"},
    {"le 05/03/24", "fr", "2024-03-05 00:00", "2024-03-06 00:00", "ajoutés le 05/03/2024"},
    {"on 2026-03-05", "en", "2026-03-05 00:00", "2026-03-06 00:00", "added on 2026-03-05"},
    {"on march 5th 2024", "en", "2024-03-05 00:00", "2024-03-06 00:00", "added on 2024-03-05"},
    {"le 1er mars", "fr", "2026-03-01 00:00", "2026-03-02 00:00", "ajoutés le 01/03/2026"},
    {"le 20 mars", "fr", "2025-03-20 00:00", "2025-03-21 00:00", "ajoutés le 20/03/2025"},
    {"from 10/03/2026 to 05/03/2026", "fr", "2026-03-05 00:00", "2026-03-11 00:00",
     "ajoutés entre le 05/03/2026 et le 10/03/2026"},
    {"du 2 au 5 mars", "fr", "2026-03-02 00:00", "2026-03-06 00:00",
     "ajoutés entre le 02/03/2026 et le 05/03/2026"},
    {"entre le 5 et le 10 mars", "fr", "2026-03-05 00:00", "2026-03-11 00:00",
     "ajoutés entre le 05/03/2026 et le 10/03/2026"},
    {"in the last days", "en", "2026-03-12 00:00", "2026-03-19 00:00",
     "added between 2026-03-12 and 2026-03-18"},
    {"last 2 weeks", "en", "2026-03-05 00:00", "2026-03-19 00:00",
     "added between 2026-03-05 and 2026-03-18"},
    {"sur les dernieres 2 semaines", "fr", "2026-03-05 00:00", "2026-03-19 00:00",
     "ajoutés entre le 05/03/2026 et le 18/03/2026"},
    {"depuis 3 jours", "fr", "2026-03-16 00:00", "2026-03-19 00:00",
     "ajoutés entre le 16/03/2026 et le 18/03/2026"},
    {"since last friday", "en", "2026-03-13 00:00", "2026-03-19 00:00",
     "added between 2026-03-13 and 2026-03-18"},
    {"depuis le 5 mars", "fr", "2026-03-05 00:00", "-", "ajoutés depuis le 05/03/2026"},
    {"jusqu'en mai", "fr", "-", "2026-06-01 00:00", "ajoutés avant le 01/06/2026"},
    {"a partir d'avril 2025", "fr", "2025-04-01 00:00", "-", "ajoutés depuis le 01/04/2025"},
    {"between the 30 and 31 february", "en", "-", "-", ""},
    {"until 5 March", "en", "-", "2026-03-06 00:00", "added before 2026-03-06"},
    {"before 5 March", "en", "-", "2026-03-05 00:00", "added before 2026-03-05"},
    {"jusqu'au 5 mars", "fr", "-", "2026-03-06 00:00", "ajoutés avant le 06/03/2026"},
    {"since 5 march", "en", "2026-03-05 00:00", "-", "added since 2026-03-05"},
    {"after the 5 march", "en", "2026-03-06 00:00", "-", "added since 2026-03-06"},
    {"since March until June", "en", "2026-03-01 00:00", "2026-07-01 00:00",
     "added between 2026-03-01 and 2026-06-30"},
    {"depuis avril", "fr", "2025-04-01 00:00", "-", "ajoutés depuis le 01/04/2025"},
    {"after 2024", "en", "2025-01-01 00:00", "-", "added since 2025-01-01"},
    {"avant 2024", "fr", "-", "2024-01-01 00:00", "ajoutés avant le 01/01/2024"},
    {"in april", "en", "2025-04-01 00:00", "2025-05-01 00:00",
     "added between 2025-04-01 and 2025-04-30"},
    {"in march", "en", "2026-03-01 00:00", "2026-04-01 00:00",
     "added between 2026-03-01 and 2026-03-31"},
    {"march 2024", "en", "2024-03-01 00:00", "2024-04-01 00:00",
     "added between 2024-03-01 and 2024-03-31"},
    {"last march", "en", "2025-03-01 00:00", "2025-04-01 00:00",
     "added between 2025-03-01 and 2025-03-31"},
    {"in 2025", "en", "2025-01-01 00:00", "2026-01-01 00:00",
     "added between 2025-01-01 and 2025-12-31"},
    {"recently", "en", "2026-03-12 00:00", "2026-03-19 00:00",
     "added between 2026-03-12 and 2026-03-18"},
    // Not times: the words stay for the rest of the grammar.
    {"in 1985", "en", "-", "-", "", "in 1985"},
    {"en 2023 jours", "fr", "-", "-", "", "en 2023 jours"},
    {"plus de 2048 mo", "fr", "-", "-", "", "plus de 2048 mo"},
    {"le 32/1", "fr", "-", "-", "", "le 32/1"},
    {"le 0/5", "fr", "-", "-", "", "le 0/5"},
    {"le 31/4", "fr", "-", "-", "", "le 31/4"},
    {"le 1/1/1969", "fr", "-", "-", "", "le 1/1/1969"},
    {"5.3", "en", "-", "-", "", "5.3"},
    {"big pdf files", "en", "-", "-", "", "big pdf files"},
    {"depuis 2024 mo", "fr", "-", "-", "", "depuis 2024 mo"},
    {"en 2025 mo", "fr", "-", "-", "", "en 2025 mo"},
    {"between 2022 and 2024 days", "en", "-", "-", "", "between 2022 and 2024 days"},
    // Past the days a task time can hold (1970 to 2261): clamped, never overflowing.
    {"le 1/1/9999", "fr", "-", "-", "", "le 1/1/9999"},
    {"il y a 9999 ans", "fr", "1970-01-01 00:00", "1971-01-01 00:00",
     "ajoutés entre le 01/01/1970 et le 31/12/1970"},
    {"in march 9999", "en", "2261-12-31 00:00", "2261-12-31 00:00",
     "added between 2261-12-31 and 2261-12-30"},
    {"les 9999 derniers mois", "fr", "1970-01-02 00:00", "2026-03-19 00:00",
     "ajoutés entre le 02/01/1970 et le 18/03/2026"},
};

// The expected wall times must be the same in both zones. New York moved its clocks on 8 March
// 2026, so "2 weeks ago" (2 to 8 March) lasts 167 hours there and 168 in Paris, yet must run from
// midnight to midnight in both.
TEST(ExtractPeriod, WednesdayAfternoonInTwoZones) {
  for (const char* zone : {"Europe/Paris", "America/New_York"}) {
    // The 15:00 matters only to the hour forms: "the last 3 hours" starts at 12:00, and "il y a 2
    // heures" spans an hour either side of 13:00, so 12:00 to 14:00. Day forms count today as one
    // of the days: "the last 3 days" covers 16, 17 and 18 March, while "3 days ago" is the 15th.
    RunRows(kWednesdayRows, LocalAt(ZoneNamed(zone), 2026, 3, 18, 15));
  }
}

// Moves now to the edges where relative words change meaning: the first and last day of a week,
// and a month after the one named.
TEST(ExtractPeriod, MondaySundayAndApril) {
  const platform::Zone paris = ZoneNamed("Europe/Paris");
  // On a Monday the bare weekday means today, and "last monday" steps back a full week to the 9th.
  // In the Wednesday table both give the 16th.
  RunRows({{"this week", "en", "2026-03-16 00:00", "2026-03-17 00:00", "added on 2026-03-16"},
           {"since monday", "en", "2026-03-16 00:00", "2026-03-17 00:00", "added on 2026-03-16"},
           {"monday", "en", "2026-03-16 00:00", "2026-03-17 00:00", "added on 2026-03-16"},
           {"last monday", "en", "2026-03-09 00:00", "2026-03-10 00:00", "added on 2026-03-09"}},
          LocalAt(paris, 2026, 3, 16, 15));
  // Sunday 22 March is still the last day of the week begun on the 16th; with weeks starting on
  // Sunday, "cette semaine" would begin on the 22nd.
  RunRows(
      {{"cette semaine", "fr", "2026-03-16 00:00", "2026-03-23 00:00",
        "ajoutés entre le 16/03/2026 et le 22/03/2026"},
       {"lundi dernier", "fr", "2026-03-16 00:00", "2026-03-17 00:00", "ajoutés le 16/03/2026"}},
      LocalAt(paris, 2026, 3, 22, 15));
  // In April, March of this year is over, so "last march" is 2026; asked during March it is 2025.
  // A named current month runs to its end, 1 May here, whereas "ce mois-ci" stops at the end of
  // today.
  RunRows({{"last march", "en", "2026-03-01 00:00", "2026-04-01 00:00",
            "added between 2026-03-01 and 2026-03-31"},
           {"in april", "en", "2026-04-01 00:00", "2026-05-01 00:00",
            "added between 2026-04-01 and 2026-04-30"}},
          LocalAt(paris, 2026, 4, 15, 15));
}

TEST(ExtractPeriod, DaylightSavingDaysKeepMidnight) {
  const platform::Zone paris = ZoneNamed("Europe/Paris");
  // 25 October 2026 lasts 25 hours in Paris: longer than one day, so two bounds, same date twice.
  RunRows({{"yesterday", "en", "2026-10-25 00:00", "2026-10-26 00:00",
            "added between 2026-10-25 and 2026-10-25"}},
          LocalAt(paris, 2026, 10, 26, 15));
  // 29 March 2026 lasts 23 hours.
  RunRows({{"hier", "fr", "2026-03-29 00:00", "2026-03-30 00:00", "ajoutés le 29/03/2026"}},
          LocalAt(paris, 2026, 3, 30, 15));
  // Three calendar days before 1 April is 29 March, the short day. Taking 72 exact hours off
  // midnight of 1 April would land on 28 March at 23:00, because only 71 hours separate the two
  // midnights.
  const ZonedTime now = LocalAt(paris, 2026, 4, 1, 15);
  Matcher m("3 days ago");
  const Period p = ExtractPeriod(m, "en", now);
  // Fatal, since the lines below dereference both bounds.
  ASSERT_TRUE(p.since && p.until);
  EXPECT_EQ(ShowTime(p.since), "2026-03-29 00:00");
  EXPECT_EQ(ShowTime(p.until), "2026-03-30 00:00");
  // Compares instants, as the printed midnights alone can't show that the day is an hour short.
  EXPECT_EQ(p.until->time - p.since->time, std::chrono::hours(23));
  // Hours are exact durations across the change, days keep the clock time.
  const ZonedTime noon = LocalAt(paris, 2026, 3, 29, 12);
  // Noon is 10:00 UTC in summer time; twelve hours earlier is 22:00 UTC, which is 23:00 in winter
  // time.
  EXPECT_EQ(ShowTime(AddHours(noon, -12)), "2026-03-28 23:00");
  EXPECT_EQ(ShowTime(AddDays(noon, -1)), "2026-03-28 12:00");
}

// Both sentences must cut at the same instant, 2026-03-16 00:00. As since is included and until
// excluded, an item added exactly then counts as newer only, and no item falls between the two
// periods or into both.
TEST(ExtractPeriod, NewerAndOlderMeetExactly) {
  const ZonedTime now = LocalAt(ZoneNamed("Europe/Paris"), 2026, 3, 18, 15);
  Matcher newer("less than 3 days old"), older("more than 3 days old");
  const Period a = ExtractPeriod(newer, "en", now);
  const Period b = ExtractPeriod(older, "en", now);
  ASSERT_TRUE(a.since && b.until);
  EXPECT_FALSE(b.since);
  EXPECT_EQ(a.since->time, b.until->time);
}

TEST(Calendar, NormalizesForwardAndMapsMissingMidnights) {
  const platform::Zone paris = ZoneNamed("Europe/Paris");
  // 31 February 2023 is three days past the 28th, hence 3 March; the clock time stays.
  EXPECT_EQ(ShowTime(AddMonths(LocalAt(paris, 2023, 3, 31, 10), -1)), "2023-03-03 10:00");
  EXPECT_EQ(ShowTime(AddYears(LocalAt(paris, 2024, 2, 29), -1)), "2023-03-01 00:00");
  EXPECT_EQ(ShowTime(AddDays(LocalAt(paris, 2026, 3, 28), 1)), "2026-03-29 00:00");
  // One minute before the week ends, the start must still be six days back.
  EXPECT_EQ(ShowTime(StartOfWeek(LocalAt(paris, 2026, 3, 22, 23, 59))), "2026-03-16 00:00");
  // São Paulo skipped its midnight on 4 November 2018: the day starts at the change, 01:00.
  const platform::Zone sao_paulo = ZoneNamed("America/Sao_Paulo");
  EXPECT_EQ(ShowTime(StartOfDay(LocalAt(sao_paulo, 2018, 11, 4, 12))), "2018-11-04 01:00");
}

// Covers field order, the second chance and the missing year. "5/3" in "en" is 3 May, which lies
// after now and so becomes 2025; "de" reads day first like "fr". "13/5" in "en" and "12/31/25" in
// "fr" fit only the other order. "5.3" is no date, but "5.3.2024" is.
TEST(ParseDate, ShapesRangesAndLanguages) {
  const ZonedTime now = LocalAt(ZoneNamed("Europe/Paris"), 2026, 3, 18, 15);
  const struct {
    const char* text;
    const char* lang;
    const char* want;  // "-" for no date
  } rows[] = {
      {"2024-02-29", "en", "2024-02-29 00:00"},
      {"2023-02-29", "en", "-"},
      {"5/3", "en", "2025-05-03 00:00"},
      {"5/3", "fr", "2026-03-05 00:00"},
      {"5/3", "de", "2026-03-05 00:00"},
      {"13/5", "en", "2025-05-13 00:00"},
      {"31/4", "fr", "-"},
      {"32/1", "fr", "-"},
      {"0/5", "fr", "-"},
      {"1/1/1969", "fr", "-"},
      {"5.3", "fr", "-"},
      {"5.3.2024", "fr", "2024-03-05 00:00"},
      {"05/03/24", "en", "2024-05-03 00:00"},
      {"12/31/25", "fr", "2025-12-31 00:00"},
      {"21st march", "en", "2025-03-21 00:00"},
      {"march 2nd, 2024", "en", "2024-03-02 00:00"},
      {"the 4th of july", "en", "2025-07-04 00:00"},
      {"2eme mars", "fr", "2026-03-02 00:00"},
      {"mars", "fr", "-"},
      {"2261-12-31", "fr", "2261-12-31 00:00"},
      {"2262-01-01", "fr", "-"},
      {"five march", "en", "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " " + row.lang);
    // A real date prints digits, so "-" can match only nullopt.
    EXPECT_EQ(ShowTime(ParseDate(row.text, row.lang, now)), row.want);
  }
}

TEST(TimeWords, TablesAndAcceptance) {
  // The sizes are also stated in the header, so adding or removing a form means updating both.
  EXPECT_EQ(MonthWords().size(), 41u);
  EXPECT_EQ(WeekdayWords().size(), 14u);
  // Longer forms come first and equal lengths go alphabetically. Only the head of the month list
  // is checked, but the weekday list below is checked in full.
  EXPECT_TRUE(AlternationOf(MonthWords())
                  .starts_with("september|septembre|december|decembre|february|november|novembre"));
  EXPECT_EQ(AlternationOf(WeekdayWords()),
            "wednesday|dimanche|mercredi|saturday|thursday|vendredi|tuesday|friday|monday|samedi|"
            "sunday|jeudi|lundi|mardi");
  const ZonedTime now = LocalAt(ZoneNamed("Europe/Paris"), 2026, 3, 18, 15);
  // With now in 2026 the accepted years are 1990 to 2027. "+199" has four characters but not four
  // digits, so checking the length alone would not do.
  EXPECT_EQ(YearOf("2027", now), 2027);
  EXPECT_FALSE(YearOf("2028", now));
  EXPECT_FALSE(YearOf("1989", now));
  EXPECT_FALSE(YearOf("+199", now));
  EXPECT_TRUE(SizeOrTimeUnit("mo"));
  EXPECT_TRUE(SizeOrTimeUnit("semaines"));
  EXPECT_FALSE(SizeOrTimeUnit("semainess"));
  // The unit is chosen by its first letters, but a leading "m" is not enough to make it a month.
  EXPECT_FALSE(UnitShift(now, "minutes", 1));
  // April 2026 lies after 18 March 2026, so the flag moves it to 2025; without the flag, or with a
  // written year, nothing moves.
  EXPECT_EQ(ShowTime(MonthStartOf("avril", "", now, true)), "2025-04-01 00:00");
  EXPECT_EQ(ShowTime(MonthStartOf("avril", "", now, false)), "2026-04-01 00:00");
  EXPECT_EQ(ShowTime(MonthStartOf("avril", "2020", now, true)), "2020-04-01 00:00");
  EXPECT_EQ(DescribePeriod(std::nullopt, std::nullopt, "fr"), "");
}

}  // namespace
}  // namespace dovrik::assistant
