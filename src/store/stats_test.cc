/*
 * Drives a store through its statistics part and reads the results back: byte and task counters go
 * in under a date string and come out as a calendar history, and network errors go in one by one
 * and come out newest first. The history ends on the local date of the fixture's clock, so the
 * history tests set both that clock and the process's time zone before reading. Some tests also
 * query the database file directly, to count rows that the store's own calls would not reveal.
 */
#include <stdlib.h>
#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/timefmt.h"
#include "store/fixture_testing.h"

namespace dovrik::store {
namespace {

using testing::QueryInt;
using testing::Raw;
using testing::StoreFixture;

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned. With
    // TZ unset, old_ stays empty, and the destructor relies on that.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r, unlike localtime, need not do so by itself.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // Removing the variable differs from setting it to an empty string: without TZ the system's
      // default zone applies.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

core::Time At(std::string_view rfc3339) { return core::ParseRFC3339(rfc3339).value(); }

std::vector<std::string> Dates(const std::vector<core::DayStats>& days) {
  std::vector<std::string> out;
  for (const auto& d : days) out.push_back(d.date);
  return out;
}

TEST(DayStats, AdditionsAddUp) {
  StoreFixture f;
  // Three additions to one day: downloaded 100 + 50 + 0 = 150, uploaded 10 + 5 + 0 = 15, completed
  // 1 + 0 + 1 = 2, failed 0 + 2 + 0 = 2.
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2023-11-14", 100, 10, 1, 0,
                                       "video", "a.example"));
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2023-11-14", 50, 5, 0, 2,
                                       "video", ""));
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2023-11-14", 0, 0, 1, 0,
                                       "music", "b.example"));
  // The additions name their date themselves, so the clock matters only from here on: a one-day
  // history holds nothing but the clock's local date.
  f.clock.Set(At("2023-11-14T12:00:00Z"));
  ScopedTZ tz("UTC");
  auto h = f.s->Stats().History(core::Context::Background(), 1);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 1u);
  const auto& d = h->front();
  EXPECT_EQ(d.date, "2023-11-14");
  EXPECT_EQ(d.downloaded, 150);
  EXPECT_EQ(d.uploaded, 15);
  EXPECT_EQ(d.completed, 2);
  EXPECT_EQ(d.failed, 2);
  // Zero downloaded bytes write no breakdown row.
  EXPECT_EQ(d.by_category, (std::map<std::string, int64_t>{{"video", 150}}));
  // The second addition had an empty domain, so its 50 bytes count for the day and for "video" but
  // for no domain.
  EXPECT_EQ(d.by_domain, (std::map<std::string, int64_t>{{"a.example", 100}}));
  EXPECT_EQ(f.s->Stats().TotalDownloaded(core::Context::Background()).value(), 150);
  EXPECT_EQ(f.s->Stats().TotalUploaded(core::Context::Background()).value(), 15);
}

TEST(DayStats, RefusesBadDatesAndNegativeCounters) {
  StoreFixture f;
  struct Row {
    const char* name;
    const char* date;
    int64_t failed;
    const char* message;  // nullptr: accepted
  };
  // The rows share one store, and the last is the only one accepted, so anything a refused row
  // wrote would show in the totals after the loop.
  const Row rows[] = {
      {"30 february", "2024-02-30", 0, "date: date must be formatted as YYYY-MM-DD"},
      {"one-digit month", "2024-2-03", 0, "date: date must be formatted as YYYY-MM-DD"},
      {"not a leap year", "2023-02-29", 0, "date: date must be formatted as YYYY-MM-DD"},
      {"month 13", "2024-13-01", 0, "date: date must be formatted as YYYY-MM-DD"},
      {"slashes", "2024/01/01", 0, "date: date must be formatted as YYYY-MM-DD"},
      {"time appended", "2024-01-01T00", 0, "date: date must be formatted as YYYY-MM-DD"},
      {"negative", "2024-01-01", -1, "stats: counters must not be negative"},
      {"leap day", "2024-02-29", 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.s->Stats().AddDayStats(core::Context::Background(), row.date, 5, 0, 0, row.failed,
                                      "c", "d");
    if (row.message == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), row.message);
    }
  }
  // Seven refusals and one acceptance leave a single day with 5 bytes: a refused call writes
  // neither its day nor its bytes.
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM day_stats"), 1);
  EXPECT_EQ(f.s->Stats().TotalDownloaded(core::Context::Background()).value(), 5);
}

