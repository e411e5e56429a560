// The engine's per-task limiters applied to a torrent. The library moves the bytes on its own
// threads, which must never wait on a limiter, so a pacer pays the limiter afterwards for what the
// library moved, on a thread of its own, and holds the torrent's own rate cap at the rate the
// limiter grants. While the limiter has bytes to spare and the library presses on its cap, the cap
// doubles every step; while the bytes not yet granted exceed a quarter of a second of the granted
// rate, the cap drops to three quarters of that rate until they are paid, so what the library
// moves never runs far ahead of what the limiter allowed. Bytes still unpaid when the run ends are
// not paid (the transfer is over).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/services.h"

namespace dovrik::torrent {

class Pacer {
 public:
  struct Hooks {
    // The bytes the library moved so far in this direction (never decreasing).
    std::function<int64_t()> moved;
    // The torrent's own cap in bytes per second, 0 for none.
    std::function<void(int64_t)> set_cap;
  };
  // ceiling: a cap of the task's own that always holds (0: none). Starts paying at once; the
  // thread ends when ctx ends or the pacer is destroyed.
  Pacer(const core::Context& ctx, std::shared_ptr<core::Limiter> limiter, int64_t ceiling,
        Hooks hooks);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  static constexpr int64_t kChunk = 16384;
  static constexpr int64_t kStartCap = 256 * 1024;
  static constexpr int64_t kMinCap = 1024;
  static constexpr int64_t kMaxCap = int64_t{1} << 31;  // as good as none
  static constexpr std::chrono::milliseconds kStep{100};

 private:
  void Loop();

  core::Context ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<core::Limiter> limiter_;
  const int64_t ceiling_;
  Hooks hooks_;
  std::thread thread_;
};

}  // namespace dovrik::torrent
