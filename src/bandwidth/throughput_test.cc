// Whole-bucket behaviour over simulated time: the rate a backlogged transfer gets, and how weighted
// flows share it. Time moves only when every transfer is queued, so the results do not depend on how
// fast this machine is.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bandwidth/bucket.h"
#include "core/clock.h"
#include "core/context.h"
#include "support/wait.h"

namespace dovrik::bandwidth {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Transfers that keep asking a bucket for chunks until stopped.
class Transfers {
 public:
  Transfers(Bucket& b, std::vector<int64_t> weights, int64_t chunk) : b_(b), bytes_(weights.size()) {
    std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
    for (size_t i = 0; i < weights.size(); ++i) {
      flows_.push_back(b.NewFlow(weights[i]));
      threads_.emplace_back([this, i, chunk, ctx = ctx_] {
        while (!ctx.IsDone()) {
          if (!flows_[i]->WaitN(ctx, chunk)) return;
          bytes_[i] += chunk;
          grants_++;
        }
      });
    }
  }
  ~Transfers() {
    cancel_();
    b_.SetRate(0);
    threads_.clear();
  }

  // Moves the clock in steps of `step` for `total`, each time once every transfer waits in the
  // bucket and the last step's grants were taken.
  void Run(core::FakeClock& clock, core::Duration step, core::Duration total) {
    const size_t n = flows_.size();
    ASSERT_TRUE(WaitUntil([&] { return b_.Waiting() == n; }, 5s));
    for (core::Duration t{0}; t < total; t += step) {
      clock.Advance(step);
      // Every grant the step allows is made before the step ends, and every transfer must be
      // queued again before time moves on, or the ones queued would take the share of one that is
      // merely slow to come back.
      ASSERT_TRUE(clock.Timers().WaitIdle(10s));
      ASSERT_TRUE(WaitUntil([&] { return b_.Waiting() == n; }, 10s));
    }
  }

  int64_t Bytes(size_t i) const { return bytes_[i]; }
  int64_t Total() const {
    int64_t sum = 0;
    for (const auto& b : bytes_) sum += b;
    return sum;
  }

 private:
  Bucket& b_;
  std::vector<std::shared_ptr<Flow>> flows_;
  std::vector<std::atomic<int64_t>> bytes_;
  std::atomic<uint64_t> grants_ = 0;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  std::vector<std::jthread> threads_;
};

TEST(BucketThroughput, TenMegabytesPerSecondHoldsOverTenSeconds) {
  core::FakeClock clock;
  constexpr int64_t kRate = 10'000'000;
  Bucket b(kRate, 0, clock);
  Transfers transfers(b, {1}, 64 * 1024);
  // The first queued request means the initial burst is spent; count from there.
  ASSERT_TRUE(WaitUntil([&] { return b.Waiting() == 1; }, 5s));
  const int64_t before = transfers.Total();
  transfers.Run(clock, 10ms, 10s);
  const double rate = static_cast<double>(transfers.Total() - before) / 10.0;
  EXPECT_NEAR(rate, kRate, kRate * 0.02);
}

TEST(BucketThroughput, WeightsOneAndFourShareOneToFour) {
  core::FakeClock clock;
  Bucket b(1'000'000, 0, clock);
  Transfers transfers(b, {1, 4}, 16 * 1024);
  transfers.Run(clock, 20ms, 10s);
  const double total = static_cast<double>(transfers.Total());
  ASSERT_GT(total, 0);
  EXPECT_NEAR(transfers.Bytes(0) / total, 0.2, 0.2 * 0.10);
  EXPECT_NEAR(transfers.Bytes(1) / total, 0.8, 0.8 * 0.10);
  EXPECT_NEAR(total / 10.0, 1'000'000, 1'000'000 * 0.05);
}

}  // namespace
}  // namespace dovrik::bandwidth
