/*
 * Feeds a meter on a fake clock and checks the rate window, slot reuse, saturation, remaining time
 * and pausing. Since the clock moves only when told to, elapsed spans are exact and the expected
 * rates can be worked out by hand.
 */
#include "bandwidth/meter.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace dovrik::bandwidth {
namespace {

using namespace std::chrono_literals;

// In the nineteen-slot row the read at 3000 ms falls in tick 31, so the window covers ticks 12 to
// 31. The add at 500 ms is tick 6 and drops out; 3'800 bytes over 1.9 s give 2000.
TEST(Meter, RateOverTheLastTwoSeconds) {
  struct Row {
    const char* name;
    std::vector<std::pair<core::Duration, int64_t>> adds;  // at offset from creation
    core::Duration read_at;
    int64_t want;
  } rows[] = {
      {"short life divides by the life", {{1500ms, 1'000'000}}, 1500ms, 666'666},
      {"at least 100 ms", {{10ms, 1000}}, 50ms, 10'000},
      {"outside the window", {{100ms, 1'000'000}}, 3100ms, 0},
      {"window of nineteen slots and the current part",
       {{500ms, 100}, {2050ms, 1'900}, {2999ms, 1'900}},
       3000ms,
       2000},
      {"several adds in one slot", {{1200ms, 300}, {1250ms, 650}}, 2000ms, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::FakeClock clock;
    Meter m(clock);
    const auto t0 = clock.Steady();
    int64_t total = 0;
    for (const auto& [at, n] : row.adds) {
      // AddAt uses the time it is given, so adds may be stamped ahead of the clock.
      m.AddAt(n, t0 + at);
      total += n;
    }
    clock.Advance(row.read_at);
    EXPECT_EQ(m.Rate(), row.want);
    EXPECT_EQ(m.Total(), total);
  }
}

TEST(Meter, SlotSaturatesButTotalKeepsEverything) {
  core::FakeClock clock;
  Meter m(clock);
  m.Add(4'000'000'000);
  m.Add(4'000'000'000);
  m.Add(0);
  m.Add(-7);
  EXPECT_EQ(m.Total(), 8'000'000'000);
  clock.Advance(1s);  // span 1 s
  EXPECT_EQ(m.Rate(), 4'294'967'295);
}

TEST(Meter, LateBytesForAnOverwrittenSlotCountInTheTotalOnly) {
  core::FakeClock clock;
  Meter m(clock);
  const auto t0 = clock.Steady();
  m.AddAt(100, t0 + 3300ms);  // tick 34 takes slot 2
  m.AddAt(50, t0 + 100ms);    // tick 2, same slot, older: dropped from the window
  clock.Advance(3300ms);
  EXPECT_EQ(m.Total(), 150);
  EXPECT_EQ(m.Rate(), 100 * 10 / 19);  // span 1.9 s
}

// The clock stands still, so all eight threads contend for one slot. The block's end joins them
// before the totals are read.
TEST(Meter, ConcurrentAddsAreAllCounted) {
  core::FakeClock clock;
  Meter m(clock);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10'000; ++i) m.Add(3);
      });
    }
  }
  EXPECT_EQ(m.Total(), 240'000);
  clock.Advance(1s);
  EXPECT_EQ(m.Rate(), 240'000);
}

TEST(Meter, Eta) {
  core::FakeClock clock;
  Meter m(clock);
  EXPECT_EQ(m.ETA(0), 0);
  EXPECT_EQ(m.ETA(-5), -1);
  EXPECT_EQ(m.ETA(1000), -1);  // nothing moved
  m.Add(570);
  // This is tick 20, the last one whose window still reaches the bytes in tick 1.
  clock.Advance(1900ms);  // 300 bytes/s over the window
  EXPECT_EQ(m.Rate(), 300);
  EXPECT_EQ(m.ETA(1000), 4);
  EXPECT_EQ(m.ETA(900), 3);
  // Adding rate - 1 before dividing would overflow here.
  EXPECT_EQ(m.ETA(INT64_MAX), INT64_MAX / 300 + 1);
}

TEST(Meter, ActiveTimeAndAverage) {
  core::FakeClock clock;
  Meter m(clock);
  EXPECT_EQ(m.Avg(), 0);
  m.Add(1000);
  clock.Advance(2s);
  m.Resume();  // running: nothing changes
  EXPECT_EQ(m.ActiveTime(), 2s);
  m.Pause();
  clock.Advance(3s);
  m.Pause();  // a second pause changes nothing
  m.Add(1000);  // bytes while paused count in the total
  EXPECT_EQ(m.ActiveTime(), 2s);
  EXPECT_EQ(m.Avg(), 1000);
  m.Resume();
  clock.Advance(2s);
  EXPECT_EQ(m.ActiveTime(), 4s);
  EXPECT_EQ(m.Avg(), 500);
}

}  // namespace
}  // namespace dovrik::bandwidth
