// Loads an HLS playlist over HTTP and parses it, for bench/hls_parse_compare.sh: prints the
// segment (or variant) count and the fetch and parse times. No proxy.
//
// Usage: dovrik_bench_hls_parse PLAYLIST_URL
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/settings.h"
#include "media/fetch/client.h"
#include "media/hls/playlist.h"
#include "netx/factory.h"

using namespace dovrik;

// Exits with 2 on a wrong argument count and 1 when the client, fetch or parse fails; errors go to
// stderr, so stdout carries only the result line.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLAYLIST_URL\n", argv[0]);
    return 2;
  }
  auto settings = std::make_shared<core::Settings>(core::DefaultSettings(""));
  settings->network.proxy.mode = "none";
  // The getter captures the shared pointer by value, so the settings live as long as any copy of
  // it.
  auto factory = netx::NewFactory([settings] { return settings; }, nullptr, core::Logger(), "bench",
                                  [](const core::Context&) {
                                    return core::Result<netx::SystemProxyConfig>({});
                                  });
  auto client = fetch::Client::New({.factory = factory, .max_retries = 2});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  // Taken after the client is built, so setup stays out of fetch_ms.
  const auto t0 = Clock::now();
  auto list = (*client)->Fetch(core::Context::Background(), argv[1], std::nullopt, 32 << 20);
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().Message().c_str());
    return 1;
  }
  const auto t1 = Clock::now();
  // The base is the fetch's final_url, not argv[1]; parsing that URL counts towards parse_ms.
  auto pl = hls::Parse(list->body, core::ParseURL(list->final_url).value());
  const auto t2 = Clock::now();
  if (!pl) {
    std::fprintf(stderr, "%s\n", pl.error().Message().c_str());
    return 1;
  }
  // Without a media playlist, master is dereferenced unchecked, so this relies on a successful
  // parse setting one of them.
  const size_t n = pl->media ? pl->media->segments.size() : pl->master->variants.size();
  // Converts to fractional milliseconds: 1,500 microseconds prints as 1.5.
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  fmt::print("{} {} fetch_ms={:.1f} parse_ms={:.1f}\n", pl->media ? "segments" : "variants", n,
             ms(t1 - t0), ms(t2 - t1));
  return 0;
}
