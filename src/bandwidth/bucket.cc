/*
 * Limits throughput with a token bucket whose tokens are shared among flows by weight. A request
 * that finds no queue and enough tokens is paid at once; otherwise it waits in a heap ordered by
 * virtual start time, and a timer refills the bucket and grants from the top. A waiting thread
 * blocks on its own record, which is recycled through a pool, and leaves on a grant or when its
 * context is done. The bucket's mutex guards tokens, tags, heap and timer, and methods ending in
 * Locked expect it to be held. A rate of zero means unlimited and releases whoever waits.
 */
#include "bandwidth/bucket.h"

#include <algorithm>
#include <condition_variable>
#include <utility>


namespace dovrik::bandwidth {

namespace internal {

// One queued request. The bucket's lock guards every member but the ready signal, which has its own
// lock so that the waiting thread can block on it outside the bucket's lock.
struct Waiter {
  int64_t n = 0;
  double start = 0;
  double finish = 0;
  uint64_t seq = 0;
  ptrdiff_t index = -1;
  Flow* flow = nullptr;
  bool granted = false;

  std::mutex ready_mu;  // guards ready
  std::condition_variable ready_cv;
  bool ready = false;

  // Runs with the bucket's lock held, so the order is bucket lock, then ready_mu. Take therefore
  // lets go of ready_mu before it locks the bucket again.
  void Post() {
    {
      std::lock_guard lock(ready_mu);
      ready = true;
    }
    ready_cv.notify_one();
  }
  // Called when the context is done. The empty lock section waits until the waiter has either not
  // yet tested its condition or is already blocked; without it the signal could fall between the
  // two and be lost. ready stays false, which tells Take that this was no grant.
  void Wake() {
    { std::lock_guard lock(ready_mu); }
    ready_cv.notify_one();
  }
};

namespace {

// Process-wide pool of waiter records. Records are shared because a context's done callback may
// still run on another thread after its registration was dropped.
class WaiterPool {
 public:
  static WaiterPool& Get() {
    static WaiterPool* pool = new WaiterPool();  // never destroyed: used until the process ends
    return *pool;
  }

  std::shared_ptr<Waiter> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto w = std::move(free_.back());
        free_.pop_back();
        return w;
      }
    }
    return std::make_shared<Waiter>();
  }

  // Clears what marks a record as in use; n, seq and the tags are set anew by Take. A late Wake on
  // a reused record does no more than make its waiter test the condition again.
  void Release(std::shared_ptr<Waiter> w) {
    w->flow = nullptr;
    w->index = -1;
    w->granted = false;
    {
      std::lock_guard lock(w->ready_mu);
      w->ready = false;
    }
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(w));
  }

 private:
  static constexpr size_t kMaxFree = 4096;
  std::mutex mu_;  // guards free_
  std::vector<std::shared_ptr<Waiter>> free_;
};

}  // namespace
}  // namespace internal

using internal::Waiter;

namespace {

constexpr int64_t kMinBurst = 16 * 1024;
constexpr int64_t kMaxBurst = 4 * 1024 * 1024;
constexpr int64_t kMinTimerNs = 500'000;
// Bounds the sleep of a huge deficit at a tiny rate; the timer re-arms when it fires early.
constexpr double kMaxTimerNs = 3600e9;

}  // namespace

// A tenth of a second's worth within the limits: 1,000,000 gives 100,000, while 100,000 would give
// 10,000 and is raised to 16,384.
int64_t AutoBurst(int64_t rate) { return std::clamp(rate / 10, kMinBurst, kMaxBurst); }

Flow::Flow(Bucket* b, int64_t weight) : b_(b), weight_(weight <= 0 ? 1.0 : double(weight)) {}

void Flow::SetWeight(int64_t weight) {
  std::lock_guard lock(b_->mu_);
  weight_ = weight <= 0 ? 1.0 : static_cast<double>(weight);
}

double Flow::FinishTag() const {
  std::lock_guard lock(b_->mu_);
  return finish_;
}

// With nothing to wait for this succeeds even if the context is already done.
core::Result<void> Flow::WaitN(const core::Context& ctx, int64_t n) {
  if (n <= 0 || b_->Unlimited()) return {};
  return b_->WaitChunked(ctx, n, this);
}

Bucket::Bucket(int64_t rate, int64_t burst, const core::Clock& clock)
    : clock_(clock), rate_(std::max<int64_t>(rate, 0)), burst_(0), anon_(this, 1) {
  auto_burst_ = burst < 1;
  int64_t b = auto_burst_ ? AutoBurst(rate_.load()) : burst;
  burst_.store(b);
  tokens_ = static_cast<double>(b);
  last_ = clock_.Steady();
}

Bucket::~Bucket() {
  // Taken out under the lock, so a dispatch still running sees no timer rather than a dying one.
  core::TimerService::Timer timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
}

