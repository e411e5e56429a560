// The HLS playlist reader on any text: never crashes, and what it accepts keeps its invariants
// (exactly one kind of playlist, 16-byte IVs, ranges that fit in 64 bits).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/hls/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto base = dovrik::core::ParseURL("https://cdn.example/live/index.m3u8");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = dovrik::media::hls::Parse(text, *base);
  if (!p) return 0;
  if (p->master.has_value() == p->media.has_value()) std::abort();
  if (p->media) {
    for (const auto& s : p->media->segments) {
      if (s.duration < 0) std::abort();
      if (s.key && s.key->iv && s.key->iv->size() != 16) std::abort();
      if (s.range && (s.range->offset < 0 || s.range->length < 0 ||
                      s.range->offset > INT64_MAX - s.range->length)) {
        std::abort();
      }
    }
  }
  return 0;
}