TEST(DayStats, HistoryLengthEndsTodayWithZeroDays) {
  StoreFixture f;
  ScopedTZ tz("UTC");
  // The last second of the day: the history must still end on 10 May.
  f.clock.Set(At("2024-05-10T23:59:59Z"));
  ASSERT_TRUE(
      f.s->Stats().AddDayStats(core::Context::Background(), "2024-05-08", 7, 0, 0, 0, "", ""));
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2024-04-10", 99, 0, 0, 0, "",
                                       ""));  // before the window
  struct Row {
    int asked;
    size_t want;
    const char* first;
  };
  // Thirty days ending 10 May are 10 in May and 20 in April, so they start on 11 April and miss
  // the 99 bytes by one day. A request for 10000 is cut to 3660 entries, which start 3659 days
  // before today: ten years (3653 days) and 6 more, 4 May 2014.
  const Row rows[] = {{0, 30, "2024-04-11"},
                      {-3, 30, "2024-04-11"},
                      {1, 1, "2024-05-10"},
                      {10000, 3660, "2014-05-04"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asked);
    auto h = f.s->Stats().History(core::Context::Background(), row.asked);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), row.want);
    EXPECT_EQ(h->front().date, row.first);
    EXPECT_EQ(h->back().date, "2024-05-10");
  }
  auto h = f.s->Stats().History(core::Context::Background(), 0);
  int64_t sum = 0;
  for (const auto& d : *h) {
    sum += d.downloaded;
    if (d.date != "2024-05-08") {
      EXPECT_EQ(d.downloaded + d.completed, 0) << d.date;
      EXPECT_TRUE(d.by_category.empty());
    }
  }
  // Only the 7 bytes of 8 May are in the window; 106 would mean that 10 April had slipped in.
  EXPECT_EQ(sum, 7);
}

TEST(DayStats, HistoryAcrossDaylightSavingChanges) {
  ScopedTZ tz("Europe/Paris");
  StoreFixture f;
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    const char* now;
    V want;
  };
  // Each window of four days includes the day of the clock change. The second row is 01:30 in
  // Paris, half an hour before the clocks go forward; the fourth is 01:30 on 27 October, still on
  // summer time.
  const Row rows[] = {
      // 00:30 local on the day after clocks went forward: stepping back by 24 h would land on
      // 23:30 two days earlier and skip 31 March.
      {"spring, just after midnight",
       "2024-03-31T22:30:00Z",
       {"2024-03-29", "2024-03-30", "2024-03-31", "2024-04-01"}},
      {"spring, on the short day",
       "2024-03-31T00:30:00Z",
       {"2024-03-28", "2024-03-29", "2024-03-30", "2024-03-31"}},
      // 23:30 local on the day after clocks went back: 24 h steps would land on the same day twice.
      {"autumn, before midnight",
       "2024-10-28T22:30:00Z",
       {"2024-10-25", "2024-10-26", "2024-10-27", "2024-10-28"}},
      {"autumn, local date ahead of UTC",
       "2024-10-26T23:30:00Z",
       {"2024-10-24", "2024-10-25", "2024-10-26", "2024-10-27"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.clock.Set(At(row.now));
    auto h = f.s->Stats().History(core::Context::Background(), 4);
    ASSERT_TRUE(h);
    EXPECT_EQ(Dates(*h), row.want);
  }
  ASSERT_TRUE(
      f.s->Stats().AddDayStats(core::Context::Background(), "2024-03-31", 42, 0, 0, 0, "", ""));
  // Noon in Paris on 1 April, so a two-day history starts with the 23-hour day and must find the
  // bytes stored under its date.
  f.clock.Set(At("2024-04-01T10:00:00Z"));
  auto h = f.s->Stats().History(core::Context::Background(), 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->front().date, "2024-03-31");
  EXPECT_EQ(h->front().downloaded, 42);
}

TEST(DayStats, KeepsTheFiftyBiggestDomainsPerDay) {
  StoreFixture f;
  ScopedTZ tz("UTC");
  f.clock.Set(At("2024-01-02T08:00:00Z"));
  // Insertion order is no help in the tie: d51 is added first and d48 last, so keeping the
  // earliest rows would pick the wrong two.
  for (int i = 0; i < 60; ++i) {
    // Bytes 60 down to 1, but domains 48 to 51 share 12 bytes: the cut falls inside the tie.
    int64_t bytes = i >= 48 && i <= 51 ? 12 : 60 - i;
    auto domain = fmt::format("d{:02}.example", 99 - i);  // names run against the bytes
    ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2024-01-02", bytes, 0, 0, 0,
                                         "", domain));
  }
  // These 5 bytes are fewer than any domain kept for the next day, so a single cut over the whole
  // window, rather than one per day, would drop them.
  ASSERT_TRUE(f.s->Stats().AddDayStats(core::Context::Background(), "2024-01-01", 5, 0, 0, 0, "",
                                       "other.example"));
  auto h = f.s->Stats().History(core::Context::Background(), 2);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0].by_domain, (std::map<std::string, int64_t>{{"other.example", 5}}));
  const auto& today = (*h)[1].by_domain;
  // 48 domains have 13 bytes or more, which leaves two places for the four that share 12.
  EXPECT_EQ(today.size(), 50u);
  EXPECT_TRUE(today.contains("d99.example"));  // the biggest
  // Of the four tied at 12 (d48 to d51), the two first by name make the cut.
  EXPECT_TRUE(today.contains("d48.example"));
  EXPECT_TRUE(today.contains("d49.example"));
  EXPECT_FALSE(today.contains("d50.example"));
  EXPECT_FALSE(today.contains("d51.example"));
}

