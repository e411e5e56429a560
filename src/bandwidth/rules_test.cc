/*
 * Checks the speed rules through their public functions, mostly with tables: a row holds an input
 * and the expected answer, and SCOPED_TRACE adds the row's label to a failure message so that one
 * loop can serve many cases. The checks are EXPECT macros, so a failing row does not hide those
 * after it. The schedule tests build their times and rules with At and Rule and read no clock, so
 * the results do not depend on when they run.
 */
#include "bandwidth/rules.h"

#include <gtest/gtest.h>

namespace dovrik::bandwidth {
namespace {

// The rows pin down when a colon starts a port. An unbracketed "::1" must survive whole although
// it ends in a colon and a digit, while "host:" loses its colon even with no port after it.
TEST(Rules, NormHost) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"  Example.COM:8080 ", "example.com"}, {"[::1]:443", "::1"},     {"[::1]", "::1"},
      {"::1", "::1"},                         {"files.example.org.", "files.example.org"},
      {"host:", "host"},                      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(NormHost(row.in), row.want);
  }
}

TEST(Rules, HostSpecificityAndBestHostRule) {
  // d = "example.com", 11 bytes.
  EXPECT_EQ(HostSpecificity("*", "x.example.com"), 0);
  // The wildcard scores twice the domain's 11 bytes, and the plain domain one more. For a
  // subdomain, "example.com" therefore beats "*.example.com", 23 to 22.
  EXPECT_EQ(HostSpecificity("*.example.com", "x.example.com"), 22);
  // The blanks and the capital do not count: the score is the one for the trimmed 11 bytes, not
  // for the 13 typed.
  EXPECT_EQ(HostSpecificity(" Example.com ", "x.example.com"), 23);
  EXPECT_EQ(HostSpecificity("example.com", "example.com"), kExactMatch);

  // The limits rise with specificity, so choosing the tightest rule would fail here. For
  // x.example.com the scores are 0, 22 and 23, and the key with the loosest limit, 300, wins.
  const RuleMap rules = {{"*", 100}, {"*.example.com", 200}, {"example.com", 300}};
  struct Row {
    const char* host;
    std::optional<std::string> want;
  } rows[] = {
      {"x.example.com", "example.com"},
      {"EXAMPLE.com:443", "example.com"},  // exact; "*.example.com" does not match the domain itself
      {"other.org", "*"},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(MatchHost(rules, row.host), row.want);
  }
  EXPECT_EQ(MatchHost({{"*.example.com", 200}}, "example.com"), std::nullopt);
  EXPECT_EQ(MatchHost({{"ample.com", 200}}, "example.com"), std::nullopt);  // not at a dot
  // Rules without a positive limit never match, not even exactly.
  EXPECT_EQ(MatchHost({{"example.com", 0}, {"*", -1}}, "example.com"), std::nullopt);
  // Keys come back as stored, spaces and case included.
  EXPECT_EQ(MatchHost({{" Example.COM", 5}}, "a.example.com"), " Example.COM");
}

