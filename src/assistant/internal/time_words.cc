/*
 * Turns time phrases of a French or English sentence into a half-open period from since up to, but
 * not including, until, and words such a period for display. ExtractPeriod offers the matcher to
 * one recogniser after another; the first that accepts takes its words and ends the search, so the
 * order of the calls is part of the grammar. The patterns are compiled once and shared, and the
 * recognisers read their groups by number. Shifts by days, weeks, months and years go through the
 * wall clock of the zone and end in At, which limits the result to the days that can be stored.
 */
#include "assistant/internal/time_words.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "assistant/fold.h"
#include "assistant/internal/lang.h"
#include "assistant/size_words.h"

namespace dovrik::assistant {
namespace {

namespace ch = std::chrono;

// Non-capturing, so the suffix can be put into any pattern without moving its group numbers. It is
// spelled without accents, like the other patterns here.
constexpr std::string_view kOrdinalSuffix = "(?:er|eme|st|nd|rd|th)?";
// Each alternative must begin with a prefix that UnitShift knows. A unit added only here would
// match, but the shift would fail and the callers would fall back to now.
constexpr std::string_view kTimeUnitAlternation =
    "heures?|hours?|h|jours?|days?|semaines?|weeks?|mois|months?|annees?|ans?|years?";
// Four digits at most, which bounds how far a count can shift a date. The words must also be known
// to ParseCount, since the recognisers refuse a count it can't read.
constexpr std::string_view kCountAlternation =
    "\\d{1,4}|un|une|deux|trois|quatre|cinq|six|sept|huit|neuf|dix|douze|quinze|vingt|trente|one|"
    "two|three|four|five|seven|eight|nine|ten|twelve|fifteen|twenty|thirty";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Reads a number only when the whole text is digits: empty text, a sign, a trailing character as
// in "12a" and a value beyond 64 bits all give nullopt.
std::optional<int64_t> ReadInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The calendar day without its zone, so that adding days to it counts dates and not spans of 24
// hours.
ch::local_days DayOf(const core::CivilTime& c) {
  return ch::local_days(ch::year(c.year) / ch::month(c.month) / ch::day(c.day));
}

// The days whose instants a core::Time (64-bit nanoseconds) holds, narrowed so that the span
// between any two of them fits one too: "il y a 9999 ans" or a written year 9999 would overflow.
// No task is older than 1970.
constexpr ch::local_days kFirstDay{ch::year(1970) / 1 / 1};
// A signed 64-bit count of nanoseconds from 1970 ends during 2262, so 2261 is the last whole year.
// ParseDate refuses later years, while At clamps to the last day.
constexpr int kLastYear = 2261;
constexpr ch::local_days kLastDay{ch::year(kLastYear) / 12 / 31};

// The instant that zone's clocks show at day + clock, the day clamped to the days a core::Time
// holds; day may come from a normalized overflow.
ZonedTime At(const platform::Zone& zone, ch::local_days day, ch::nanoseconds clock) {
  // Clamps before the fields are split. "9999 ans" back from 2025 gives the year -7974, which
  // becomes 1 January 1970 with the clock time kept.
  day = std::clamp(day, kFirstDay, kLastDay);
  const ch::year_month_day ymd(day);
  const auto hms = ch::hh_mm_ss<ch::nanoseconds>(clock);
  core::CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(hms.hours().count());
  c.minute = static_cast<unsigned>(hms.minutes().count());
  c.second = static_cast<unsigned>(hms.seconds().count());
  c.nanos = hms.subseconds().count();
  auto t = zone.FromCivil(c);
  // Normalized fields always name a wall time; the fallback only guards a tzdata fault.
  return {t ? *t : core::Time(day.time_since_epoch() + clock), zone};
}

// The time shown on the wall clock, counted from midnight. On a day when the clocks change this is
// not the time elapsed since midnight.
ch::nanoseconds ClockOf(const core::CivilTime& c) {
  return ch::hours(c.hour) + ch::minutes(c.minute) + ch::seconds(c.second) +
         ch::nanoseconds(c.nanos);
}

// Midnight of year/month/day with the day allowed past the month's end.
ZonedTime Midnight(const platform::Zone& zone, int year, int64_t month, int64_t day) {
  // Adding months as a duration carries over the year's end: month 13 of 2024 is January 2025.
  const ch::year_month ym = ch::year(year) / ch::month(1) + ch::months(month - 1);
  const ch::local_days first(ym / ch::day(1));
  return At(zone, first + ch::days(day - 1), ch::nanoseconds(0));
}

// Moves by months and keeps the day number and the clock. A day the target month lacks runs on
// into the next one: 31 March 2025 less one month is 1 February plus 30 days, so 3 March. Starts
// of months and years have day 1 and move exactly.
ZonedTime ShiftMonths(const ZonedTime& t, int64_t n) {
  const core::CivilTime c = t.Civil();
  const ch::year_month ym = ch::year(c.year) / ch::month(c.month) + ch::months(n);
  const ch::local_days first(ym / ch::day(1));
  return At(t.zone, first + ch::days(c.day - 1), ClockOf(c));
}

int WeekdayOf(const ZonedTime& t) {
  return static_cast<int>(ch::weekday(DayOf(t.Civil())).c_encoding());
}

// The strings are fragments for the patterns below them. They must hold no capturing group,
// because the recognisers count on a date, month or weekday being exactly the one group wrapped
// around it.
struct TimePatterns {
  std::string month_alternation;
  std::string weekday_alternation;
  std::string date_pattern;
  std::unique_ptr<const RE2> unit_word;
  std::unique_ptr<const RE2> two_dates, two_days;
  std::unique_ptr<const RE2> newer_fr, older_fr, newer_en, older_en;
  std::unique_ptr<const RE2> ago, since_yesterday, this_morning, since_weekday;
  // The order is tied to the group tables in LastAmount; a form added or moved here must be
  // changed there too.
  std::unique_ptr<const RE2> last_amount[6];
  std::unique_ptr<const RE2> past_unit;
  std::unique_ptr<const RE2> day_before_yesterday, today, yesterday, last_week, this_week,
      last_month, this_month, last_year, this_year;
  std::unique_ptr<const RE2> two_years, since_date, before_date, since_month, since_year,
      before_month, before_year;
  std::unique_ptr<const RE2> one_date, last_named_month, a_month, a_year, a_weekday, recently;
};

// Compiles on the first call; initialising a local static is thread-safe. The object is never
// deleted, so it can still be used while the program exits.
const TimePatterns& TimeForms() {
  static const TimePatterns* patterns = [] {
    auto* p = new TimePatterns;
    const std::string count(kCountAlternation);
    const std::string count_article = count + "|a|an";
    const std::string unit(kTimeUnitAlternation);
    const std::string ord(kOrdinalSuffix);
    p->month_alternation = AlternationOf(MonthWords());
    p->weekday_alternation = AlternationOf(WeekdayWords());
    const std::string& month = p->month_alternation;
    const std::string& weekday = p->weekday_alternation;
    // Year first, then three numbers, two numbers, day and month name, month name and day. Three
    // numbers stand before two, so that the year of "12/05/2024" is tried as part of the date. A
    // period is allowed only in the three-number form, which keeps "3.5" from being a date.
    p->date_pattern =
        "\\d{4}-\\d{1,2}-\\d{1,2}|\\d{1,2}[/.]\\d{1,2}[/.]\\d{2,4}|\\d{1,2}/\\d{1,2}|\\d{1,2}" +
        ord + " (?:of )?(?:" + month + ")(?: \\d{4})?|(?:" + month + ") \\d{1,2}" + ord +
        "(?: \\d{4})?";
    const std::string& date = p->date_pattern;
    p->unit_word = std::make_unique<RE2>("^(?:" + unit + ")$");

    // An opening word is required: two dates joined by "to" alone are not a range here. Both
    // fragments capture nothing, so the dates stay groups 1 and 2.
    const std::string from = "(?:entre (?:le )?|du |between (?:the )?|from (?:the )?)";
    const std::string to = " (?:et (?:le )?|au |and (?:the )?|to (?:the )?|- )";
    p->two_dates = Rx(from + "(" + date + ")" + to + "(" + date + ")");
    p->two_days =
        Rx(from + "(\\d{1,2})" + ord + to + "(\\d{1,2})" + ord + " (" + month + ")(?: (\\d{4}))?");
    // Each use adds two groups, the count and then the unit. In patterns with several branches
    // only the branch that matched fills its pair, and CountUnit looks for that one. The articles
    // "a" and "an" count as a number only in the English forms.
    const std::string cu = "(" + count + ") (" + unit + ")";
    const std::string cau = "(" + count_article + ") (" + unit + ")";
    // The patterns expect a space after an elided "d'" or "l'", here and in forms such as "l'
    // annee".
    p->newer_fr = Rx("(?:datant |agee?s? )?(?:de |d' )?(?:il y a )?moins (?:de |d' )" + cu);
    p->older_fr = Rx("(?:datant |agee?s? )?(?:de |d' )?(?:il y a )?plus (?:de |d' )" + cu +
                     "|plus (?:vieux|vieille|vieilles|anciens?|anciennes?) que " + cu);
    p->newer_en =
        Rx("(?:less|fewer|not more) than " + cau + " (?:old|ago)|(?:newer|younger) than " + cau +
           "|(?:under|at most) " + cau + " old");
    p->older_en = Rx("(?:more|over) than " + cau + " (?:old|ago)|older than " + cau +
                     "|(?:over|at least) " + cau + " old");
    p->ago = Rx("il y a " + cu + "|" + cau + " ago");
    p->since_yesterday = Rx("(?:depuis|since) (?:hier|yesterday)");
    p->this_morning = Rx("(?:depuis |since )?(?:ce matin|this morning)");
    p->since_weekday = Rx("(?:depuis|since) (?:le |last )?(" + weekday + ")(?: dernier)?");
    const std::string over_fr =
        "depuis|ces|les|dans les|au cours des|pendant les|sur les|durant les";
    // Optional only where "dernier" already marks the phrase as a time. The form without that word
    // needs one of these openings, or a bare "3 jours" would become a period.
    const std::string over_fr_opt =
        "(?:depuis |ces |les |dans les |au cours des |pendant les |sur les |durant les )?";
    p->last_amount[0] = Rx("(?:since|depuis) " + cu + "(?: ago)?");
    p->last_amount[1] = Rx("(?:" + over_fr + ") (" + count + ") (?:derniers? |dernieres? )?(" +
                           unit + ")(?: derniers?| dernieres?)?");
    p->last_amount[2] = Rx(over_fr_opt + "(?:derniers?|dernieres?) " + cu);
    // The form without a count: group 1 is the unit here, not the count.
    p->last_amount[3] = Rx(over_fr_opt + "(?:la |le |l' )?(?:derniers?|dernieres?) (" + unit + ")");
    p->last_amount[4] =
        Rx("(?:in|within|over|during|for) the (?:last|past) (?:(" + count + ") )?(" + unit + ")");
    p->last_amount[5] = Rx("(?:the )?(?:last|past) " + cu);
    p->past_unit = Rx("(?:the )?past (hour|day|week|month|year)");
    p->day_before_yesterday = Rx("avant-hier|avant hier|(?:the )?day before yesterday(?:'s)?");
    p->today = Rx("aujourd'hui|aujourdhui|today(?:'s)?|ce jour|du jour|of the day");
    p->yesterday = Rx("hier|yesterday(?:'s)?");
    p->last_week =
        Rx("(?:la |l' )?semaine (?:derniere|passee|precedente)|(?:last|previous) week(?:'s)?");
    p->this_week = Rx(
        "cette semaine(?:-ci| ci)?|this week(?:'s)?|(?:la )?semaine en cours|de la semaine|of the "
        "week");
    p->last_month = Rx("(?:le )?mois (?:dernier|passe|precedent)|(?:last|previous) month(?:'s)?");
    p->this_month =
        Rx("ce mois(?:-ci| ci)?|this month(?:'s)?|(?:le )?mois en cours|du mois|of the month");
    p->last_year = Rx("(?:l' )?annee (?:derniere|passee|precedente)|(?:last|previous) year(?:'s)?");
    p->this_year =
        Rx("cette annee|this year(?:'s)?|(?:l' )?annee en cours|de l' annee|of the year");
    p->two_years =
        Rx("(?:entre |between |de |from |du )(?:l' annee |the year )?(\\d{4}) (?:et |and |a |to "
           "|au |- "
           ")(?:l' annee |the year )?(\\d{4})");
    // Group 1 keeps the opening word, because AfterPrefix decides from it whether the day itself
    // belongs to the period. before_date does the same for BeforePrefix.
    p->since_date =
        Rx("(depuis (?:le )?|a partir du |a partir de |a partir d' |since (?:the )?|starting (?:on "
           ")?(?:the )?|apres (?:le )?|after (?:the )?)(" +
           date + ")");
    p->before_date = Rx(
        "(avant (?:le )?|before (?:the )?|jusqu' ?au |jusqu' ?a |until (?:the )?|till |up to )(" +
        date + ")");
    p->since_month =
        Rx("(depuis|a partir de|a partir d'|since|starting|apres|after) (?:le mois d' |le mois de "
           "|the "
           "month of )?(" +
           month + ")(?: (\\d{4}))?");
    p->since_year =
        Rx("(depuis|since|a partir de|starting|apres|after) (?:l' annee |the year )?(\\d{4})");
    p->before_month =
        Rx("(avant|before|jusqu' ?en|jusqu' ?a|jusqu' ?au mois d'|jusqu' ?au mois "
           "de|until|till|through) (?:le mois d' |le mois de |the month of )?(" +
           month + ")(?: (\\d{4}))?");
    p->before_year = Rx(
        "(avant|before|jusqu' ?en|jusqu' ?a|until|till|through) (?:l' annee |the year )?(\\d{4})");
    p->one_date = Rx("(?:le |on (?:the )?|du |of (?:the )?|from (?:the )?)?(" + date + ")");
    p->last_named_month =
        Rx("(?:en |in )?(" + month + ") (?:dernier|passe)|(?:last|past) (" + month + ")");
    // A month name alone is not enough, since "may" and "march" are ordinary words too: it needs a
    // preposition before it or a year after it. The month and year are groups 1 and 2 in the first
    // case, 3 and 4 in the second.
    p->a_month = Rx(
        "(?:en |in |au mois d' |au mois de |du mois d' |du mois de |d' |de |of |during |from )(" +
        month + ")(?: (\\d{4}))?|(" + month + ") (\\d{4})");
    // A bare number is not read as a year; a word for year or a preposition must come first.
    p->a_year =
        Rx("(?:(?:en|in|during|of|de|from|durant|pendant) )?(?:l' annee|the year|annee|year) "
           "(\\d{4})|(?:en|in|during|of|de|from|durant|pendant) (\\d{4})");
    p->a_weekday = Rx("(?:(?:ce |le |on |last |dernier )?(" + weekday + ")(?: dernier)?)");
    p->recently = Rx("recents?|recentes?|recemment|recently|recent");
    return p;
  }();
  return *patterns;
}

// [since, until), found.
Period Span(const ZonedTime& since, const ZonedTime& until) { return {since, until, true}; }

// These words leave out what they name: "after 3 May" starts on 4 May, while "since 3 May" starts
// on 3 May.
bool AfterPrefix(std::string_view group) {
  return StartsWith(group, "apres") || StartsWith(group, "after");
}
// These words end the period where the named day, month or year starts. The other closing words
// include it: "before 3 May" ends at 3 May 00:00, "until 3 May" at 4 May 00:00.
bool BeforePrefix(std::string_view group) {
  return StartsWith(group, "avant") || StartsWith(group, "before");
}

// The two dates in either order, both days included.
Period Between(const ZonedTime& a, const ZonedTime& b) {
  const bool a_first = a.time <= b.time;
  // The end is exclusive, hence the extra day: 5 May and 2 May give 2 May up to 6 May 00:00.
  return Span(a_first ? a : b, AddDays(a_first ? b : a, 1));
}

// The start t of "the last count units": exact for hours, else the day after the shifted day.
ZonedTime LastStart(const ZonedTime& now, std::string_view unit, int64_t count) {
  // A count of 0 would put the start at tomorrow and leave an empty period, so it is read as 1.
  // For days, the extra day below makes today count: 7 days on 10 May shift to 3 May and start on
  // 4 May, which is seven dates with today.
  if (count <= 0) count = 1;
  ZonedTime t = UnitShift(now, unit, count).value_or(now);
  if (!StartsWith(unit, "h")) t = AddDays(StartOfDay(t), 1);
  return t;
}

// Days from today back to the named weekday, 0 when it is today. On a Wednesday (3), "vendredi"
// (5) gives (3 - 5 + 7) % 7 = 5. Adding 7 keeps the remainder from being negative.
int WeekdayBack(const ZonedTime& today, std::string_view name) {
  auto it = WeekdayWords().find(name);
  const int w = it == WeekdayWords().end() ? 0 : it->second;
  return (WeekdayOf(today) - w + 7) % 7;
}

std::optional<Period> TwoDates(Matcher& m, std::string_view lang, const ZonedTime& now) {
  std::optional<ZonedTime> a, b;
  // The dates are parsed inside the test, so a range with an unreadable date is not accepted and
  // its words stay for the later recognisers.
  auto taken = m.TakeIf(*TimeForms().two_dates, [&](const Match& match) {
    a = ParseDate(match.Group(1), lang, now);
    b = ParseDate(match.Group(2), lang, now);
    return a && b;
  });
  if (!taken) return std::nullopt;
  return Between(*a, *b);
}

// Consumes its words even when the days make no date ("between the 30 and 31 february").
std::optional<Period> TwoDays(Matcher& m, std::string_view lang, const ZonedTime& now) {
  auto match = m.TakeIf(*TimeForms().two_days);
  if (!match) return std::nullopt;
  std::string month(match->Group(3));
  if (!match->Group(4).empty()) month += " " + std::string(match->Group(4));
  // The month and year are written once but belong to both days: "du 3 au 12 mars 2024" is read as
  // "3 mars 2024" and "12 mars 2024".
  auto a = ParseDate(std::string(match->Group(1)) + " " + month, lang, now);
  auto b = ParseDate(std::string(match->Group(2)) + " " + month, lang, now);
  if (!a || !b) return std::nullopt;
  return Between(*a, *b);
}

std::optional<Period> NewerOrOlder(Matcher& m, const ZonedTime& now) {
  const ZonedTime tomorrow = AddDays(StartOfDay(now), 1);
  const struct {
    const RE2* pattern;
    bool newer;
  } forms[] = {{TimeForms().newer_fr.get(), true},
               {TimeForms().older_fr.get(), false},
               {TimeForms().newer_en.get(), true},
               {TimeForms().older_en.get(), false}};
  for (const auto& form : forms) {
    // The test guarantees that CountUnit has a value when it is read again below.
    auto match = m.TakeIf(*form.pattern, [](const Match& x) { return CountUnit(x).has_value(); });
    if (!match) continue;
    const CountAndUnit cu = *CountUnit(*match);
    const ZonedTime t = LastStart(now, cu.unit, cu.count);
    if (form.newer) return Span(t, tomorrow);
    // Older and newer share the boundary t: on 10 May, "older than 7 days" ends where "newer than
    // 7 days" starts, at 4 May 00:00.
    return Period{std::nullopt, t, true};
  }
  return std::nullopt;
}

// Reads "n units ago" as the whole calendar unit that holds that moment, not as a length up to
// now. On Wednesday 14 May 2025, two weeks ago is 30 April, which gives Monday 28 April up to
// Monday 5 May.
std::optional<Period> Ago(Matcher& m, const ZonedTime& now) {
  auto pair = [](const Match& x) {
    // The French branch fills groups 1 and 2, the English one 3 and 4.
    return x.Group(1).empty() ? std::pair(x.Group(3), x.Group(4))
                              : std::pair(x.Group(1), x.Group(2));
  };
  auto match = m.TakeIf(*TimeForms().ago,
                        [&](const Match& x) { return ParseCount(pair(x).first).has_value(); });
  if (!match) return std::nullopt;
  const auto [count_text, unit] = pair(*match);
  const ZonedTime t = UnitShift(now, unit, *ParseCount(count_text)).value_or(now);
  // Hours get a margin of one hour on both sides: at 15:20, "3 hours ago" is 11:20 up to 13:20.
  if (StartsWith(unit, "h")) return Span(AddHours(t, -1), AddHours(t, 1));
  if (StartsWith(unit, "semaine") || StartsWith(unit, "week")) {
    const ZonedTime start = StartOfWeek(t);
    return Span(start, AddDays(start, 7));
  }
  if (unit == "mois" || StartsWith(unit, "month")) {
    const ZonedTime start = StartOfMonth(t);
    return Span(start, AddMonths(start, 1));
  }
  if (StartsWith(unit, "an") || StartsWith(unit, "year")) {
    const ZonedTime start = StartOfYear(t);
    return Span(start, AddYears(start, 1));
  }
  // The units left over are days.
  const ZonedTime start = StartOfDay(t);
  return Span(start, AddDays(start, 1));
}

// Periods that run up to the end of today. "La derniere semaine" is taken here as seven days with
// today, while "la semaine derniere" is left to Named as the previous calendar week.
std::optional<Period> LastAmount(Matcher& m, const ZonedTime& now) {
  const ZonedTime tomorrow = AddDays(StartOfDay(now), 1);
  // Count group (0 for none) and unit group of each form.
  const int count_group[6] = {1, 1, 1, 0, 1, 1};
  const int unit_group[6] = {2, 2, 2, 1, 2, 2};
  for (int i = 0; i < 6; ++i) {
    const int cg = count_group[i];
    // An absent count is accepted, but one that is present must be readable, because it is
    // dereferenced below.
    auto match = m.TakeIf(*TimeForms().last_amount[i], [&](const Match& x) {
      return cg == 0 || x.Group(cg).empty() || ParseCount(x.Group(cg)).has_value();
    });
    if (!match) continue;
    const std::string_view unit = match->Group(unit_group[i]);
    int64_t count = 1;
    // Without a count, a plural "jours" or "days" means seven of them, so "ces derniers jours"
    // covers a week; other units count once.
    if (cg != 0 && !match->Group(cg).empty()) {
      count = *ParseCount(match->Group(cg));
    } else if (unit == "jours" || unit == "days") {
      count = 7;
    }
    return Span(LastStart(now, unit, count), tomorrow);
  }
  return std::nullopt;
}

std::optional<Period> Named(Matcher& m, const ZonedTime& now) {
  const ZonedTime today = StartOfDay(now);
  const ZonedTime tomorrow = AddDays(today, 1);
  const ZonedTime week = StartOfWeek(now);
  const ZonedTime month = StartOfMonth(now);
  const ZonedTime year = StartOfYear(now);
  const TimePatterns& p = TimeForms();
  // Must come before yesterday, whose words are part of this phrase; otherwise "avant-hier" could
  // be taken as "hier".
  if (m.TakeIf(*p.day_before_yesterday)) return Span(AddDays(today, -2), AddDays(today, -1));
  if (m.TakeIf(*p.today)) return Span(today, tomorrow);
  if (m.TakeIf(*p.yesterday)) return Span(AddDays(today, -1), today);
  // The last week, month and year are each tried before the current one, because "de la semaine
  // derniere" also holds "de la semaine", which means this week.
  if (m.TakeIf(*p.last_week)) return Span(AddDays(week, -7), week);
  // Periods still running stop at the end of today, not at the end of the week, month or year.
  if (m.TakeIf(*p.this_week)) return Span(week, tomorrow);
  if (m.TakeIf(*p.last_month)) return Span(AddMonths(month, -1), month);
  if (m.TakeIf(*p.this_month, NotQualified)) return Span(month, tomorrow);
  if (m.TakeIf(*p.last_year)) return Span(AddYears(year, -1), year);
  if (m.TakeIf(*p.this_year, NotQualified)) return Span(year, tomorrow);
  return std::nullopt;
}

std::optional<Period> TwoYears(Matcher& m, const ZonedTime& now) {
  std::optional<int> a, b;
  // A unit after the second number shows that the numbers are amounts and not years, so the match
  // is refused.
  auto taken = m.TakeIf(*TimeForms().two_years, [&](const Match& x) {
    a = YearOf(x.Group(1), now);
    b = YearOf(x.Group(2), now);
    return a && b && !SizeOrTimeUnit(x.next);
  });
  if (!taken) return std::nullopt;
  // Accepts the years in either order and includes both: 2021 and 2023 give 1 January 2021 up to 1
  // January 2024.
  return Span(Midnight(now.zone, std::min(*a, *b), 1, 1),
              Midnight(now.zone, std::max(*a, *b) + 1, 1, 1));
}

// Fills the two bounds independently, so one sentence may give either or both. On each side a full
// date is tried first, then a month, then a year.
std::optional<Period> SinceAndBefore(Matcher& m, std::string_view lang, const ZonedTime& now) {
  const TimePatterns& p = TimeForms();
  Period period;
  auto reads_date = [&](const Match& x) { return ParseDate(x.Group(2), lang, now).has_value(); };
  if (auto x = m.TakeIf(*p.since_date, reads_date)) {
    const ZonedTime date = *ParseDate(x->Group(2), lang, now);
    period.since = AfterPrefix(x->Group(1)) ? AddDays(date, 1) : date;
  }
  if (auto x = m.TakeIf(*p.before_date, reads_date)) {
    const ZonedTime date = *ParseDate(x->Group(2), lang, now);
    period.until = BeforePrefix(x->Group(1)) ? date : AddDays(date, 1);
  }
  // Skipped once a date was found. The date must go first, or "since may 3" would be taken as
  // "since may" with the 3 left over.
  if (!period.since) {
    if (auto x = m.TakeIf(*p.since_month)) {
      // A bare month after "since" lies in the past: in May, "since october" means last year's
      // October.
      const ZonedTime start = MonthStartOf(x->Group(2), x->Group(3), now, true);
      period.since = AfterPrefix(x->Group(1)) ? AddMonths(start, 1) : start;
    } else if (auto y = m.TakeIf(*p.since_year, AcceptYear(2, now))) {
      // "Since 2022" starts on 1 January 2022, "after 2022" on 1 January 2023.
      const int year = *YearOf(y->Group(2), now) + (AfterPrefix(y->Group(1)) ? 1 : 0);
      period.since = Midnight(now.zone, year, 1, 1);
    }
  }
  if (!period.until) {
    if (auto x = m.TakeIf(*p.before_month)) {
      // A bare month may lie ahead here: in May, "before october" ends at this year's October.
      const ZonedTime start = MonthStartOf(x->Group(2), x->Group(3), now, false);
      period.until = BeforePrefix(x->Group(1)) ? start : AddMonths(start, 1);
    } else if (auto y = m.TakeIf(*p.before_year, AcceptYear(2, now))) {
      const int year = *YearOf(y->Group(2), now) + (BeforePrefix(y->Group(1)) ? 0 : 1);
      period.until = Midnight(now.zone, year, 1, 1);
    }
  }
  if (!period.since && !period.until) return std::nullopt;
  period.found = true;
  return period;
}

std::optional<Period> OneDate(Matcher& m, std::string_view lang, const ZonedTime& now) {
  // The opening word is optional, so this recogniser must run after SinceAndBefore; it would
  // otherwise take the date out of "avant le 3 mai".
  auto x = m.TakeIf(*TimeForms().one_date,
                    [&](const Match& x) { return ParseDate(x.Group(1), lang, now).has_value(); });
  if (!x) return std::nullopt;
  const ZonedTime date = *ParseDate(x->Group(1), lang, now);
  return Span(date, AddDays(date, 1));
}

int MonthNumber(std::string_view word) {
  auto it = MonthWords().find(word);
  // The patterns are built from the same table, so a word they matched is found; January is the
  // fallback for another word.
  return it == MonthWords().end() ? 1 : it->second;
}

std::optional<Period> LastNamedMonth(Matcher& m, const ZonedTime& now) {
  auto x = m.TakeIf(*TimeForms().last_named_month);
  if (!x) return std::nullopt;
  const int month = MonthNumber(x->Group(1).empty() ? x->Group(2) : x->Group(1));
  const core::CivilTime c = now.Civil();
  // The current month counts as not yet past: in May 2025, "last march" is March 2025, but "last
  // may" is May 2024.
  const int year = c.year - (month >= static_cast<int>(c.month) ? 1 : 0);
  const ZonedTime start = Midnight(now.zone, year, month, 1);
  return Span(start, AddMonths(start, 1));
}

std::optional<Period> AMonth(Matcher& m, const ZonedTime& now) {
  auto x = m.TakeIf(*TimeForms().a_month);
  if (!x) return std::nullopt;
  const bool first = !x->Group(1).empty();
  const int month = MonthNumber(first ? x->Group(1) : x->Group(3));
  const std::string_view year_text = first ? x->Group(2) : x->Group(4);
  const auto written = ReadInt(year_text);
  ZonedTime start =
      Midnight(now.zone, written ? static_cast<int>(*written) : now.Civil().year, month, 1);
  // Without a year, a month that has not begun moves back one year. The current month stays, as
  // its first day is not after now.
  if (!written && start.time > now.time) start = AddYears(start, -1);
  return Span(start, AddMonths(start, 1));
}

std::optional<Period> AYear(Matcher& m, const ZonedTime& now) {
  auto group = [](const Match& x) { return x.Group(1).empty() ? x.Group(2) : x.Group(1); };
  auto x = m.TakeIf(*TimeForms().a_year, [&](const Match& x) {
    return YearOf(group(x), now).has_value() && !SizeOrTimeUnit(x.next);
  });
  if (!x) return std::nullopt;
  const int year = *YearOf(group(*x), now);
  return Span(Midnight(now.zone, year, 1, 1), Midnight(now.zone, year + 1, 1, 1));
}

std::optional<Period> AWeekday(Matcher& m, const ZonedTime& now) {
  auto x = m.TakeIf(*TimeForms().a_weekday);
  if (!x) return std::nullopt;
  const ZonedTime today = StartOfDay(now);
  int back = WeekdayBack(today, x->Group(1));
  // On a Friday, "vendredi" is today and "vendredi dernier" a week earlier. On other days both
  // mean the nearest Friday behind.
  if (back == 0 && (ContainsWord(x->Group(0), "dernier") || ContainsWord(x->Group(0), "last"))) {
    back = 7;
  }
  const ZonedTime start = AddDays(today, -back);
  return Span(start, AddDays(start, 1));
}

std::string Bound(std::string_view lang, const ZonedTime& t) {
  const core::CivilTime c = t.Civil();
  std::string text = FormatDate(lang, t);
  // Midnight is left out, so bounds made of whole days print as a date alone; seconds are not
  // shown.
  if (c.hour != 0 || c.minute != 0) text += fmt::format(" {:02}:{:02}", c.hour, c.minute);
  return text;
}

}  // namespace

// The table supplies both the month alternation of the patterns and the numbers, so a word added
// here is at once read in all date forms. Keys must be lower case and without accents.
const std::map<std::string, int, std::less<>>& MonthWords() {
  static const auto* words = new std::map<std::string, int, std::less<>>{
      {"janvier", 1},   {"janv", 1},      {"january", 1},  {"jan", 1},       {"fevrier", 2},
      {"fevr", 2},      {"fev", 2},       {"february", 2}, {"feb", 2},       {"mars", 3},
      {"march", 3},     {"mar", 3},       {"avril", 4},    {"avr", 4},       {"april", 4},
      {"apr", 4},       {"mai", 5},       {"may", 5},      {"juin", 6},      {"june", 6},
      {"jun", 6},       {"juillet", 7},   {"juil", 7},     {"july", 7},      {"jul", 7},
      {"aout", 8},      {"august", 8},    {"aug", 8},      {"septembre", 9}, {"september", 9},
      {"sep", 9},       {"sept", 9},      {"octobre", 10}, {"october", 10},  {"oct", 10},
      {"novembre", 11}, {"november", 11}, {"nov", 11},     {"decembre", 12}, {"december", 12},
      {"dec", 12}};
  return *words;
}

// The numbers must agree with WeekdayOf, Sunday 0 to Saturday 6, because WeekdayBack subtracts one
// from the other.
const std::map<std::string, int, std::less<>>& WeekdayWords() {
  static const auto* words = new std::map<std::string, int, std::less<>>{
      {"dimanche", 0}, {"sunday", 0},   {"lundi", 1},     {"monday", 1},  {"mardi", 2},
      {"tuesday", 2},  {"mercredi", 3}, {"wednesday", 3}, {"jeudi", 4},   {"thursday", 4},
      {"vendredi", 5}, {"friday", 5},   {"samedi", 6},    {"saturday", 6}};
  return *words;
}

// Shifts by twelve months a year, so 29 February 2024 plus one year is 1 March 2025.
ZonedTime AddYears(const ZonedTime& t, int64_t n) { return ShiftMonths(t, 12 * n); }
ZonedTime AddMonths(const ZonedTime& t, int64_t n) { return ShiftMonths(t, n); }

// Counts calendar days and keeps the wall-clock time, even across a day of 23 or 25 hours.
ZonedTime AddDays(const ZonedTime& t, int64_t n) {
  const core::CivilTime c = t.Civil();
  return At(t.zone, DayOf(c) + ch::days(n), ClockOf(c));
}

// Adds elapsed time, so the wall clock may move by a different amount across a clock change. The
// result does not pass through the clamp of At.
ZonedTime AddHours(const ZonedTime& t, int64_t n) { return {t.time + ch::hours(n), t.zone}; }

ZonedTime StartOfDay(const ZonedTime& t) {
  return At(t.zone, DayOf(t.Civil()), ch::nanoseconds(0));
}

ZonedTime StartOfWeek(const ZonedTime& t) {
  // Weeks start on Monday: (weekday + 6) % 7 gives 0 for Monday, 2 for Wednesday and 6 for Sunday.
  return AddDays(StartOfDay(t), -((WeekdayOf(t) + 6) % 7));
}

ZonedTime StartOfMonth(const ZonedTime& t) {
  const core::CivilTime c = t.Civil();
  return Midnight(t.zone, c.year, c.month, 1);
}

ZonedTime StartOfYear(const ZonedTime& t) { return Midnight(t.zone, t.Civil().year, 1, 1); }

// Goes back in time for a positive n. Prefixes cover singular and plural, and "an" also covers
// "annees"; an unknown unit gives nullopt.
std::optional<ZonedTime> UnitShift(const ZonedTime& t, std::string_view unit, int64_t n) {
  if (StartsWith(unit, "h")) return AddHours(t, -n);
  if (StartsWith(unit, "jour") || StartsWith(unit, "day")) return AddDays(t, -n);
  if (StartsWith(unit, "semaine") || StartsWith(unit, "week")) return AddDays(t, -7 * n);
  if (unit == "mois" || StartsWith(unit, "month")) return AddMonths(t, -n);
  if (StartsWith(unit, "an") || StartsWith(unit, "year")) return AddYears(t, -n);
  return std::nullopt;
}

// Without a written year the current one is used; past_when_bare then moves a month that has not
// begun back by one year.
ZonedTime MonthStartOf(std::string_view month_word, std::string_view year_text,
                       const ZonedTime& now, bool past_when_bare) {
  const auto written = year_text.empty() ? std::nullopt : ReadInt(year_text);
  const int year = written ? static_cast<int>(*written) : now.Civil().year;
  ZonedTime start = Midnight(now.zone, year, MonthNumber(month_word), 1);
  if (year_text.empty() && past_when_bare && start.time > now.time) start = AddYears(start, -1);
  return start;
}

// The upper limit follows the clock. In 2025 the range is 1990 to 2026, so 1080 and 2160 stay
// ordinary numbers.
std::optional<int> YearOf(std::string_view text, const ZonedTime& now) {
  if (text.size() != 4) return std::nullopt;
  const auto v = ReadInt(text);
  if (!v || *v < 1990 || *v > now.Civil().year + 1) return std::nullopt;
  return static_cast<int>(*v);
}

// Walks the pairs of groups and decides on the first one filled. "Under 3 days old" uses the third
// branch of its pattern, so groups 1 to 4 are empty and the pair is 5 and 6.
std::optional<CountAndUnit> CountUnit(const Match& match) {
  for (size_t i = 1; i + 1 < match.groups.size(); i += 2) {
    if (match.Group(i).empty() || match.Group(i + 1).empty()) continue;
    const auto count = ParseCount(match.Group(i));
    if (!count) return std::nullopt;
    return CountAndUnit{*count, std::string(match.Group(i + 1))};
  }
  return std::nullopt;
}

bool SizeOrTimeUnit(std::string_view word) {
  return SizeUnits().contains(word) || RE2::FullMatch(word, *TimeForms().unit_word);
}

// Makes a test that group i is a year and not an amount. It holds its own copy of now, so it does
// not depend on the caller's argument staying alive.
Accept AcceptYear(size_t i, const ZonedTime& now) {
  return [i, now](const Match& x) {
    return YearOf(x.Group(i), now).has_value() && !SizeOrTimeUnit(x.next);
  };
}

// Refuses "the month" or "the year" when the next word says which one. "Du mois" before "de mai"
// is left to AMonth, and "de l' annee" before "2023" to AYear.
bool NotQualified(const Match& match) {
  const std::string_view whole = match.Group(0);
  if ((whole.find("mois") != std::string_view::npos ||
       whole.find("month") != std::string_view::npos) &&
      (match.next == "de" || match.next == "d'" || match.next == "of")) {
    return false;
  }
  return !(match.next.size() == 4 && ReadInt(match.next).has_value());
}

// Reads a date as midnight in the zone of now, or gives nullopt. The text is tried as
// year-month-day, then as numbers with slashes or periods, then as words.
std::optional<ZonedTime> ParseDate(std::string_view text, std::string_view lang,
                                   const ZonedTime& now) {
  const int this_year = now.Civil().year;
  auto candidate = [&](int64_t year, int64_t month, int64_t day,
                       bool written) -> std::optional<ZonedTime> {
    // The ranges are checked before the calendar types are built, because those hold only small
    // numbers and could turn a large one into a valid month or day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970 || year > 9999 ||
        year > kLastYear) {
      return std::nullopt;
    }
    const ch::year_month_day ymd(ch::year(static_cast<int>(year)) /
                                 ch::month(static_cast<unsigned>(month)) /
                                 ch::day(static_cast<unsigned>(day)));
    // Refuses days that the month lacks, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    ZonedTime value = At(now.zone, ch::local_days(ymd), ch::nanoseconds(0));
    // A date without a year that is still ahead means last year's: on 10 May, "3 june" is 3 June
    // of the year before.
    if (!written && value.time > now.time) value = AddYears(value, -1);
    return value;
  };
  auto split = [](std::string_view s, std::string_view seps) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one step past the end to close the last part. Empty parts are kept.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  };
  // Unreadable text becomes 0, which candidate refuses as a month or a day.
  auto num = [](std::string_view s) { return ReadInt(s).value_or(0); };
  const bool month_first = lang == kEnglish;

  const auto dashed = split(text, "-");
  if (dashed.size() == 3 && dashed[0].size() == 4) {
    return candidate(num(dashed[0]), num(dashed[1]), num(dashed[2]), true);
  }
  const bool has_point = text.find('.') != std::string_view::npos;
  if ((has_point || text.find('/') != std::string_view::npos) &&
      text.find(' ') == std::string_view::npos) {
    std::vector<std::string_view> pieces;
    for (auto piece : split(text, "/.")) {
      if (!piece.empty()) pieces.push_back(piece);
    }
    // Day first except for "en", the other order as the second chance.
    auto either_order = [&](int64_t year, int64_t a, int64_t b, bool written) {
      // "03/04/2025" is 4 March for "en" and 3 April otherwise. When the first order makes no date
      // the other is tried, so "25/12/2024" is 25 December in both.
      const int64_t month = month_first ? a : b, day = month_first ? b : a;
      auto first = candidate(year, month, day, written);
      return first ? first : candidate(year, day, month, written);
    };
    // Two numbers joined by a period are refused, since they may be a decimal number.
    if (pieces.size() == 2 && !has_point) {
      return either_order(this_year, num(pieces[0]), num(pieces[1]), false);
    }
    if (pieces.size() == 3) {
      // Two-digit years belong to this century: 24 becomes 2024.
      const int64_t year = num(pieces[2]) + (pieces[2].size() == 2 ? 2000 : 0);
      return either_order(year, num(pieces[0]), num(pieces[1]), true);
    }
    return std::nullopt;
  }
  int64_t year = 0, month = 0, day = 0;
  for (std::string_view word : split(text, " \t\n\r\f\v")) {
    if (word.empty()) continue;
    while (!word.empty() && word.back() == ',') word.remove_suffix(1);
    if (word == "of" || word == "the") continue;
    // The month lookup must precede the stripping of ordinal letters, which would cut the end off
    // "march".
    if (auto it = MonthWords().find(word); it != MonthWords().end()) {
      month = it->second;
      continue;
    }
    // Drops the letters of the ordinal endings, so "1er", "2eme" and "3rd" become 1, 2 and 3. A
    // word made only of these letters ends up empty and makes the whole date unreadable.
    while (!word.empty() &&
           std::string_view("erdsthnm").find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
    }
    // The length tells the numbers apart: four digits are the year, anything else is the day.
    const auto v = ReadInt(word);
    if (!v) return std::nullopt;
    (word.size() == 4 ? year : day) = *v;
  }
  // A month with a year but no day, as in "mai 2024", is not a date; AMonth reads it.
  if (month == 0 || day == 0) return std::nullopt;
  if (year != 0) return candidate(year, month, day, true);
  return candidate(this_year, month, day, false);
}

