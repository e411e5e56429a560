// The DASH manifest reader and the addressing of every representation on any text: never crashes,
// and what it gives keeps its invariants (at most a million segments per period, ranges inside
// 64 bits).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/dash/segments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto base = dovrik::core::ParseURL("https://cdn.example/v/manifest.mpd");
  auto mpd =
      dovrik::media::dash::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!mpd) return 0;
  if (mpd->periods.empty()) std::abort();
  (void)mpd->Duration();
  const dovrik::media::dash::Manifest m{.mpd = std::move(*mpd), .url = *base};
  for (size_t p = 0; p < m.mpd.periods.size(); ++p) {
    for (const auto& as : m.mpd.periods[p].adaptation_sets) {
      for (const auto& r : as.representations) {
        auto a = dovrik::media::dash::TrackSegments(m, p, as, r);
        if (!a) continue;
        if (a->segments.size() > dovrik::media::dash::kMaxSegments) std::abort();
        for (const auto& s : a->segments) {
          if (s.range && (s.range->offset < 0 || s.range->length <= 0 ||
                          s.range->offset > INT64_MAX - s.range->length)) {
            std::abort();
          }
        }
      }
    }
  }
  return 0;
}
