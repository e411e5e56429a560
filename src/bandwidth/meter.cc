/*
 * Spreads added bytes over a ring of tagged time slots and derives the current rate from the
 * newest ones, while the average rests on a separately kept active time. Writers and readers of
 * the ring meet only in single atomic words, so a tag and its count cannot be seen apart.
 */
#include "bandwidth/meter.h"

#include <algorithm>

namespace dovrik::bandwidth {

namespace {

constexpr auto kSlot = std::chrono::milliseconds(100);
constexpr int kWindowSlots = 20;
constexpr uint64_t kMaxCount = 0xFFFF'FFFFull;

}  // namespace

Meter::Meter(const core::Clock& clock)
    : clock_(clock), start_(clock.Steady()), active_since_(start_) {}

uint64_t Meter::Tick(TimePoint t) const {
  const auto since = std::max(t - start_, TimePoint::duration::zero());
  // Ticks count from 1 (250 ms gives 3), so the tag 0 of an untouched slot is not the first
  // tick's.
  return static_cast<uint64_t>(since / kSlot) + 1;
}

void Meter::Add(int64_t n) {
  if (n <= 0) return;
  AddAt(n, clock_.Steady());
}

void Meter::AddAt(int64_t n, TimePoint t) {
  total_.fetch_add(n, std::memory_order_relaxed);
  const uint64_t k = Tick(t);
  const uint32_t tag = static_cast<uint32_t>(k);
  std::atomic<uint64_t>& slot = slots_[k % slots_.size()];
  uint64_t w = slot.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t have = static_cast<uint32_t>(w >> 32);
    uint64_t count;
    // The unsigned difference tells older from newer, even across a wrap of the tag. For slot 2
    // holding tag 34, bytes of tick 2 give 34 - 2 = 32 and are dropped; the other way round it
    // exceeds half the range and the slot is taken over.
    if (have == tag) {
      count = (w & kMaxCount) + static_cast<uint64_t>(n);
    } else if (const uint32_t ahead = have - tag; ahead < 0x8000'0000u) {
      return;  // the slot already belongs to a later tick: the bytes count in the total only
    } else {
      count = static_cast<uint64_t>(n);
    }
    // Capping the count keeps it from spilling into the tag half.
    const uint64_t next = (static_cast<uint64_t>(tag) << 32) | std::min(count, kMaxCount);
    if (slot.compare_exchange_weak(w, next, std::memory_order_relaxed)) return;
  }
}

int64_t Meter::Rate() const {
  const TimePoint now = clock_.Steady();
  const core::Duration e = std::chrono::duration_cast<core::Duration>(now - start_);
  const uint64_t k = Tick(now);
  uint64_t sum = 0;
  for (int i = 0; i < kWindowSlots && static_cast<uint64_t>(i) < k; ++i) {
    const uint64_t tick = k - static_cast<uint64_t>(i);
    const uint64_t w = slots_[tick % slots_.size()].load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(w >> 32) == static_cast<uint32_t>(tick)) sum += w & kMaxCount;
  }
  // The window is 19 full slots plus the elapsed part of the current one: at 3050 ms it spans 1950
  // ms.
  core::Duration span = std::min(e, e % kSlot + std::chrono::milliseconds(1900));
  span = std::max<core::Duration>(span, kSlot);
  return static_cast<int64_t>(static_cast<double>(sum) / core::InSeconds(span));
}

core::Duration Meter::ActiveTime() const {
  std::lock_guard lock(mu_);
  if (paused_) return active_;
  return active_ + std::chrono::duration_cast<core::Duration>(clock_.Steady() - active_since_);
}

int64_t Meter::Avg() const {
  const core::Duration d = ActiveTime();
  if (d <= core::Duration::zero()) return 0;
  return static_cast<int64_t>(static_cast<double>(Total()) / core::InSeconds(d));
}

void Meter::Pause() {
  std::lock_guard lock(mu_);
  if (paused_) return;
  active_ += std::chrono::duration_cast<core::Duration>(clock_.Steady() - active_since_);
  paused_ = true;
}

void Meter::Resume() {
  std::lock_guard lock(mu_);
  if (!paused_) return;
  active_since_ = clock_.Steady();
  paused_ = false;
}

int64_t Meter::ETA(int64_t remaining) const {
  if (remaining == 0) return 0;
  if (remaining < 0) return -1;
  const int64_t rate = Rate();
  if (rate <= 0) return -1;
  return remaining / rate + (remaining % rate != 0 ? 1 : 0);  // the ceiling, without overflow
}

}  // namespace dovrik::bandwidth
