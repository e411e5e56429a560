// Time words of a search sentence, in English or French: dates, ranges, since/before forms, months,
// years, weekdays and relative periods ("the last 3 days", "il y a 2 heures"), turned into a
// half-open period [since, until) in the local zone of the caller's now, and the one-line
// explanation of such a period. Weeks begin on Monday.
//
// The word tables and every compiled pattern are built once, on first use, and read-only
// afterwards, so any thread may call these functions; ExtractPeriod works on its caller's matcher
// and consumes the words it understood. No pattern is compiled on the request path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/format.h"
#include "assistant/matcher.h"

namespace dovrik::assistant {

// The bounds of a period: since included, until excluded, either one optional.
struct Period {
  std::optional<ZonedTime> since;
  std::optional<ZonedTime> until;
  bool found = false;  // a form was taken and at least one bound is set
};

// Folded month forms (41) to month numbers 1 to 12, each matching only as a whole word.
const std::map<std::string, int, std::less<>>& MonthWords();
// Folded weekday names (14) to weekday numbers, Sunday 0 to Saturday 6.
const std::map<std::string, int, std::less<>>& WeekdayWords();

// Calendar operations in the zone of t. Years and months work on the calendar fields and a day
// past the month's end normalizes forward (one month before 31 March is 3 March in a common year);
// adding days keeps the clock time across a daylight-saving change; hours are exact. A local time
// that a change skipped gives the instant of the change, one shown twice its first occurrence.
ZonedTime AddYears(const ZonedTime& t, int64_t n);
ZonedTime AddMonths(const ZonedTime& t, int64_t n);
ZonedTime AddDays(const ZonedTime& t, int64_t n);
ZonedTime AddHours(const ZonedTime& t, int64_t n);
ZonedTime StartOfDay(const ZonedTime& t);
ZonedTime StartOfWeek(const ZonedTime& t);  // midnight of that week's Monday
ZonedTime StartOfMonth(const ZonedTime& t);
ZonedTime StartOfYear(const ZonedTime& t);

// t minus n of the unit, chosen by the word's first letters: "h" hours, "jour"/"day" days,
// "semaine"/"week" weeks, exactly "mois" or "month…" months, "an…"/"year…" years; nullopt for any
// other word.
std::optional<ZonedTime> UnitShift(const ZonedTime& t, std::string_view unit, int64_t n);

// Midnight on the 1st of the month that month_word names, in year_text when it reads, else in
// now's year; with past_when_bare and no year written, a result after now moves a year back.
ZonedTime MonthStartOf(std::string_view month_word, std::string_view year_text,
                       const ZonedTime& now, bool past_when_bare);

// text as a year: exactly 4 digits, from 1990 to now's year + 1.
std::optional<int> YearOf(std::string_view text, const ZonedTime& now);

// The first group pair (1, 2), (3, 4), … whose groups are both non-empty: its count (by
// ParseCount) and unit; nullopt when no pair qualifies or the count does not read.
struct CountAndUnit {
  int64_t count = 0;
  std::string unit;
};
std::optional<CountAndUnit> CountUnit(const Match& match);

// Whether word is a size unit or a time unit word, as a whole.
bool SizeOrTimeUnit(std::string_view word);

// Accepts a match whose group i is a year by YearOf and whose next word is no unit: "2048 mo" and
// "2023 jours" are quantities.
Accept AcceptYear(size_t i, const ZonedTime& now);

// Rejects the current-month and current-year forms when a month name or a year follows them ("du
// mois de mars", "de l' annee 2024").
bool NotQualified(const Match& match);

// Midnight at the start of the date that text writes ("2024-03-05", "5/3", "05/03/24", "5 mars",
// "march 5th 2024"), in now's zone; nullopt when it is no date. Two bare numbers are day first
// except for exactly "en", the other order being the second chance; a date without a year never
// lies after now (it moves one year back); a two-digit year is 20xx.
std::optional<ZonedTime> ParseDate(std::string_view text, std::string_view lang,
                                   const ZonedTime& now);

// The period that the first time form of the sentence gives, its words consumed; a sentence with
// no time words gives no period and consumes nothing. Never an error.
Period ExtractPeriod(Matcher& m, std::string_view lang, const ZonedTime& now);

// The one line explaining the period in lang ("added on 2026-03-05", "ajoutés entre le 02/03/2026
// et le 05/03/2026"): a bound shows its time when its hour or minute is not zero, the upper bound
// of a midnight shows the last day inside; "" when both bounds are absent.
std::string DescribePeriod(const std::optional<ZonedTime>& since,
                           const std::optional<ZonedTime>& until, std::string_view lang);

}  // namespace dovrik::assistant
