#include "protocol/xfer/watchdog.h"

#include <gtest/gtest.h>

#include "protocol/xfer/xfer_testing.h"

namespace dovrik::xfer {
namespace {

// A connection whose byte counter the test moves.
class CountingConn final : public Conn, public ProgressConn {
 public:
  void Abort() override { aborted_.store(true); }
  core::Result<void> Close() override { return {}; }
  core::Result<std::unique_ptr<Stream>> Open(const core::Context&, int64_t) override {
    return core::Fail(core::Error::New("unused"));
  }
  int64_t BytesReceived() const override { return count.load(); }
  bool Aborted() const { return aborted_.load(); }
  std::atomic<int64_t> count{0};

 private:
  std::atomic<bool> aborted_{false};
};

// Moves the clock by d and waits until every timer it reached has fired.
void AdvanceAndSettle(core::FakeClock& clock, core::Duration d) {
  clock.Advance(d);
  ASSERT_TRUE(clock.Timers().WaitIdle(std::chrono::seconds(30)));
}

constexpr core::Duration kPeriod = std::chrono::milliseconds(200);

TEST(Watchdog, AbortsACallWithoutProgressAfterAWholePeriod) {
  auto server = std::make_shared<testing::FakeServer>(1, 10);
  auto conn = server->Dialer()(core::Context::Background());
  ASSERT_TRUE(conn);
  auto& fake = static_cast<testing::FakeConn&>(**conn);
  core::FakeClock clock;
  auto dog = WatchConn(clock, kPeriod, fake);
  AdvanceAndSettle(clock, kPeriod - std::chrono::nanoseconds(1));
  EXPECT_FALSE(fake.Aborted());
  EXPECT_FALSE(dog->Fired());
  AdvanceAndSettle(clock, std::chrono::nanoseconds(1));
  EXPECT_TRUE(fake.Aborted());
  EXPECT_TRUE(dog->Fired());
}

TEST(Watchdog, KeepsAConnectionWhoseCounterGrowsAndAbortsItOnceTheBytesStop) {
  CountingConn conn;
  core::FakeClock clock;
  auto dog = WatchConn(clock, kPeriod, conn);
  // One long call during which bytes keep arriving, over several periods.
  for (int i = 0; i < 10; ++i) {
    conn.count += 100;
    AdvanceAndSettle(clock, kPeriod / 2);
  }
  EXPECT_FALSE(dog->Fired());
  EXPECT_FALSE(conn.Aborted());
  // Once the bytes stop, the call is ended within two periods.
  AdvanceAndSettle(clock, kPeriod);
  AdvanceAndSettle(clock, kPeriod);
  EXPECT_TRUE(dog->Fired());
  EXPECT_TRUE(conn.Aborted());
}

TEST(Watchdog, SleepsWhilePausedAndCountsAFullPeriodFromAKick) {
  CountingConn conn;
  core::FakeClock clock;
  {
    auto dog = WatchConn(clock, kPeriod, conn);
    dog->Pause();
    AdvanceAndSettle(clock, 5 * kPeriod);  // the timer goes off paused and parks
    EXPECT_FALSE(dog->Fired());
    dog->Kick();
    AdvanceAndSettle(clock, kPeriod / 2);
    dog->Kick();  // a new call: the period starts again
    AdvanceAndSettle(clock, kPeriod - std::chrono::nanoseconds(1));
    EXPECT_FALSE(dog->Fired());
    AdvanceAndSettle(clock, std::chrono::nanoseconds(1));
    EXPECT_TRUE(dog->Fired());
    EXPECT_TRUE(conn.Aborted());
  }
  // A watchdog gone aborts nothing, however long the clock runs.
  CountingConn other;
  { auto dog = WatchConn(clock, kPeriod, other); }
  AdvanceAndSettle(clock, 5 * kPeriod);
  EXPECT_FALSE(other.Aborted());
}

}  // namespace
}  // namespace dovrik::xfer
