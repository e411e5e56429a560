// Downloads the segments of a plain media playlist (every line that is not a tag is a segment
// address, resolved against the playlist's URL) with the native segment engine into a folder, for
// bench/native_compare.sh. No per-host connection cap, no proxy, no FFmpeg.
//
// Usage: dovrik_bench_native_fetch -c CONCURRENCY PLAYLIST_URL OUT_DIR
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "bench_client.h"
#include "media/fetch/client.h"
#include "media/native/engine.h"

using namespace dovrik;

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "-c") != 0) {
    std::fprintf(stderr, "usage: %s -c CONCURRENCY PLAYLIST_URL OUT_DIR\n", argv[0]);
    return 2;
  }
  const int concurrency = std::atoi(argv[2]);
  auto client = bench::MediaClient();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  const auto bg = core::Context::Background();
  auto list = (*client)->Fetch(bg, argv[3], std::nullopt, 32 << 20);
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().Message().c_str());
    return 1;
  }
  auto base = core::ParseURL(list->final_url);
  media::native::Track track{.id = "main", .type = "muxed", .container = "ts"};
  size_t start = 0;
  while (start < list->body.size()) {
    size_t end = list->body.find('\n', start);
    if (end == std::string::npos) end = list->body.size();
    std::string line = list->body.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto ref = core::ParseURL(line);
    if (!ref) continue;
    track.segments.push_back({.url = base->ResolveReference(*ref).String()});
  }
  media::native::Plan plan{.engine = "hls", .title = "bench", .tracks = {track}};
  core::Job job;
  job.temp_dir = argv[4];
  job.report = std::make_shared<core::NullReporter>();
  media::native::Env env{.fetch = *client};
  auto res = media::native::Run(bg, env, job, plan, {.concurrency = concurrency});
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().Message().c_str());
    return 1;
  }
  fmt::print("{} {}\n", res->size, res->files.empty() ? "" : res->files.front());
  return 0;
}
