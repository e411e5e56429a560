#include "core/timer_service.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/context.h"

namespace dovrik::core {

using TimePoint = TimerService::TimePoint;
using Entry = TimerService::Timer::Entry;
using Queue = std::multimap<TimePoint, std::shared_ptr<Entry>>;

struct TimerService::Timer::Entry {
  explicit Entry(std::function<void()> f) : fn(std::move(f)) {}

  const std::function<void()> fn;
  std::optional<Queue::iterator> queued;  // guarded by Impl::mu
};

struct TimerService::Impl {
  explicit Impl(const Clock& c) : clock(c) {}

  void Loop();
  bool IdleLocked() const {
    return running == nullptr && (queue.empty() || queue.begin()->first > clock.Steady());
  }
  void WakeLocked() {
    if (sleep_cancel) std::exchange(sleep_cancel, nullptr)();
    cv.notify_all();
  }
  void UnqueueLocked(Entry& e) {
    if (e.queued) queue.erase(*std::exchange(e.queued, std::nullopt));
  }
  void StartLoopLocked() {
    thread = std::thread([this] { Loop(); });
    thread_id = thread.get_id();
    loop_lost = false;
  }
  // In the child of a fork only the forking thread lives on: the loop and any callback it was
  // running are gone, and the waits on them would never end. The objects those threads used are
  // made anew rather than destroyed (a condition variable with waiters cannot be), and a loop is
  // started again when a timer is next armed.
  void ForgetThreadsAfterFork() {
    running = nullptr;
    sleeping_until.reset();
    new (&sleep_cancel) CancelFunc();  // leaked, not freed: the allocator's locks may be held
    new (&cv) std::condition_variable();
    new (&idle_cv) std::condition_variable();
    new (&thread) std::thread();
    thread_id = {};
    loop_lost = true;
  }

  const Clock& clock;

  mutable std::mutex mu;  // guards everything below and every Entry::queued
  std::condition_variable cv;       // the loop waits here for its first timer
  mutable std::condition_variable idle_cv;  // a callback ended or the loop went to sleep
  Queue queue;
  const Entry* running = nullptr;
  std::optional<TimePoint> sleeping_until;
  CancelFunc sleep_cancel;  // ends the loop's current sleep
  bool stopping = false;
  bool loop_lost = false;  // a fork left this process without the loop thread
  std::thread::id thread_id;
  std::thread thread;
};

namespace {

// Every live service. Around a fork their locks are taken so that the child never inherits one
// held by a thread that does not exist there (tests fork engines to kill them at chosen steps).
struct LiveServices {
  std::mutex mu;
  std::set<TimerService::Impl*> all;
};

LiveServices& Live() {
  static auto* live = new LiveServices;  // never destroyed: services in statics outlive it
  return *live;
}

void LockAllBeforeFork() {
  Live().mu.lock();
  for (auto* impl : Live().all) impl->mu.lock();
}

void UnlockAllInParent() {
  for (auto* impl : Live().all) impl->mu.unlock();
  Live().mu.unlock();
}

void ResetAllInChild() {
  for (auto* impl : Live().all) {
    impl->ForgetThreadsAfterFork();
    impl->mu.unlock();
  }
  Live().mu.unlock();
}

void Track(TimerService::Impl* impl) {
  static std::once_flag handlers;
  std::call_once(handlers,
                 [] { ::pthread_atfork(LockAllBeforeFork, UnlockAllInParent, ResetAllInChild); });
  std::lock_guard lock(Live().mu);
  Live().all.insert(impl);
}

void Untrack(TimerService::Impl* impl) {
  std::lock_guard lock(Live().mu);
  Live().all.erase(impl);
}

}  // namespace

void TimerService::Impl::Loop() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (queue.empty()) {
      idle_cv.notify_all();
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      continue;
    }
    auto first = queue.begin();
    const TimePoint at = first->first;
    const TimePoint now = clock.Steady();
    if (now < at) {
      // Sleeping through the clock lets a test clock drive every timer; a fresh context per sleep
      // lets an earlier timer or the shutdown cut it short.
      auto [ctx, cancel] = WithCancel(Context::Background());
      sleep_cancel = std::move(cancel);
      sleeping_until = at;
      idle_cv.notify_all();
      lock.unlock();
      (void)clock.SleepUntil(ctx, at);
      lock.lock();
      sleep_cancel = nullptr;
      sleeping_until.reset();
      continue;
    }
    std::shared_ptr<Entry> e = std::move(first->second);
    queue.erase(first);
    e->queued.reset();
    running = e.get();
    lock.unlock();
    e->fn();
    e.reset();  // outside the lock: the callback's captures may own timers
    lock.lock();
    running = nullptr;
    idle_cv.notify_all();
  }
}

TimerService::TimerService(const Clock& clock) : impl_(std::make_shared<Impl>(clock)) {
  // The loop's sleeps derive from the background context: made first, it is destroyed after a
  // service that lives in a static.
  (void)Context::Background();
  {
    std::lock_guard lock(impl_->mu);
    impl_->StartLoopLocked();
  }
  Track(impl_.get());
}

TimerService::~TimerService() {
  Untrack(impl_.get());
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->WakeLocked();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  Queue queue;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [at, e] : impl_->queue) e->queued.reset();
    queue.swap(impl_->queue);
  }
}

TimerService::Timer TimerService::NewTimer(std::function<void()> fn) {
  return Timer(impl_, std::make_shared<Entry>(std::move(fn)));
}

bool TimerService::WaitIdle(std::chrono::steady_clock::duration limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  // A FakeClock moves without telling the service, so look again in short steps.
  while (!impl_->IdleLocked()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    impl_->idle_cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

TimerService::Timer& TimerService::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Release();
    service_ = std::move(other.service_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

TimerService::Timer::~Timer() { Release(); }

void TimerService::Timer::Release() {
  if (!entry_) return;
  StopAndWait();
  entry_.reset();
  service_.reset();
}

void TimerService::Timer::StopAndWait() {
  if (!entry_) return;
  std::unique_lock lock(service_->mu);
  service_->UnqueueLocked(*entry_);
  // A callback that stops its own timer must not wait for itself.
  if (std::this_thread::get_id() == service_->thread_id) return;
  if (service_->running != entry_.get()) return;
  service_->idle_cv.wait(lock, [&] { return service_->running != entry_.get(); });
  service_->UnqueueLocked(*entry_);
}

void TimerService::Timer::ResetAt(TimePoint at) {
  if (!entry_) return;
  std::lock_guard lock(service_->mu);
  if (service_->stopping) return;
  service_->UnqueueLocked(*entry_);
  entry_->queued = service_->queue.emplace(at, entry_);
  if (service_->loop_lost) service_->StartLoopLocked();
  if (*entry_->queued == service_->queue.begin() &&
      (!service_->sleeping_until || at < *service_->sleeping_until)) {
    service_->WakeLocked();
  }
}

void TimerService::Timer::Stop() {
  if (!entry_) return;
  std::lock_guard lock(service_->mu);
  service_->UnqueueLocked(*entry_);
}

}  // namespace dovrik::core
