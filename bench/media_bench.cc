// Native stream download hot paths: the AES-128 CBC writer on 32 KiB pieces (the fetch client's
// copy size), the encoding of a resume state of a million segments, the parsing of a media
// playlist near the 32 MiB load limit (about 500,000 segments of distinct names) and the expansion
// of a DASH representation of a million segments. Compare the writer's rate with
// `openssl speed -decrypt -evp aes-128-cbc` on the same machine (bench/native_compare.sh prints
// both); bench/stream_compare.sh sets the reading beside yt-dlp -J and ffprobe.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include <fmt/format.h>

#include "media/dash/segments.h"
#include "media/fetch/aes.h"
#include "media/hls/playlist.h"
#include "media/native/engine.h"

namespace {

using namespace dovrik;

class Discard final : public media::fetch::Writer {
 public:
  core::Result<void> Write(std::span<const char> p) override {
    benchmark::DoNotOptimize(p.data());
    return {};
  }
};

// First, so that its peak is its own: the process peak counts against the text.
void BM_ParseMediaPlaylist(benchmark::State& state) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:6\n";
  for (int i = 0; text.size() < (32u << 20) - 100; ++i) {
    text += fmt::format("#EXTINF:5.005,\n#EXT-X-BYTERANGE:1048576@0\nmedia/stream_{:07d}.ts\n", i);
  }
  text += "#EXT-X-ENDLIST\n";
  text.shrink_to_fit();
  const auto base = core::ParseURL("https://cdn.example/a/b/index.m3u8");
  size_t segments = 0;
  for (auto _ : state) {
    auto p = media::hls::Parse(text, *base);
    segments = p->media->segments.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["segments"] = static_cast<double>(segments);
  // The process's peak, the text included, against the text: the target is at most 4.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_per_text"] =
      static_cast<double>(ru.ru_maxrss) * 1024 / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMediaPlaylist)->Unit(benchmark::kMillisecond);

void BM_AESWriter(benchmark::State& state) {
  const size_t total = 16 << 20, piece = 32 << 10;
  // Random-looking ciphertext whose last block does not matter: Close is not timed.
  std::string cipher(total, '\0');
  for (size_t i = 0; i < total; ++i) cipher[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto wrap = media::fetch::AES128("0123456789abcdef", "fedcba9876543210");
  Discard sink;
  for (auto _ : state) {
    auto w = (*wrap)(sink);
    for (size_t off = 0; off < total; off += piece) {
      auto r = w->Write(std::span<const char>(cipher).subspan(off, piece));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_AESWriter)->Unit(benchmark::kMillisecond);

void BM_EncodeState(benchmark::State& state) {
  media::native::State s{.engine = "hls", .sig = std::string(32, 'a'), .has_tracks = true};
  const auto n = static_cast<size_t>(state.range(0));
  auto& video = s.tracks["video"];
  video.sizes.resize(n);
  for (size_t i = 0; i < n; ++i) video.sizes[i] = i % 3 == 0 ? 0 : 1'900'000 + int64_t(i % 977);
  for (auto _ : state) {
    std::string text = media::native::EncodeState(s);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeState)->Arg(1'000'000)->Unit(benchmark::kMillisecond);


}  // namespace

namespace {

// A representation of a million numbered segments, expanded from its template (the most a period
// may hold); compare with yt-dlp -J on the same manifest (bench/dash_compare.sh).
void BM_ExpandMillionSegments(benchmark::State& state) {
  const auto base = core::ParseURL("https://cdn.example/v/");
  const dovrik::media::dash::Representation rep{.id = "video-1080p", .bandwidth = 5'000'000};
  const dovrik::media::dash::SegmentTemplate t{
      .media = "$RepresentationID$/seg-$Number%06d$.m4s", .timescale = 1000, .duration = 2000};
  size_t segments = 0;
  for (auto _ : state) {
    auto a = dovrik::media::dash::TemplateSegments(*base, t, rep, 2'000'000);
    segments = a->segments.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["segments"] = static_cast<double>(segments);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_ExpandMillionSegments)->Unit(benchmark::kMillisecond);

}  // namespace
