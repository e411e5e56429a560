/*
 * Turns an attempt number into a wait, in raw Duration ticks: the base is doubled, spread by a
 * random draw, clamped, and finally replaced by a longer server wait. Each thread seeds and keeps
 * its own generator, so draws need no lock.
 */
#include "core/backoff.h"

#include <algorithm>
#include <random>

namespace dovrik::core {

int64_t RandomJitter(int64_t n) {
  if (n <= 0) return 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
}

Duration Backoff(const BackoffPolicy& policy, int64_t attempt, Duration retry_after) {
  const JitterFunc& draw_fn = policy.jitter;
  auto draw = [&](int64_t n) { return draw_fn ? draw_fn(n) : RandomJitter(n); };
  const int64_t base = std::max<int64_t>(policy.base.count(), 0);
  const int64_t max = std::max<int64_t>(policy.max.count(), 0);
  // Doubling saturates at max, so a huge base or attempt cannot overflow.
  int64_t d = base;
  for (int64_t n = std::max<int64_t>(attempt, 1); n > 1 && d < max; --n) {
    // Comparing with max / 2 first means d * 2 never passes max: from 1 s with max 120 s, 64 s
    // exceeds 60 s and becomes 120 s.
    d = d > max / 2 ? max : d * 2;
  }
  d = std::min(d, max);

  int64_t wait = 0;
  switch (policy.spread) {
    case Spread::kBaseToDelay: {
      const int64_t low = std::min(base, d);
      wait = low + draw(d - low + 1);
      break;
    }
    case Spread::kZeroToDelay:
      wait = d > 0 ? draw(d + 1) : 0;
      break;
    case Spread::kHalfToDelay:
      wait = d / 2 + draw(d / 2 + 1);
      break;
    case Spread::kShareOfDelay: {
      const auto low = static_cast<int64_t>(static_cast<double>(d) * policy.low);
      const auto high = static_cast<int64_t>(static_cast<double>(d) * policy.high);
      // Equal shares give an empty range, so the draw adds 0 and the wait is exactly low.
      wait = low + draw(high - low);
      break;
    }
  }
  // std::clamp requires ordered bounds, so a limit below floor is raised to floor.
  Duration out = std::clamp(Duration(wait), policy.floor, std::max(policy.floor, policy.limit));
  if (retry_after > out) out = std::min(retry_after, policy.retry_after_limit);
  return out;
}

}  // namespace dovrik::core
