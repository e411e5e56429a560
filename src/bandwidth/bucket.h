// Token bucket with weighted fair queueing: the rate limiter under every bandwidth limit.
//
// A Bucket hands out bytes at `rate` per second up to `burst` bytes ahead. Callers reach it through a
// Flow carrying their weight; queued requests are released in start-tag order (start-time fair
// queueing), so a backlogged flow of weight 8 gets eight times the share of a flow of weight 1. A rate
// of 0 means unlimited and a request on it costs one atomic read. Requests never overtake waiting
// ones; a granted request may leave the tokens below zero, which later requests pay back.
//
// The bandwidth manager creates buckets and strings them into chains. All methods are thread-safe. A
// bucket must outlive its flows and every wait on them; the clock's timer service calls back into it.
// Lock order: a caller's lock (the manager's) before the bucket's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::bandwidth {

namespace internal {
struct Waiter;
}  // namespace internal

class Bucket;

// The burst that follows a rate: a tenth of a second of traffic, between 16 KiB and 4 MiB.
int64_t AutoBurst(int64_t rate);

// One caller's share of one bucket. Its weight and finish tag are guarded by the bucket's lock.
class Flow {
 public:
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  Bucket* bucket() const { return b_; }
  // The new weight applies to later requests; a weight of 0 or less becomes 1.
  void SetWeight(int64_t weight);
  // Waits until n bytes may pass. Returns at once for n <= 0 or an unlimited bucket. The only error
  // is ctx's, when it ends before the bytes were granted; chunks granted before stay taken.
  [[nodiscard]] core::Result<void> WaitN(const core::Context& ctx, int64_t n);
  // The finish tag of the flow's last granted or queued request (diagnostics and tests).
  double FinishTag() const;

 private:
  friend class Bucket;
  Flow(Bucket* b, int64_t weight);

  Bucket* const b_;
  double weight_;       // guarded by b_->mu_
  double finish_ = 0;   // guarded by b_->mu_: finish tag of the last granted or queued request
};

class Bucket {
 public:
  // rate below 0 becomes 0 (unlimited); burst below 1 selects the automatic burst. Starts full.
  Bucket(int64_t rate, int64_t burst, const core::Clock& clock = core::SystemClock());
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }
  int64_t Burst() const { return burst_.load(std::memory_order_relaxed); }
  bool Unlimited() const { return Rate() == 0; }
  // The number of queued requests.
  size_t Waiting() const;
  // The bytes available now (negative after a grant larger than what was there). For tests and
  // diagnostics.
  double Tokens() const;

  // Changes the rate, crediting the tokens earned at the old rate first. A rate of 0 releases every
  // waiter with no error. Setting the current rate again does nothing.
  void SetRate(int64_t rate);
  // Changes the burst; 0 or less selects the automatic burst of the current rate.
  void SetBurst(int64_t burst);

  // WaitN of the bucket's own flow (weight 1).
  [[nodiscard]] core::Result<void> WaitN(const core::Context& ctx, int64_t n);
  // A new flow of this bucket; a weight of 0 or less becomes 1.
  std::shared_ptr<Flow> NewFlow(int64_t weight);

 private:
  friend class Flow;
  using TimePoint = std::chrono::steady_clock::time_point;

  core::Result<void> WaitChunked(const core::Context& ctx, int64_t n, Flow* flow);
  core::Result<void> Take(const core::Context& ctx, int64_t n, Flow* flow);
  void Dispatch();
  void RefillLocked(TimePoint now, int64_t rate);
  void ArmLocked(TimePoint now, int64_t rate);
  void GrantAllLocked();
  void GrantLocked(internal::Waiter* w);

  // The waiting requests as a min-heap by (start, finish, seq); each waiter knows its index.
  void PushLocked(internal::Waiter* w);
  internal::Waiter* PopLocked();
  void RemoveLocked(size_t index);
  bool LessLocked(size_t i, size_t j) const;
  void SwapLocked(size_t i, size_t j);
  void UpLocked(size_t i);
  void DownLocked(size_t i);

  const core::Clock& clock_;
  std::atomic<int64_t> rate_;   // written under mu_
  std::atomic<int64_t> burst_;  // written under mu_

  mutable std::mutex mu_;  // guards everything below, and the tags and weights of this bucket's flows
  Flow anon_;
  bool auto_burst_ = false;
  double tokens_ = 0;
  TimePoint last_;
  double vtime_ = 0;
  uint64_t seq_ = 0;
  std::vector<internal::Waiter*> q_;
  std::optional<TimePoint> timer_at_;
  core::TimerService::Timer timer_;  // made at the first arming, on the clock's service
};

// A new bucket; see the constructor.
std::shared_ptr<Bucket> NewBucket(int64_t rate, int64_t burst,
                                  const core::Clock& clock = core::SystemClock());

}  // namespace dovrik::bandwidth
