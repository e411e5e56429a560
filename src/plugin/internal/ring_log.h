// The ring log of one plugin: its last 500 lines of standard error, its "log" notifications and
// the host's remarks about it, each "<RFC 3339 UTC time> [<source>] <text>", the text cleaned of
// control and bidirectional characters, secrets redacted and cut at 2,048 bytes. Shared by the
// process, the instance and the host; its lock is a leaf. Thread-safe.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace dovrik::plugin {

inline constexpr size_t kRingLines = 500;
inline constexpr size_t kRingLineBytes = 2048;

// The text with control characters (but tab), U+007F, C1 controls and bidirectional formatting
// characters removed; invalid UTF-8 bytes become U+FFFD.
std::string SanitizeText(std::string_view text);

class RingLog {
 public:
  explicit RingLog(const core::Clock* clock = &core::SystemClock()) : clock_(clock) {}

  void Add(std::string_view source, std::string_view text);
  // The lines, oldest first.
  std::vector<std::string> Snapshot() const;

 private:
  const core::Clock* clock_;
  mutable std::mutex mu_;  // guards lines_, next_, full_
  std::array<std::string, kRingLines> lines_;
  size_t next_ = 0;
  bool full_ = false;
};

}  // namespace dovrik::plugin
