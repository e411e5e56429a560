// The copy buffer follows the connection's measured rate: about a thirty-second of a second of it,
// a power of two between the least and the configured most.
#include "protocol/httpdl/rate_buffer.h"

#include <gtest/gtest.h>

namespace dovrik::httpdl {
namespace {

constexpr double kMiB = 1024.0 * 1024;

TEST(RateBuffer, SizeFollowsTheMeasuredRate) {
  struct Case {
    size_t most;
    double rate;  // bytes/s
    size_t want;
    bool fast;
  };
  const Case cases[] = {
      {256 << 10, 0, 16 << 10, false},            // stalled: the least
      {256 << 10, 100 * 1024, 16 << 10, false},   // 3 KiB a thirty-second: the least
      {256 << 10, 1 * kMiB, 32 << 10, false},     // nginx at limit_rate 1m
      {256 << 10, 1.05 * kMiB, 32 << 10, false},  // a wavering rate keeps its size
      {256 << 10, 0.95 * kMiB, 32 << 10, false},
      {256 << 10, 2 * kMiB, 64 << 10, false},
      {256 << 10, 40 * kMiB, 256 << 10, true},  // capped by the setting
      {256 << 10, 700 * kMiB, 256 << 10, true},
      {16 << 10, 1 * kMiB, 16 << 10, false},  // a small setting is the most
      {8 << 20, 50 * kMiB, 2 << 20, true},
      {8 << 20, 1000 * kMiB, 8 << 20, true},
  };
  for (const Case& c : cases) {
    RateBuffer b(c.most);
    b.Observe(c.rate);
    EXPECT_EQ(b.Size(), c.want) << c.most << " at " << c.rate;
    EXPECT_EQ(b.Fast(), c.fast) << c.most << " at " << c.rate;
  }
}

TEST(RateBuffer, StartsSmallAndRemembersAFastConnection) {
  RateBuffer b(256 << 10);
  EXPECT_EQ(b.Size(), 64u << 10);
  EXPECT_FALSE(b.Fast());
  b.Observe(100 * kMiB);
  EXPECT_EQ(b.Size(), 256u << 10);
  b.Observe(1 * kMiB);  // slower again: the buffer shrinks, the writer thread stays
  EXPECT_EQ(b.Size(), 32u << 10);
  EXPECT_TRUE(b.Fast());
  EXPECT_EQ(RateBuffer(16 << 10).Size(), 16u << 10);
}

TEST(RateBuffer, AnEarlyEstimateCountsOnlyWhenFast) {
  RateBuffer slow(256 << 10);
  slow.ObserveEarly(4 * kMiB);  // a slow connection's first burst
  EXPECT_EQ(slow.Size(), 64u << 10);
  EXPECT_FALSE(slow.Fast());
  slow.ObserveEarly(0);
  EXPECT_EQ(slow.Size(), 64u << 10);

  RateBuffer fast(256 << 10);
  fast.ObserveEarly(500 * kMiB);
  EXPECT_EQ(fast.Size(), 256u << 10);
  EXPECT_TRUE(fast.Fast());
}

}  // namespace
}  // namespace dovrik::httpdl
