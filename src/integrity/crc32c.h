// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of S3 and Google Cloud
// Storage objects. Uses the SSE4.2 crc32 instruction when the processor has it, a slicing table
// otherwise. Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovrik::integrity {

// Extends crc (0 for a fresh sum) by data, with the usual pre- and post-inversion, so
// Crc32c(Crc32c(0, a), b) == Crc32c(0, a + b).
uint32_t Crc32c(uint32_t crc, std::string_view data);

// The table form alone, for tests that compare it with the instruction form.
uint32_t Crc32cPortable(uint32_t crc, std::string_view data);

}  // namespace dovrik::integrity
