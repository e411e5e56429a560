// Loads an HLS playlist or a DASH manifest over HTTP and reads it, for bench/stream_compare.sh:
// an HLS playlist is parsed; every representation of a DASH manifest's first period is expanded
// into its segments. Prints the segment (or variant) count and the fetch and reading times.
//
// Usage: dovrik_bench_stream_parse hls|dash URL
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "bench_client.h"
#include "media/dash/segments.h"
#include "media/fetch/client.h"
#include "media/hls/playlist.h"

using namespace dovrik;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Report(const core::Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hls = argc == 3 && std::strcmp(argv[1], "hls") == 0;
  if (argc != 3 || (!hls && std::strcmp(argv[1], "dash") != 0)) {
    std::fprintf(stderr, "usage: %s hls|dash URL\n", argv[0]);
    return 2;
  }
  auto client = bench::MediaClient();
  if (!client) return Report(client.error());
  const auto bg = core::Context::Background();
  const auto t0 = Clock::now();
  if (hls) {
    auto list = (*client)->Fetch(bg, argv[2], std::nullopt, 32 << 20);
    if (!list) return Report(list.error());
    const auto t1 = Clock::now();
    auto pl = media::hls::Parse(list->body, core::ParseURL(list->final_url).value());
    const auto t2 = Clock::now();
    if (!pl) return Report(pl.error());
    const size_t n = pl->media ? pl->media->segments.size() : pl->master->variants.size();
    fmt::print("{} {} fetch_ms={:.1f} parse_ms={:.1f}\n", pl->media ? "segments" : "variants", n,
               Ms(t1 - t0), Ms(t2 - t1));
    return 0;
  }
  auto m = media::dash::Load(bg, **client, argv[2]);
  if (!m) return Report(m.error());
  const auto t1 = Clock::now();
  size_t n = 0;
  for (const auto& as : m->mpd.periods.front().adaptation_sets) {
    for (const auto& r : as.representations) {
      auto a = media::dash::TrackSegments(*m, 0, as, r);
      if (!a) return Report(a.error());
      n += a->segments.size();
    }
  }
  const auto t2 = Clock::now();
  fmt::print("segments {} load_ms={:.1f} expand_ms={:.1f}\n", n, Ms(t1 - t0), Ms(t2 - t1));
  return 0;
}
