// Identifiers of tasks, queues, groups, credentials and most other records: 20 characters that sort
// by creation time within one process. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace dovrik::core {

inline constexpr std::string_view kIDAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Makes identifiers from a clock: 8 bytes big-endian of (milliseconds << 16 | counter), then 4 random
// bytes, in base 32 over kIDAlphabet. Within one millisecond the counter counts up; when it wraps, or
// when the clock steps back, the generator moves its own millisecond on, so identifiers keep sorting
// in the order they were made and never repeat a prefix.
class IDGenerator {
 public:
  explicit IDGenerator(const Clock& clock = SystemClock()) : clock_(clock) {}
  std::string Next();

 private:
  const Clock& clock_;
  std::mutex mu_;  // guards last_ms_, counter_
  int64_t last_ms_ = 0;
  uint32_t counter_ = 0;
};

// A new identifier from the process's generator.
std::string NewID();

// Whether text has the form of a NewID identifier.
bool IsNewIDForm(std::string_view text);

// Fills out with bytes from the system's cryptographic random source. A failure of that source is
// fatal: nothing of what depends on it can go on safely.
void RandomBytes(void* out, size_t n);

}  // namespace dovrik::core
