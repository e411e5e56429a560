// Adaptive connection count and take-over of slow connections in a segmented transfer.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/segmented.h"

namespace dovrik::httpdl {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// No connection is added while the connections spend more than this share of their time
// waiting on the local bandwidth limiter: more connections cannot beat the limit.
constexpr double kMaxWaitShare = 0.2;
// An addition must have raised the throughput by at least 10 % before the next one.
constexpr double kGrowthFactor = 1.1;
// Throttling answers within this many adaptive intervals block growth.
constexpr int kThrottleIntervals = 3;

// A source more than this many times slower gives up its request to an idle worker.
constexpr double kSlowFactor = 4;

// A tail take-over needs this much left, a connection judged for this long, a caller at least
// twice as fast and a gain of at least this much: below that, the restart costs more than it saves.
constexpr int64_t kMinTailBytes = 256 * 1024;
constexpr auto kJudgeAfter = std::chrono::seconds(1);
constexpr double kTailFactor = 2;
constexpr int64_t kMinGainNs = 300'000'000;

// Nanoseconds to move b bytes at bps bytes per second, truncated.
int64_t EtaNs(int64_t b, double bps) {
  return static_cast<int64_t>(static_cast<double>(b) / bps * 1e9);
}

}  // namespace

void SegRun::Adapt(SteadyTime now) {
  const int64_t elapsed = duration_cast<nanoseconds>(now - adapt_at_).count();
  const int64_t got = received_.load();
  const int64_t waited = limiter_wait_ns_.load();
  int a = 1;
  {
    std::lock_guard lock(mu_);
    a = std::max(alive_, 1);
  }
  double rate = 0;
  double wait_share = 0;
  if (elapsed > 0) {
    rate = static_cast<double>(got - adapt_bytes_) / (static_cast<double>(elapsed) / 1e9);
    wait_share = static_cast<double>(waited - adapt_wait_) /
                 (static_cast<double>(elapsed) * static_cast<double>(a));
  }
  adapt_at_ = now;
  adapt_bytes_ = got;
  adapt_wait_ = waited;

  if (ref_) downloader_.hosts()->ObserveThroughput(ref_->label, static_cast<int64_t>(rate));
  if (!cfg_.adaptive || rate <= 0 || wait_share > kMaxWaitShare) return;

  const auto interval = downloader_.options().adaptive_interval;
  // Asked before taking mu: the planner's lock is never taken under it. Work can only shrink
  // meanwhile, and a worker without work leaves at once.
  const bool can_steal = planner_->CanSteal();
  int connections = 0;
  {
    std::lock_guard lock(mu_);
    if (now - throttled_at_ < kThrottleIntervals * interval) return;
    if (alive_ < target_ || target_ >= budget_) return;
    if (last_add_rate_ > 0 && rate < kGrowthFactor * last_add_rate_) return;
    if (!can_steal) return;
    last_add_rate_ = rate;
    target_ += 1;
    alive_ += 1;
    connections = target_;
  }
  requester_.Logf(core::Level::kDebug, "adaptive: adding a connection",
                  {{"connections", std::to_string(connections)},
                   {"rate", std::to_string(static_cast<int64_t>(rate))}});
  threads_.Go([this] { Worker(); });
  downloader_.CountConnectionThread();
}

bool SegRun::RetireIfOverTarget() {
  std::lock_guard lock(mu_);
  if (alive_ <= target_) return false;
  alive_ -= 1;
  return true;
}

bool SegRun::PreemptSlow(const Source& src) {
  if (sources_.size() == 1) return false;
  double x = src.PerConnSpeed();
  if (x == 0) x = BestSpeed();
  if (x == 0) return false;
  for (const auto& [seg, req] : InflightSnapshot()) {
    if (req->src.get() == &src || seg->End() - seg->Pos() <= 0) continue;
    const double s = req->src->PerConnSpeed();
    if (!(s > 0 && x > kSlowFactor * s)) continue;
    req->cancel(ErrPreempted);
    requester_.Logf(core::Level::kDebug, "preempting slow source",
                    {{"host", req->src->label}, {"for", src.label}});
    return true;
  }
  return false;
}

std::pair<segfile::Segment*, bool> SegRun::PreemptTail(double x) {
  if (sources_.size() != 1 || !(x > 0)) return {nullptr, false};
  const SteadyTime now = std::chrono::steady_clock::now();
  int64_t best = 0;
  segfile::Segment* chosen = nullptr;
  std::shared_ptr<InflightReq> chosen_req;
  bool wait = false;
  for (const auto& [seg, req] : InflightSnapshot()) {
    if (req->preempted.load() != 0) continue;
    const int64_t remaining = std::max<int64_t>(seg->End() - seg->Pos(), 0);
    if (remaining < kMinTailBytes) continue;
    const int64_t slow = seg->Speed();
    const int64_t fast_eta = EtaNs(remaining, x);
    if (slow <= 0 || now - req->started < kJudgeAfter) {
      // Not judged yet; worth waiting for when it already looks far behind.
      const double slow_eta =
          static_cast<double>(remaining) / static_cast<double>(std::max<int64_t>(slow, 1)) * 1e9;
      if (slow_eta > static_cast<double>(fast_eta + kMinGainNs)) wait = true;
      continue;
    }
    if (x < kTailFactor * static_cast<double>(slow)) continue;
    const int64_t slow_eta = EtaNs(remaining, static_cast<double>(slow));
    if (slow_eta - fast_eta < kMinGainNs) continue;
    if (slow_eta > best) {
      best = slow_eta;
      chosen = seg;
      chosen_req = req;
    }
  }
  if (!chosen) return {nullptr, wait};
  int32_t expected = 0;
  if (!chosen_req->preempted.compare_exchange_strong(expected, 1)) return {nullptr, wait};
  chosen_req->cancel(ErrPreempted);
  requester_.Logf(
      core::Level::kDebug, "taking over a slow connection's remainder",
      {{"host", chosen_req->src->label},
       {"remaining", std::to_string(std::max<int64_t>(chosen->End() - chosen->Pos(), 0))},
       {"slowBps", std::to_string(chosen->Speed())},
       {"fastBps", std::to_string(static_cast<int64_t>(x))}});
  return {chosen, false};
}

}  // namespace dovrik::httpdl