// Returns one period, that of the first recogniser that accepts, or an empty one. Ranges and
// phrases with an opening word come before the single dates, months and weekdays they contain, so
// moving a call changes what a sentence means.
Period ExtractPeriod(Matcher& m, std::string_view lang, const ZonedTime& now) {
  const TimePatterns& p = TimeForms();
  const ZonedTime today = StartOfDay(now);
  const ZonedTime tomorrow = AddDays(today, 1);
  if (auto r = TwoDates(m, lang, now)) return *r;
  if (auto r = TwoDays(m, lang, now)) return *r;
  if (auto r = NewerOrOlder(m, now)) return *r;
  if (auto r = Ago(m, now)) return *r;
  // Must run before Named, which would read the "yesterday" in it as that one day, ending at
  // midnight today.
  if (m.TakeIf(*p.since_yesterday)) return Span(AddDays(today, -1), tomorrow);
  if (m.TakeIf(*p.this_morning)) return Span(today, tomorrow);
  if (auto x = m.TakeIf(*p.since_weekday)) {
    return Span(AddDays(today, -WeekdayBack(today, x->Group(1))), tomorrow);
  }
  if (auto r = LastAmount(m, now)) return *r;
  if (auto x = m.TakeIf(*p.past_unit)) {
    // The pattern yields a singular, and the added "s" is what the comparison with "hours" relies
    // on. "Past week" on 10 May gives 4 May up to 11 May.
    const std::string unit = std::string(x->Group(1)) + "s";
    ZonedTime t = UnitShift(now, unit, 1).value_or(now);
    if (unit != "hours") t = AddDays(StartOfDay(t), 1);
    return Span(t, tomorrow);
  }
  if (auto r = Named(m, now)) return *r;
  if (auto r = TwoYears(m, now)) return *r;
  if (auto r = SinceAndBefore(m, lang, now)) return *r;
  if (auto r = OneDate(m, lang, now)) return *r;
  if (auto r = LastNamedMonth(m, now)) return *r;
  if (auto r = AMonth(m, now)) return *r;
  if (auto r = AYear(m, now)) return *r;
  if (auto r = AWeekday(m, now)) return *r;
  // Today and the six days before it, seven dates in all.
  if (m.TakeIf(*p.recently)) return Span(AddDays(today, -6), tomorrow);
  return {};
}

