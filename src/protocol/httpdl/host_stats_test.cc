/*
 * Tests the host table on a fake clock, so that expiry and eviction depend on exact steps and not
 * on real time. Observations go in through the Observe methods, and their effect is read back
 * through Cap, Get and Snapshot.
 */
#include "protocol/httpdl/host_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "protocol/httpdl/options.h"

namespace dovrik::httpdl {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class HostStatsTest : public ::testing::Test {
 protected:
  // Declared before stats_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  core::FakeClock clock_;
  HostStats stats_{kHostStatsTTL, kHostStatsMaxHosts, clock_};
};

TEST_F(HostStatsTest, ThrottleWithNothingStreamingCapsAtOne) {
  stats_.ObserveThrottle("h", 0, 429, seconds(120));
  EXPECT_EQ(stats_.Cap("h"), 1);
  auto info = stats_.Get("h");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->throttles, 1);
  EXPECT_EQ(info->last_status, 429);
  EXPECT_EQ(info->retry_after_ms, 120000);
  EXPECT_EQ(info->last_throttle, clock_.Now());

  // A new throttle replaces the cap, here even upwards from 1 to 4, along with the status and the
  // wait. The count alone adds up.
  stats_.ObserveThrottle("h", 4, 0, core::Duration{0});
  info = stats_.Get("h");
  EXPECT_EQ(info->max_connections, 4);
  EXPECT_EQ(info->throttles, 2);
  EXPECT_EQ(info->last_status, 0);
  EXPECT_EQ(info->retry_after_ms, 0);
}

TEST_F(HostStatsTest, CapExpiresAfterTTLButEntryStays) {
  stats_.ObserveThrottle("h:8080", 3, 503, {});
  clock_.Advance(minutes(30));
  EXPECT_EQ(stats_.Cap("h:8080"), 3);
  // Exactly 30 minutes is still within the limit; one nanosecond more is past it.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(stats_.Cap("h:8080"), 0);
  auto info = stats_.Get("h:8080");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->max_connections, 0);
  EXPECT_EQ(info->throttles, 1);
  EXPECT_EQ(stats_.Cap("unknown"), 0);
  EXPECT_FALSE(stats_.Get("unknown").has_value());
}

TEST_F(HostStatsTest, ExpiredCapClearedByObservationAndNotRaised) {
  stats_.ObserveThrottle("h", 2, 429, {});
  clock_.Advance(minutes(31));
  // Had the old cap of 2 not been cleared first, 5 streaming connections would have raised it to 5
  // and revived it.
  stats_.ObserveConcurrency("h", 5);
  auto info = stats_.Get("h");
  EXPECT_EQ(info->max_connections, 0);
  EXPECT_EQ(info->peak_connections, 5);
}

TEST_F(HostStatsTest, ConcurrencyRaisesOnlyASetCap) {
  stats_.ObserveThrottle("capped", 3, 429, {});
  stats_.ObserveConcurrency("capped", 5);
  EXPECT_EQ(stats_.Cap("capped"), 5);
  // Fewer connections say nothing about the limit, so neither cap nor peak falls.
  stats_.ObserveConcurrency("capped", 2);
  EXPECT_EQ(stats_.Cap("capped"), 5);
  EXPECT_EQ(stats_.Get("capped")->peak_connections, 5);

  stats_.ObserveConcurrency("free", 5);
  EXPECT_EQ(stats_.Cap("free"), 0);
  EXPECT_EQ(stats_.Get("free")->peak_connections, 5);

  stats_.ObserveThroughput("free", 1000);
  stats_.ObserveThroughput("free", 10);
  EXPECT_EQ(stats_.Get("free")->best_throughput, 1000);
}

TEST_F(HostStatsTest, FullTableEvictsLeastRecentlyUpdated) {
  HostStats small(kHostStatsTTL, 3, clock_);
  small.ObserveConcurrency("a", 1);
  clock_.Advance(seconds(1));
  small.ObserveConcurrency("b", 1);
  clock_.Advance(seconds(1));
  small.ObserveConcurrency("c", 1);
  clock_.Advance(seconds(1));
  // In seconds from the start, the last updates are now 3 for a, 1 for b and 2 for c.
  small.ObserveThrottle("a", 2, 429, {});  // refreshes a; b is now the oldest
  small.Cap("b");                          // a look-up does not refresh
  clock_.Advance(seconds(1));
  small.ObserveConcurrency("d", 1);
  EXPECT_FALSE(small.Get("b").has_value());
  EXPECT_TRUE(small.Get("a").has_value());
  EXPECT_TRUE(small.Get("c").has_value());
  EXPECT_TRUE(small.Get("d").has_value());
}

TEST_F(HostStatsTest, DefaultTableHoldsFourThousandNinetySixHosts) {
  for (int i = 0; i < 4096; ++i) {
    stats_.ObserveConcurrency("host" + std::to_string(i), 1);
    // Distinct times make host0 the single oldest entry. The loop also runs well past the 30
    // minutes, which shows that the limit ages caps and not entries.
    clock_.Advance(seconds(1));
  }
  stats_.ObserveConcurrency("host4096", 1);
  auto all = stats_.Snapshot();
  EXPECT_EQ(all.size(), 4096u);
  EXPECT_FALSE(stats_.Get("host0").has_value());
  EXPECT_TRUE(stats_.Get("host1").has_value());
}

TEST_F(HostStatsTest, SnapshotIsSortedCopies) {
  stats_.ObserveConcurrency("b.example", 1);
  // Keys are compared byte by byte: the two spellings are separate hosts, and upper-case B sorts
  // before lower-case a.
  stats_.ObserveConcurrency("B.example", 1);
  stats_.ObserveConcurrency("a.example:8080", 1);
  auto all = stats_.Snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].host, "B.example");
  EXPECT_EQ(all[1].host, "a.example:8080");
  EXPECT_EQ(all[2].host, "b.example");
  // Changing the copy must not reach the table.
  all[0].peak_connections = 99;
  EXPECT_EQ(stats_.Get("B.example")->peak_connections, 1);
  stats_.Forget("b.example");
  EXPECT_EQ(stats_.Snapshot().size(), 2u);
}

TEST_F(HostStatsTest, JsonFormOmitsEmptyStatusAndRetryAfter) {
  // Concurrency alone leaves the status and the wait at 0, the values that are omitted.
  stats_.ObserveConcurrency("h", 2);
  auto json = core::ToJson(*stats_.Get("h"));
  EXPECT_FALSE(json.contains("lastStatus"));
  EXPECT_FALSE(json.contains("retryAfterMs"));
  EXPECT_EQ(json["peakConnections"], 2);
  EXPECT_TRUE(json.contains("updatedAt"));
  stats_.ObserveThrottle("h", 1, 503, seconds(2));
  json = core::ToJson(*stats_.Get("h"));
  EXPECT_EQ(json["lastStatus"], 503);
  EXPECT_EQ(json["retryAfterMs"], 2000);
}

}  // namespace
}  // namespace dovrik::httpdl