TEST(NetworkErrors, KeepsTheNewestFiveThousandById) {
  StoreFixture f;
  // One record more than the cap. Each passes id 77, yet they are stored as 1 to 5001, so the
  // given id is ignored and only record 1 is dropped.
  for (int i = 1; i <= 5001; ++i) {
    ASSERT_TRUE(f.s->Stats().AddNetworkError(
        core::Context::Background(),
        {.id = 77, .host = "h", .kind = core::ErrorKind::kTimeout, .message = std::to_string(i)}));
  }
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM network_errors"), 5000);
  EXPECT_EQ(QueryInt(raw, "SELECT MIN(id) FROM network_errors"), 2);

  // A limit of 0 means 100 records: ids 5001 down to 4902.
  auto newest = f.s->Stats().NetworkErrors(core::Context::Background(), 0);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 100u);
  EXPECT_EQ(newest->front().id, 5001);
  EXPECT_EQ(newest->front().message, "5001");
  EXPECT_EQ(newest->back().id, 4902);
  EXPECT_EQ(f.s->Stats().NetworkErrors(core::Context::Background(), 99999)->size(), 5000u);

  // Ids keep growing after a clear, and the cap follows them.
  EXPECT_EQ(f.s->Maintenance().ClearNetworkErrors(core::Context::Background()).value(), 5000);
  // The table is empty here, yet the next id is 5002 rather than 1.
  ASSERT_TRUE(f.s->Stats().AddNetworkError(core::Context::Background(),
                                           {.kind = core::ErrorKind::kDNS, .message = "again"}));
  auto after = f.s->Stats().NetworkErrors(core::Context::Background(), 10);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, 5002);
}

TEST(NetworkErrors, RecordsAreRedactedAndCapped) {
  StoreFixture f;
  std::string host(300, 'h');
  host.replace(254, 2, "\xc3\xa9");  // a two-byte character across the cap
  ASSERT_TRUE(f.s->Stats().AddNetworkError(
      core::Context::Background(),
      {.time = At("2024-01-01T00:00:00Z"),
       .task_id = "t1",
       .host = host,
       .kind = core::ErrorKind::kTLS,
       .code = 35,
       .message = "GET https://example.com/f?token=S3cretValue9 failed"}));
  // Neither time nor kind is given, to show what the store fills in.
  ASSERT_TRUE(f.s->Stats().AddNetworkError(core::Context::Background(),
                                           {.message = std::string(3000, 'm')}));
  auto got = f.s->Stats().NetworkErrors(core::Context::Background(), 5);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Newest first, so index 0 is the record added second; its 3000 bytes are cut to 2048.
  EXPECT_EQ((*got)[0].message.size(), 2048u);
  EXPECT_EQ((*got)[0].time, f.clock.Now());  // no time given: the store's clock
  EXPECT_EQ((*got)[0].kind, core::ErrorKind::kNone);
  const auto& first = (*got)[1];
  // The token's value must be gone from the message while the host name stays readable.
  EXPECT_EQ(first.message.find("S3cretValue9"), std::string::npos) << first.message;
  EXPECT_NE(first.message.find("example.com"), std::string::npos);
  // A plain cut at 255 bytes would leave half of the two-byte character, so the whole character is
  // dropped and 254 bytes remain.
  EXPECT_EQ(first.host, std::string(254, 'h'));
  EXPECT_EQ(first.task_id, "t1");
  EXPECT_EQ(first.kind, core::ErrorKind::kTLS);
  EXPECT_EQ(first.code, 35);
  EXPECT_EQ(first.time, At("2024-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace dovrik::store
