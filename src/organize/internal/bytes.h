// Fixed-width numbers and prefix tests over the detector's byte strings. Every function reads only
// inside its argument: a caller that has not checked the length gets a non-match or zero.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovrik::organize::internal {

inline uint8_t Byte(std::string_view b, size_t at) {
  return at < b.size() ? static_cast<uint8_t>(b[at]) : 0;
}
inline uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(Byte(b, at) | Byte(b, at + 1) << 8);
}
inline uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
inline uint32_t Be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Byte(b, at)) << 24 | static_cast<uint32_t>(Byte(b, at + 1)) << 16 |
         static_cast<uint32_t>(Byte(b, at + 2)) << 8 | Byte(b, at + 3);
}
// Whether b holds want at offset at.
inline bool At(std::string_view b, size_t at, std::string_view want) {
  return at <= b.size() && b.substr(at).starts_with(want);
}

}  // namespace dovrik::organize::internal
