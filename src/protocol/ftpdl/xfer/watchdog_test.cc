/*
 * Checks the watchdog against real time: it must abort a connection that makes no progress and
 * spare one whose byte counter keeps growing.
 */
#include "protocol/ftpdl/xfer/watchdog.h"

#include <gtest/gtest.h>

#include "protocol/ftpdl/xfer/xfer_testing.h"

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
  // Being a ProgressConn makes the watchdog compare this count instead of only timing the call.
  int64_t BytesReceived() const override { return count.load(); }
  bool Aborted() const { return aborted_.load(); }
  std::atomic<int64_t> count{0};

 private:
  std::atomic<bool> aborted_{false};
};

TEST(Watchdog, AbortsACallWithoutProgress) {
  auto server = std::make_shared<testing::FakeServer>(1, 10);
  auto conn = server->Dialer()(core::Context::Background());
  ASSERT_TRUE(conn);
  auto& fake = static_cast<testing::FakeConn&>(**conn);
  Watchdog dog(std::chrono::milliseconds(50), fake);
  fake.WaitAborted();
  EXPECT_TRUE(fake.Aborted());
  EXPECT_TRUE(dog.Fired());
}

TEST(Watchdog, KeepsAConnectionWhoseCounterGrows) {
  CountingConn conn;
  {
    Watchdog dog(std::chrono::milliseconds(200), conn);
    // One long call during which bytes keep arriving, over several periods.
    for (int i = 0; i < 150; ++i) {
      // 150 steps of at least 5 ms take 750 ms or more, over three periods of 200 ms, so a
      // watchdog that ignored the counter would fire.
      conn.count += 100;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(dog.Fired());
    dog.Disarm();
  }
  EXPECT_FALSE(conn.Aborted());
  // The same connection without arriving bytes is aborted.
  Watchdog dog(std::chrono::milliseconds(30), conn);
  for (int i = 0; i < 2000 && !conn.Aborted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The watchdog stores fired_ before it calls Abort, so an abort seen by the loop implies Fired.
  EXPECT_TRUE(dog.Fired());
}

}  // namespace
}  // namespace dovrik::xfer