std::shared_ptr<Bucket> NewBucket(int64_t rate, int64_t burst, const core::Clock& clock) {
  return std::make_shared<Bucket>(rate, burst, clock);
}

size_t Bucket::Waiting() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

double Bucket::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// The flow keeps a plain pointer to the bucket and locks through it, so the bucket must outlive
// it.
std::shared_ptr<Flow> Bucket::NewFlow(int64_t weight) {
  return std::shared_ptr<Flow>(new Flow(this, weight));
}

core::Result<void> Bucket::WaitN(const core::Context& ctx, int64_t n) { return anon_.WaitN(ctx, n); }

// Splits a request into pieces of at most one burst: 10 with a burst of 4 is taken as 4, 4 and 2.
// The burst is read anew for each piece because it can change meanwhile. If a later piece fails,
// the tokens of earlier ones stay spent.
core::Result<void> Bucket::WaitChunked(const core::Context& ctx, int64_t n, Flow* flow) {
  while (n > 0) {
    const int64_t burst = Burst();
    const int64_t chunk = (burst <= 0 || burst >= n) ? n : burst;
    if (auto r = Take(ctx, chunk, flow); !r) return r;
    n -= chunk;
    if (Unlimited()) return {};
  }
  return {};
}

core::Result<void> Bucket::Take(const core::Context& ctx, int64_t n, Flow* flow) {
  std::unique_lock lock(mu_);
  const int64_t rate = Rate();
  if (rate == 0) return {};
  const TimePoint now = clock_.Steady();
  RefillLocked(now, rate);
  if (flow == nullptr) flow = &anon_;
  // A busy flow continues from its last finish tag, and an idle one starts at the current virtual
  // time, so idling saves up no claim. With requests of 1000, weight 1 advances by 1000 and weight
  // 2 by 500, so the second is served twice as often while both queue.
  const double start = std::max(vtime_, flow->finish_);
  const double finish = start + static_cast<double>(n) / std::max(flow->weight_, 1.0);
  // An empty queue is required, or a small newcomer would overtake those already waiting.
  if (q_.empty() && static_cast<double>(n) <= tokens_) {
    tokens_ -= static_cast<double>(n);
    vtime_ = start;
    flow->finish_ = finish;
    return {};
  }
  if (auto err = ctx.Err()) return core::Fail(err);

  std::shared_ptr<Waiter> w = internal::WaiterPool::Get().Acquire();
  w->n = n;
  w->start = start;
  w->finish = finish;
  w->flow = flow;
  w->seq = seq_++;
  w->granted = false;
  flow->finish_ = finish;
  PushLocked(w.get());
  ArmLocked(now, rate);
  lock.unlock();

  bool ready;
  {
    // Registered before ready_mu is taken, because the callback locks it too. The captured shared
    // pointer keeps the record alive for a callback that runs late.
    auto registration = ctx.OnDone([w] { w->Wake(); });
    std::unique_lock ready_lock(w->ready_mu);
    w->ready_cv.wait(ready_lock, [&] { return w->ready || ctx.IsDone(); });
    ready = w->ready;
  }
  core::Result<void> result;
  if (!ready) {
    lock.lock();
    // A grant may have come between the wake and this lock. Its tokens are already charged, so the
    // call then succeeds despite the finished context.
    if (!w->granted) {
      RemoveLocked(static_cast<size_t>(w->index));
      // Roll the tag back only when no later request of this flow queued behind this one.
      if (flow->finish_ == w->finish) flow->finish_ = w->start;
      // The head may have changed to one that needs a later time, which ArmLocked accepts only
      // once the old time is cleared.
      timer_at_.reset();
      ArmLocked(clock_.Steady(), Rate());
      result = core::Fail(ctx.Err());
    }
    lock.unlock();
  }
  internal::WaiterPool::Get().Release(std::move(w));
  return result;
}

void Bucket::RefillLocked(TimePoint now, int64_t rate) {
  const auto elapsed = now - last_;
  if (elapsed <= TimePoint::duration::zero()) return;
  last_ = now;
  tokens_ += core::InSeconds(elapsed) * static_cast<double>(rate);
  tokens_ = std::min(tokens_, static_cast<double>(Burst()));
}

void Bucket::ArmLocked(TimePoint now, int64_t rate) {
  if (q_.empty() || rate == 0) {
    timer_.Stop();
    timer_at_.reset();
    return;
  }
  // Tokens never rise above the burst, so a request left larger by a reduced burst waits for a
  // full bucket only. Needing 3000 with 1000 in hand at 10,000 per second gives 0.2 seconds.
  const int64_t need = std::min(q_.front()->n, Burst());
  const double deficit = static_cast<double>(need) - tokens_;
  const double delay_ns = std::min(deficit / static_cast<double>(rate) * 1e9, kMaxTimerNs);
  const int64_t delay = std::max(static_cast<int64_t>(delay_ns), kMinTimerNs);
  const TimePoint at = now + std::chrono::nanoseconds(delay);
  // An armed timer is only ever moved earlier here; callers that may need a later time clear
  // timer_at_ first.
  if (timer_at_ && at >= *timer_at_) return;
  if (!timer_) timer_ = clock_.Timers().NewTimer([this] { Dispatch(); });
  timer_.ResetAt(at);
  timer_at_ = at;
}

