// Latency of a media information request for a stream address, for bench/media_info_compare.sh:
// the API server with the media service in this process (a private home under a temporary
// folder, no proxy), POST /api/v1/media/info for the address RUNS times over loopback, then
// `yt-dlp --no-config --quiet -J` on the same address YTDLP_RUNS times as a whole process.
// Prints p50 and p99 of each; the first request of each side is a warm-up and not counted.
//
// Usage: dovrik_bench_media_info URL [RUNS [YTDLP_RUNS]]   (defaults: 200 and 10)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/testing/http_client_testing.h"
#include "api/server.h"
#include "api/unused_manager_testing.h"
#include "config/manager.h"
#include "config/token.h"
#include "core/json.h"
#include "media/service.h"
#include "netx/factory.h"
#include "netx/sysproxy.h"
#include "platform/scoped_temp_dir.h"

extern char** environ;

using namespace dovrik;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The nearest-rank percentile of the sorted samples.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void PrintRow(const std::string& label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<32} runs {:>4}   p50 {:>9.2f} ms   p99 {:>9.2f} ms\n", label, ms.size(),
             Percentile(ms, 50), Percentile(ms, 99));
}

// The wall time of one run of argv with its output discarded; negative when it fails.
double TimeProcess(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = Ms(Clock::now() - t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "media_info_bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s URL [RUNS [YTDLP_RUNS]]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const int ytdlp_runs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10;

  platform::ScopedTempDir home("dovrik-media-info-bench");
  config::Paths paths{home.Path("config"), home.Path("data"), home.Path("cache"),
                      home.Path("logs")};
  if (auto made = paths.EnsureDirs(); !made) return Fail(made.error().Message());
  auto settings = config::Manager::Load(
      paths, {config::WithLogger(core::Logger()), config::WithHome(home.Path())});
  auto token = config::RotateToken(paths);
  if (!settings || !token) return Fail("cannot set up the home");
  config::Manager* manager = settings->get();
  if (auto changed = manager->Update([](core::Settings& s) -> core::Result<void> {
        s.network.proxy.mode = "none";
        return {};
      });
      !changed) {
    return Fail(changed.error().Message());
  }

  media::Options options;
  // As the daemon does: a copy of the settings at each read.
  options.env.settings = [manager] {
    return std::make_shared<const core::Settings>(manager->Get());
  };
  options.env.http = netx::NewFactory({.settings = options.env.settings,
                                       .version = "bench",
                                       .load_system_proxy = netx::NoSystemProxy});
  options.env.version = "bench";
  options.data_dir = paths.data;
  auto svc = media::Service::New(std::move(options));
  if (!svc) return Fail(svc.error().Message());

  api::UnusedManager tasks;
  auto server = api::Server::New({.manager = &tasks,
                                  .settings = manager,
                                  .paths = paths,
                                  .token = *token,
                                  .modules = {svc->get()},
                                  .version = "bench"});
  if (!server) return Fail(server.error().Message());
  if (auto started = (*server)->Start(core::Context::Background()); !started) {
    return Fail(started.error().Message());
  }

  const api::FetchRequest request{
      .method = "POST",
      .url = (*server)->URL() + "/api/v1/media/info",
      .headers = {"Authorization: Bearer " + *token, "Content-Type: application/json"},
      .body = core::Json{{"url", url}}.dump()};
  std::vector<double> info_ms;
  for (int i = 0; i <= runs; ++i) {
    const auto t0 = Clock::now();
    api::FetchResult got = api::Fetch(request);
    const double ms = Ms(Clock::now() - t0);
    if (got.status != 200) {
      return Fail(fmt::format("POST /api/v1/media/info answered {} {}{}", got.status,
                              got.body.substr(0, 300), got.error));
    }
    if (i == 0) {
      auto body = core::Json::parse(got.body, nullptr, false);
      const std::string kind =
          body.is_object() && body.contains("source") ? body["source"].value("kind", "") : "";
      if (kind != "stream" || body.contains("attempts")) {
        return Fail("the address was not read on the direct path: " + got.body.substr(0, 300));
      }
      continue;
    }
    info_ms.push_back(ms);
  }
  (void)(*server)->Close();
  (void)(*svc)->Close();
  PrintRow("POST /api/v1/media/info", info_ms);

  if (ytdlp_runs > 0) {
    const std::vector<std::string> ytdlp = {"yt-dlp", "--no-config", "--quiet", "-J", url};
    std::vector<double> ytdlp_ms;
    for (int i = 0; i <= ytdlp_runs; ++i) {
      const double ms = TimeProcess(ytdlp);
      if (ms < 0) return Fail("yt-dlp -J failed on " + url);
      if (i > 0) ytdlp_ms.push_back(ms);
    }
    PrintRow("yt-dlp -J", ytdlp_ms);
  }
  return 0;
}
