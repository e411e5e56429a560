#include "protocol/torrent/internal/pacer.h"

#include <algorithm>

namespace dovrik::torrent {

namespace {

using PacerClock = std::chrono::steady_clock;

double SecondsSince(PacerClock::time_point t) {
  return std::chrono::duration<double>(PacerClock::now() - t).count();
}

}  // namespace

Pacer::Pacer(const core::Context& ctx, std::shared_ptr<core::Limiter> limiter, int64_t ceiling,
             Hooks hooks)
    : ctx_(core::Context::Background()),
      limiter_(std::move(limiter)),
      ceiling_(std::max<int64_t>(ceiling, 0)),
      hooks_(std::move(hooks)) {
  auto [c, cancel] = core::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  thread_ = std::thread([this] { Loop(); });
}

Pacer::~Pacer() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Pacer::Loop() {
  int64_t paid = 0;
  int64_t cap = kStartCap;
  double rate = 0;  // what the limiter grants, bytes per second, once it held bytes back
  int64_t applied = -1;
  auto apply = [&](int64_t want) {
    if (ceiling_ > 0 && want > ceiling_) want = ceiling_;
    if (want == applied) return;
    hooks_.set_cap(want);
    applied = want;
  };
  apply(cap);
  while (!ctx_.IsDone()) {
    const auto start = PacerClock::now();
    const auto end = start + kStep;
    double blocked = 0;        // seconds spent in waits that had to wait
    int64_t blocked_bytes = 0;  // what those waits were granted
    int64_t paid_now = 0;
    int64_t unpaid = 0;  // what the limiter had not granted yet when the step ended
    while (PacerClock::now() < end) {
      unpaid = hooks_.moved() - paid;
      if (unpaid <= 0) {
        unpaid = 0;
        if (ctx_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - PacerClock::now()))) {
          return;
        }
        continue;
      }
      while (unpaid > 0 && PacerClock::now() < end) {
        int64_t n = std::min(unpaid, kChunk);
        auto t0 = PacerClock::now();
        if (!limiter_->WaitN(ctx_, n)) return;
        if (double waited = SecondsSince(t0); waited > 5e-4) {
          blocked += waited;
          blocked_bytes += n;
        }
        paid += n;
        paid_now += n;
        unpaid -= n;
      }
    }
    const double step = std::max(SecondsSince(start), 1e-3);
    const double used = static_cast<double>(paid_now) / step;
    if (blocked >= 0.25 * step) {
      const double granted = static_cast<double>(blocked_bytes) / blocked;
      rate = rate > 0 ? 0.5 * granted + 0.5 * rate : granted;
      cap = std::max<int64_t>(kMinCap, static_cast<int64_t>(rate));
    } else if (unpaid <= kChunk && used >= static_cast<double>(cap) / 2 &&
               (rate == 0 || used > 1.25 * rate)) {
      // The limiter had bytes to spare while the library pressed on its cap, and more than its
      // last known rate (a full bucket after a pause holds only a fraction of a second): the
      // limit was raised or lifted.
      rate = 0;
      cap = std::min(cap * 2, kMaxCap);
    }
    // Bytes taken ahead of the limiter drain at a quarter of the rate it grants.
    const int64_t high = std::max<int64_t>(4 * kChunk, static_cast<int64_t>(rate / 4));
    apply(unpaid > high ? std::max(kMinCap, cap * 3 / 4) : cap);
  }
}

}  // namespace dovrik::torrent