// Words the bounds for the user, who reads an end day as included, although until is exclusive.
// Without any bound the text is empty.
std::string DescribePeriod(const std::optional<ZonedTime>& since,
                           const std::optional<ZonedTime>& until, std::string_view lang) {
  static const Text kOneDay{"added on %s", "ajoutés le %s"};
  static const Text kBetween{"added between %s and %s", "ajoutés entre le %s et le %s"};
  static const Text kSince{"added since %s", "ajoutés depuis le %s"};
  static const Text kBefore{"added before %s", "ajoutés avant le %s"};
  if (since && until) {
    // One nanosecond before the end lies in the last day that still belongs to the period.
    const ZonedTime last_day = StartOfDay({until->time - ch::nanoseconds(1), until->zone});
    // A period that starts at midnight and stays within that date is named by the date alone: 3
    // May up to 4 May reads as "added on" 3 May.
    if (until->time <= since->time + ch::hours(24) && StartOfDay(*since).time == since->time &&
        last_day.time == since->time) {
      return kOneDay.Inf(lang, Bound(lang, *since));
    }
    const core::CivilTime c = until->Civil();
    // An end at midnight is shown as the day before it, so 1 May up to 8 May reads as 1 May and 7
    // May. An end with a clock time is shown as it is.
    const ZonedTime& second = (c.hour != 0 || c.minute != 0) ? *until : last_day;
    return kBetween.Inf(lang, Bound(lang, *since), Bound(lang, second));
  }
  if (since) return kSince.Inf(lang, Bound(lang, *since));
  // Here until is printed unchanged, since "before" already excludes it.
  if (until) return kBefore.Inf(lang, Bound(lang, *until));
  return "";
}

}  // namespace dovrik::assistant
