/*
 * Hands out 20-character record identifiers and checks their form. NewID shares one generator
 * across the process; Next reserves a unique pair of millisecond and counter under the lock, then
 * adds random bytes and encodes all twelve bytes outside it, so threads wait for each other only
 * while the pair is taken.
 */
#include "core/id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dovrik::core {

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until n is
    // zero.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string IDGenerator::Next() {
  int64_t ms;
  uint32_t counter;
  {
    std::lock_guard lock(mu_);
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         clock_.Now().time_since_epoch())
                         .count();
    if (last_ms_ < now_ms) {
      last_ms_ = now_ms;
      counter_ = 0;
    } else if (++counter_ > 0xFFFF) {
      // Same millisecond (or the clock went back) and the counter is spent: borrow the next
      // millisecond rather than wrap, so order and uniqueness of the prefix hold.
      ++last_ms_;
      counter_ = 0;
    }
    ms = last_ms_;
    counter = counter_;
  }
  std::array<uint8_t, 12> bytes{};
  uint64_t head = (static_cast<uint64_t>(ms) << 16) | counter;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(head >> (56 - 8 * i));
  RandomBytes(bytes.data() + 8, 4);

  std::string out;
  out.reserve(20);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Old bits run off the top of the 32-bit buffer without effect: at most 12 unread bits matter
    // at a time.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kIDAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 96 bits make 19 full characters and leave one bit; shifted left by 4, it ends the text in '0'
  // or 'g'.
  if (bits > 0) out += kIDAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string NewID() {
  static IDGenerator generator;
  return generator.Next();
}

bool IsNewIDForm(std::string_view text) {
  if (text.size() != 20) return false;
  for (char c : text) {
    if (kIDAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace dovrik::core
