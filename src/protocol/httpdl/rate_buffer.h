// How large a connection's copy buffer is: the configured size is the most it grows to, not what
// every connection holds. The buffer holds about a thirty-second of a second of what the
// connection receives, so a slow connection keeps little memory and a fast one still writes in
// large pieces; with many slow downloads at once the memory per download stays near what arrives
// between two writes (at 1 MiB/s, 32 KiB). The rate is the one measured over a window of reads,
// not the fill time of one buffer: data comes in bursts, and a burst fills a small buffer at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace dovrik::httpdl {

class RateBuffer {
 public:
  // Before a rate is known.
  static constexpr size_t kStart = 64 * 1024;
  // The least a measured rate gives.
  static constexpr size_t kLeast = 16 * 1024;
  // A connection this fast (bytes/s) loses reading time to writing its own buffers.
  static constexpr double kFastRate = 32.0 * 1024 * 1024;

  explicit RateBuffer(size_t most) : most_(most), size_(std::min(kStart, most)) {}

  // The size the next buffer should have.
  size_t Size() const { return size_; }
  // Whether the connection has ever been fast.
  bool Fast() const { return fast_; }

  // A rate measured over a short span at the start: taken only when it shows a fast connection,
  // since the first burst of a slow one can look fast over a short span but not this fast.
  void ObserveEarly(double rate) {
    if (rate >= kFastRate) Observe(rate);
  }

  // The rate measured over the last window, in bytes per second.
  void Observe(double rate) {
    if (rate >= kFastRate) fast_ = true;
    // The nearest power of two, so that a rate that wavers a little keeps its size.
    const double held = std::max(rate, 0.0) / 32 * 1.5;
    const size_t want = held >= static_cast<double>(most_)
                            ? most_
                            : std::bit_floor(std::max<size_t>(static_cast<size_t>(held), 1));
    size_ = std::clamp(want, std::min(kLeast, most_), most_);
  }

 private:
  const size_t most_;
  size_t size_;
  bool fast_ = false;
};

}  // namespace dovrik::httpdl
