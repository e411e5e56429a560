#include "protocol/httpdl/ticker.h"

#include <algorithm>
#include <utility>

namespace dovrik::httpdl {

using Clock = std::chrono::steady_clock;

struct Ticker::Entry {
  std::function<void()> fn;
  Clock::duration period;
  Clock::time_point next;
};

Ticker::Handle::Handle(Ticker* ticker, std::unique_ptr<Entry> entry)
    : ticker_(ticker), entry_(std::move(entry)) {}

Ticker::Handle::Handle(Handle&& other) noexcept
    : ticker_(std::exchange(other.ticker_, nullptr)), entry_(std::move(other.entry_)) {}

Ticker::Handle& Ticker::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Reset();
    ticker_ = std::exchange(other.ticker_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Ticker::Handle::~Handle() { Reset(); }

void Ticker::Handle::Reset() {
  if (ticker_ && entry_) ticker_->Remove(entry_.get());
  ticker_ = nullptr;
  entry_.reset();
}

Ticker::~Ticker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Ticker::Handle Ticker::Every(core::Duration period, std::function<void()> fn) {
  auto entry = std::make_unique<Entry>();
  entry->fn = std::move(fn);
  entry->period = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(period),
                                            std::chrono::milliseconds(1));
  entry->next = Clock::now() + entry->period;
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry.get());
    changed_ = true;
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
    }
  }
  wake_.notify_one();
  return Handle(this, std::move(entry));
}

void Ticker::Remove(const Entry* entry) {
  std::unique_lock lock(mu_);
  std::erase(entries_, entry);
  idle_.wait(lock, [&] { return running_ != entry; });
}

void Ticker::Loop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    changed_ = false;
    auto next = Clock::time_point::max();
    for (const Entry* e : entries_) next = std::min(next, e->next);
    if (next == Clock::time_point::max()) {
      wake_.wait(lock, stop, [&] { return changed_; });
    } else {
      wake_.wait_until(lock, stop, next, [&] { return changed_; });
    }
    if (stop.stop_requested()) return;
    // One call at a time, each entry looked up again after the lock was let go: a handle may
    // have removed it meanwhile.
    for (;;) {
      const auto now = Clock::now();
      auto due = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry* e) { return e->next <= now; });
      if (due == entries_.end()) break;
      Entry* e = *due;
      e->next += e->period;
      if (e->next <= now) e->next = now + e->period;
      running_ = e;
      lock.unlock();
      e->fn();
      lock.lock();
      running_ = nullptr;
      idle_.notify_all();
    }
  }
}

}  // namespace dovrik::httpdl
