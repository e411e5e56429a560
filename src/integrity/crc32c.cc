/*
 * Computes CRC-32C with the processor's instruction where a run-time check finds it, and with
 * lookup tables otherwise. Both inner loops take eight bytes at a time and then the rest singly,
 * working on the raw register; the public functions invert it on entry and exit. The two paths
 * must give equal results for every input, since the choice depends on the machine.
 */
#include "integrity/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace dovrik::integrity {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Eight tables for slicing-by-8: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One bit per turn, lowest first, as the reflected polynomial requires.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    // Appends one zero byte to the entry of the table before, so t[0] must be complete before this
    // loop starts.
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

uint32_t Portable(uint32_t crc, const unsigned char* p, size_t n) {
  while (n >= 8) {
    uint64_t word;
    // p may be unaligned, so the word is copied rather than read through a cast pointer.
    std::memcpy(&word, p, 8);
    // The first byte in memory must sit in the lowest bits for the table indexes below.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    uint32_t lo = static_cast<uint32_t>(word) ^ crc;
    uint32_t hi = static_cast<uint32_t>(word >> 32);
    // The first byte has seven bytes after it in the word and so uses table 7; the last has none
    // and uses table 0.
    crc = kTables[7][lo & 0xFF] ^ kTables[6][lo >> 8 & 0xFF] ^ kTables[5][lo >> 16 & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][hi >> 8 & 0xFF] ^
          kTables[1][hi >> 16 & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// May run only after HasSse42() returned true; elsewhere the instruction is illegal.
__attribute__((target("sse4.2"))) uint32_t Hardware(uint32_t crc, const unsigned char* p,
                                                    size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, std::string_view data) {
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  // The inner inversion undoes the final one of the previous call, which is what makes chaining
  // work; empty data returns crc unchanged.
  return ~Portable(~crc, p, data.size());
}

uint32_t Crc32c(uint32_t crc, std::string_view data) {
#if defined(__x86_64__)
  if (HasSse42()) {
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    return ~Hardware(~crc, p, data.size());
  }
#endif
  return Crc32cPortable(crc, data);
}

}  // namespace dovrik::integrity
