// The media signature test and the ISO base media box scan on any bytes: never crashes, and what
// it learns is plausible (a known container, sizes and durations not negative).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/direct/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size < (256 << 10) ? size : 256 << 10);
  const auto s = dovrik::media::direct::Sniff(bytes);
  if (s.width < 0 || s.height < 0 || !(s.duration >= 0) || std::isinf(s.duration)) std::abort();
  if (s.ext.empty() && (s.known || s.has_audio || s.drm)) std::abort();
  return 0;
}
