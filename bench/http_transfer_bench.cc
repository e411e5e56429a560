// One HTTP download through the real downloader, as a whole process, for bench/http_compare.sh to
// time beside curl and aria2c until the command line can do it:
//
//   dovrik_bench_http_transfer [-c CONNECTIONS] URL OUTPUT
//
// The part file is made in OUTPUT's folder and renamed to OUTPUT at the end, as the engine would;
// its SHA-256 is computed on the way as the default settings ask, so the transfer costs what it
// costs inside the engine.
// Exits 0 on success; on failure prints the error to stderr and exits 1 (2 for bad arguments).
// Not a Google Benchmark program: it takes no --benchmark flags.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/contracts.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "protocol/httpdl/downloader.h"

namespace dovrik {
namespace {

// Keeps only the last progress, for the failure line; everything else a run reports is dropped.
class QuietReporter final : public core::NullReporter {
 public:
  void Progress(int64_t downloaded, int64_t size) override {
    if (downloaded >= 0) downloaded_ = downloaded;
    if (size >= 0) size_ = size;
  }

  int64_t downloaded() const { return downloaded_; }
  int64_t size() const { return size_; }

 private:
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int64_t> size_{-1};
};

int Usage() {
  std::fputs("usage: dovrik_bench_http_transfer [-c CONNECTIONS] URL OUTPUT\n", stderr);
  return 2;
}

int Main(int argc, char** argv) {
  int connections = 8;
  int opt;
  while ((opt = getopt(argc, argv, "c:")) != -1) {
    if (opt != 'c') return Usage();
    std::string_view arg(optarg);
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), connections);
    if (ec != std::errc() || end != arg.data() + arg.size() || connections < 1) return Usage();
  }
  if (argc - optind != 2) return Usage();
  const std::string url = argv[optind];
  const std::filesystem::path output = std::filesystem::absolute(argv[optind + 1]);

  // The count asked for is the count used: no more may be opened, to the host or by the task.
  core::Settings settings = core::DefaultSettings(output.parent_path().string());
  settings.network.proxy.mode = "none";
  settings.downloads.default_connections = connections;
  settings.downloads.max_connections_per_task = connections;
  settings.downloads.max_connections_per_host = connections;
  auto snapshot = std::make_shared<const core::Settings>(std::move(settings));
  netx::SettingsFunc getter = [snapshot] { return snapshot; };

  core::Job job;
  job.env.settings = getter;
  job.env.version = "bench";
  job.env.http = netx::NewFactory(
      {.settings = getter, .version = job.env.version, .load_system_proxy = netx::NoSystemProxy});
  job.task.id = "bench-" + std::to_string(getpid());
  job.task.kind = core::Kind::kHTTP;
  job.task.url = url;
  job.task.options.connections = connections;
  job.task.options.max_connections = connections;
  job.dir = output.parent_path().string();
  job.temp_dir = job.dir;
  auto report = std::make_shared<QuietReporter>();
  job.report = report;

  auto downloader = httpdl::New();
  auto result = downloader->Run(core::Context::Background(), job);
  if (!result) {
    std::fprintf(stderr, "dovrik: %s (%lld of %lld bytes)\n", result.error().Message().c_str(),
                 static_cast<long long>(report->downloaded()), static_cast<long long>(report->size()));
    return 1;
  }

  auto [part, control] = httpdl::PartPaths(job);
  const std::string staged = result->files.empty() ? part : result->files.front();
  std::error_code ec;
  std::filesystem::rename(staged, output, ec);
  if (ec) {
    std::fprintf(stderr, "dovrik: rename %s to %s: %s\n", staged.c_str(), output.c_str(),
                 ec.message().c_str());
    return 1;
  }
  std::filesystem::remove(control, ec);
  return 0;
}

}  // namespace
}  // namespace dovrik

int main(int argc, char** argv) { return dovrik::Main(argc, argv); }