void Bucket::Dispatch() {
  std::lock_guard lock(mu_);
  timer_at_.reset();
  const int64_t rate = Rate();
  if (rate == 0) {
    GrantAllLocked();
    return;
  }
  const TimePoint now = clock_.Steady();
  RefillLocked(now, rate);
  while (!q_.empty()) {
    Waiter* head = q_.front();
    const int64_t need = std::min(head->n, Burst());
    if (tokens_ < static_cast<double>(need)) break;
    // The whole request is charged, also beyond the burst: the debt slows the requests after it.
    tokens_ -= static_cast<double>(head->n);
    vtime_ = head->start;
    PopLocked();
    // Nothing of head is read after this, as its thread may already have given the record back to
    // the pool.
    GrantLocked(head);
  }
  ArmLocked(now, rate);
}

void Bucket::GrantLocked(Waiter* w) {
  w->granted = true;
  w->Post();
}

void Bucket::GrantAllLocked() {
  while (!q_.empty()) GrantLocked(PopLocked());
  timer_.Stop();
  timer_at_.reset();
}

void Bucket::SetRate(int64_t rate) {
  rate = std::max<int64_t>(rate, 0);
  if (rate == Rate()) return;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Steady();
  const int64_t old = Rate();
  // The time so far is credited at the old rate before the new one applies.
  if (old > 0) {
    RefillLocked(now, old);
  } else {
    last_ = now;  // an unlimited stretch earns nothing
  }
  rate_.store(rate);
  if (auto_burst_) burst_.store(AutoBurst(rate));
  tokens_ = std::min(tokens_, static_cast<double>(Burst()));
  if (rate == 0) {
    GrantAllLocked();
  } else {
    timer_at_.reset();
    ArmLocked(now, rate);
  }
}

void Bucket::SetBurst(int64_t burst) {
  std::lock_guard lock(mu_);
  auto_burst_ = burst <= 0;
  if (auto_burst_) burst = AutoBurst(Rate());
  burst_.store(burst);
  tokens_ = std::min(tokens_, static_cast<double>(burst));
  // timer_at_ is kept, so a larger burst can leave the timer too early; Dispatch then finds too
  // few tokens and arms it again.
  if (const int64_t rate = Rate(); rate > 0) ArmLocked(clock_.Steady(), rate);
}

// Heap order: the smaller start tag, then the smaller finish tag, then the earlier arrival.
bool Bucket::LessLocked(size_t i, size_t j) const {
  const Waiter* a = q_[i];
  const Waiter* b = q_[j];
  if (a->start != b->start) return a->start < b->start;
  if (a->finish != b->finish) return a->finish < b->finish;
  return a->seq < b->seq;
}

// index must follow every move, since a cancelled waiter uses it to find its place in the heap.
void Bucket::SwapLocked(size_t i, size_t j) {
  std::swap(q_[i], q_[j]);
  q_[i]->index = static_cast<ptrdiff_t>(i);
  q_[j]->index = static_cast<ptrdiff_t>(j);
}

void Bucket::UpLocked(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!LessLocked(i, parent)) break;
    SwapLocked(i, parent);
    i = parent;
  }
}

void Bucket::DownLocked(size_t i) {
  const size_t n = q_.size();
  for (;;) {
    size_t smallest = i;
    const size_t left = 2 * i + 1, right = left + 1;
    if (left < n && LessLocked(left, smallest)) smallest = left;
    if (right < n && LessLocked(right, smallest)) smallest = right;
    if (smallest == i) return;
    SwapLocked(i, smallest);
    i = smallest;
  }
}

void Bucket::PushLocked(Waiter* w) {
  w->index = static_cast<ptrdiff_t>(q_.size());
  q_.push_back(w);
  UpLocked(q_.size() - 1);
}

Waiter* Bucket::PopLocked() {
  Waiter* head = q_.front();
  RemoveLocked(0);
  return head;
}

void Bucket::RemoveLocked(size_t index) {
  const size_t last = q_.size() - 1;
  if (index != last) {
    SwapLocked(index, last);
  }
  Waiter* w = q_.back();
  q_.pop_back();
  w->index = -1;
  // The former last entry may come from another branch, so it can belong further down or further
  // up. When the removed entry was itself the last, nothing is left to reorder.
  if (index < q_.size()) {
    DownLocked(index);
    UpLocked(index);
  }
}

}  // namespace dovrik::bandwidth