// Literal characters decide the score: "br?wser" has six against one in "b*", while "web*" and
// "*web" tie at three and "*" sorts before "w". Equality is tested apart from globbing, which is
// why the malformed "feed[" still matches a source spelled the same.
TEST(Rules, BestSourceRule) {
  struct Row {
    const char* name;
    RuleMap rules;
    const char* source;
    std::optional<std::string> want;
  } rows[] = {
      {"equal scores go to the smaller key", {{"web*", 1}, {"*web", 1}}, "webweb", "*web"},
      {"exact match ignores case", {{"API", 1}, {"a*", 1}}, " api ", "API"},
      {"longer literal part wins", {{"b*", 1}, {"br?wser", 1}}, "browser", "br?wser"},
      {"star stops at slash", {{"ext*", 1}}, "ext/chrome", std::nullopt},
      {"class with range", {{"feed[0-9]", 1}}, "feed7", "feed[0-9]"},
      {"negated class", {{"feed[^0-9]", 1}}, "feed7", std::nullopt},
      {"escaped star is literal", {{"a\\*", 1}}, "a*", "a\\*"},
      {"malformed class matches nothing", {{"feed[", 1}, {"feed[]", 1}, {"feed\\", 1}}, "feedx", std::nullopt},
      {"malformed but equal is exact", {{"feed[", 1}}, "feed[", "feed["},
      {"non-positive limits never match", {{"api", 0}}, "api", std::nullopt},
      {"empty source matches nothing", {{"*", 1}}, "  ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MatchSource(row.rules, row.source), row.want);
  }
}

// Hours may have one or two characters, a sign included, but minutes need two: "+7:30" gives 7 *
// 60 + 30 = 450, while "07:3" and "007:30" fail. Hour 24 is valid only with minute 0.
TEST(Rules, ParseHHMM) {
  struct Row {
    const char* in;
    std::optional<int> want;
  } rows[] = {
      {"7:30", 450},          {"07:30", 450},         {" 24:00 ", 1440},      {"0:00", 0},
      {"23:59", 1439},        {"+7:30", 450},         {"07:3", std::nullopt}, {"007:30", std::nullopt},
      {"24:30", std::nullopt}, {"12:60", std::nullopt}, {"1230", std::nullopt}, {"ab:cd", std::nullopt},
      {":30", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ParseHHMM(row.in), row.want);
  }
}

// Days count from Sunday as 0, as in std::tm. The date fields stay zero and do not agree with the
// weekday, so the result must not go through mktime, which would recompute it.
std::tm At(int wday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// An empty day list means every day, and an upload of 0 sets no upload limit.
core::SpeedRule Rule(const char* start, const char* end, core::List<int64_t> days = {},
                     int64_t limit = 1000, int64_t upload = 0) {
  core::SpeedRule r;
  r.enabled = true;
  r.start = start;
  r.end = end;
  r.days = days;
  r.limit = limit;
  r.upload_limit = upload;
  return r;
}

// After midnight a night window is looked up under the day before: Saturday 3:00 lies before the
// 06:00 end, so Friday must be listed. On Sunday, day 0, the day before wraps round to 6.
TEST(Rules, RuleActive) {
  constexpr int kThu = 4, kFri = 5, kSat = 6;
  // Equal ends cover the whole day, so only the enabled flag can keep this rule from applying.
  core::SpeedRule disabled = Rule("0:00", "0:00");
  disabled.enabled = false;
  struct Row {
    const char* name;
    core::SpeedRule rule;
    std::tm now;
    bool want;
  } rows[] = {
      {"night window, Friday evening", Rule("22:00", "06:00", {kFri}), At(kFri, 23, 0), true},
      {"night window, Saturday morning is Friday's", Rule("22:00", "06:00", {kFri}), At(kSat, 3, 0),
       true},
      {"night window, Friday morning is Thursday's", Rule("22:00", "06:00", {kFri}), At(kFri, 3, 0),
       false},
      {"night window, Thursday evening", Rule("22:00", "06:00", {kFri}), At(kThu, 23, 0), false},
      {"night window, end is exclusive", Rule("22:00", "06:00", {kFri}), At(kSat, 6, 0), false},
      {"night window, midday", Rule("22:00", "06:00"), At(kSat, 12, 0), false},
      {"night window, Sunday morning is Saturday's", Rule("22:00", "06:00", {kSat}), At(0, 1, 0),
       true},
      {"until midnight", Rule("18:00", "24:00"), At(kFri, 23, 59), true},
      {"until midnight, before start", Rule("18:00", "24:00"), At(kFri, 17, 59), false},
      {"equal ends: all day", Rule("9:00", "09:00", {kFri}), At(kFri, 3, 0), true},
      {"equal ends: unlisted day", Rule("9:00", "09:00", {kFri}), At(kSat, 3, 0), false},
      {"day window, start inclusive", Rule("09:00", "17:00"), At(kThu, 9, 0), true},
      {"day window, end exclusive", Rule("09:00", "17:00"), At(kThu, 17, 0), false},
      {"disabled", disabled, At(kFri, 12, 0), false},
      {"unreadable time", Rule("9:00", "1700"), At(kFri, 12, 0), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RuleActive(row.now, row.rule), row.want);
  }
}

using Limits = std::pair<int64_t, int64_t>;

TEST(Rules, ScheduleLimitsTakeTheTightest) {
  const std::tm noon = At(3, 12, 0);
  std::vector<core::SpeedRule> rules = {Rule("0:00", "0:00", {}, 500'000, 0),
                                        Rule("0:00", "0:00", {}, 0, 40'000)};
  // Download and upload are tightened separately, and a 0 in one rule does not lift the other's
  // limit.
  EXPECT_EQ(ScheduleLimits(rules, noon), Limits(500'000, 40'000));
  rules.push_back(Rule("11:00", "13:00", {}, 300'000, 50'000));
  rules.push_back(Rule("13:00", "14:00", {}, 1, 1));  // not active
  // The two results come from different rules: 300'000 from the new one, 40'000 from the earlier
  // one. Had the 13:00 rule counted at noon, both would be 1.
  EXPECT_EQ(ScheduleLimits(rules, noon), Limits(300'000, 40'000));
  EXPECT_EQ(ScheduleLimits({}, noon), Limits(0, 0));
}

// A plain minimum would fail the rows with 0 or a negative value: it would turn (700, -5) into -5,
// which means unlimited.
TEST(Rules, Tighter) {
  EXPECT_EQ(Tighter(1000, 500), 500);
  EXPECT_EQ(Tighter(500, 1000), 500);
  EXPECT_EQ(Tighter(0, 500), 500);
  EXPECT_EQ(Tighter(500, 0), 500);
  EXPECT_EQ(Tighter(-1, -5), 0);
  EXPECT_EQ(Tighter(700, -5), 700);
}

}  // namespace
}  // namespace dovrik::bandwidth
