// The curl transport against nginx on loopback: round trips per second over one reused connection
// (and the curl program fetching the same URLs over one connection, as the reference), and the
// throughput of one bulk body read in the downloader's piece sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "netx/curl_transport.h"
#include "netx/peers_testing.h"

namespace dovrik::netx {
namespace {

constexpr int64_t kBulk = int64_t{1} << 30;

// nginx serving a 100-byte file and a 1 GiB one from a temporary folder.
class Nginx {
 public:
  Nginx() {
    dir_ = std::filesystem::temp_directory_path() / ("netx-bench-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "www" / "small.txt") << std::string(100, 's');
    {
      std::vector<char> block(1 << 20, 'b');
      std::ofstream big(dir_ / "www" / "big.bin", std::ios::binary);
      for (int64_t done = 0; done < kBulk; done += static_cast<int64_t>(block.size())) {
        big.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    port_ = testing::FreePort();
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "logs" / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; sendfile on; keepalive_requests 1000000;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << (dir_ / "www").string() << "; } }\n";
    std::vector<std::string> argv{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(),
                                  "-g", "daemon off;"};
    if (geteuid() == 0) argv.back() = "daemon off; user root;";
    proc_ = std::make_unique<testing::Process>(argv);
    ok_ = proc_->Started() && proc_->WaitTCP(port_);
  }
  ~Nginx() {
    proc_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> proc_;
  bool ok_ = false;
};

Nginx& Server() {
  static Nginx n;
  return n;
}

core::HTTPRequest Get(const std::string& url) {
  core::HTTPRequest r;
  r.url = *core::ParseURL(url);
  return r;
}

void BM_RoundTripReuse(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("nginx did not start");
  auto t = NewCurlTransport({});
  auto req = Get(Server().URL("/small.txt"));
  char buf[4096];
  for (auto _ : state) {
    auto resp = t->RoundTrip(req);
    if (!resp) return state.SkipWithError(resp.error().Message().c_str());
    while (true) {
      auto n = resp->body->Read(buf);
      if (!n) return state.SkipWithError(n.error().Message().c_str());
      if (*n == 0) break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripReuse)->UseRealTime();

// The reference: one curl process fetching the same URL 1,000 times over one connection.
void BM_CurlProgramReference(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("nginx did not start");
  constexpr int kPerRun = 1000;
  std::string cmd = "curl -s";
  for (int i = 0; i < kPerRun; ++i) cmd += " " + Server().URL("/small.txt");
  cmd += " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_CurlProgramReference)->UseRealTime()->Iterations(5);

// One 1 GiB body read in pieces of range(0) bytes with curl's 512 KiB receive buffer.
void BM_BulkBody(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("nginx did not start");
  auto t = NewCurlTransport({});
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  auto req = Get(Server().URL("/big.bin"));
  for (auto _ : state) {
    auto resp = t->RoundTrip(req);
    if (!resp) return state.SkipWithError(resp.error().Message().c_str());
    int64_t got = 0;
    while (true) {
      auto n = resp->body->Read(buf);
      if (!n) return state.SkipWithError(n.error().Message().c_str());
      if (*n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    if (got != kBulk) return state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * kBulk);
}
BENCHMARK(BM_BulkBody)->Arg(32 << 10)->Arg(512 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::netx
