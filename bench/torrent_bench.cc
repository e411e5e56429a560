// Downloads one torrent over loopback from one seeding session twice in the same run: through the
// torrent service (as a task) and through a plain library session with default settings, and prints
// MiB/s, CPU seconds (of the whole process, the seeder's included) and the resume-state saves of
// each. Usage: torrent_bench [MiB] [both|service|plain|limited] [limit MiB/s] (defaults 1024, both,
// 16); one side alone lets bench/torrent_compare.sh count the syncs of each, and "limited" runs the
// service alone under that global download limit and prints how far the rate stayed from it. Needs about three times the payload in free
// space under $TMPDIR; everything is removed at the end.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/seeder_testing.h"
#include "protocol/torrent/service.h"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using dovrik::torrent::testing::Seeder;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class CountingReporter final : public dovrik::core::NullReporter {
 public:
  dovrik::core::Result<void> SaveState(const dovrik::core::Bytes&) override {
    ++saves;
    return {};
  }
  std::atomic<int> saves{0};
};

void Report(const char* who, int64_t bytes, double secs, double cpu, int saves) {
  std::printf("%-10s %8.1f MiB/s  %6.2f s  cpu %6.2f s  state saves %d\n", who,
              static_cast<double>(bytes) / (1 << 20) / secs, secs, cpu, saves);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::string mode = argc > 2 ? argv[2] : "both";
  const int64_t limit = (argc > 3 ? std::atoll(argv[3]) : 16) << 20;
  if (mib <= 0 || limit <= 0 ||
      (mode != "both" && mode != "service" && mode != "plain" && mode != "limited")) {
    std::fprintf(stderr, "usage: torrent_bench [MiB] [both|service|plain|limited] [limit MiB/s]\n");
    return 2;
  }
  const int64_t size = mib << 20;
  dovrik::platform::ScopedTempDir tmp("dovrik-torrent-bench");
  fs::create_directories(tmp / "seed");
  {
    std::ofstream out(tmp / "seed/payload.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  lt::file_storage files;
  lt::add_files(files, tmp / "seed/payload.bin");
  lt::create_torrent ct(files, 1 << 20, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, tmp / "seed");
  std::string meta;
  lt::bencode(std::back_inserter(meta), ct.generate());
  std::ofstream(tmp / "x.torrent", std::ios::binary) << meta;
  Seeder seeder(meta, tmp / "seed");

  if (mode != "plain") {
    dovrik::torrent::Options o;
    auto settings = std::make_shared<dovrik::core::Settings>();
    settings->torrent.dht = false;
    settings->torrent.seed_ratio = 0;
    if (mode == "limited") settings->bandwidth.global_limit = limit;
    o.env.settings = [settings] { return settings; };
    o.env.data_dir = tmp / "data";
    o.listen_addr = "127.0.0.1:0";
    o.extra_peers = [&](std::string_view) { return std::vector<std::string>{seeder.Address()}; };
    auto svc = dovrik::torrent::Service::New(std::move(o));
    if (!svc) {
      std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
      return 1;
    }
    dovrik::core::Job job;
    job.task.id = "bench";
    job.task.kind = dovrik::core::Kind::kTorrent;
    job.task.meta["torrentFile"] = tmp / "x.torrent";
    job.dir = tmp / "ours";
    auto rep = std::make_shared<CountingReporter>();
    job.report = rep;
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto res = (*svc)->Downloader()->Run(dovrik::core::Context::Background(), job);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!res) {
      std::fprintf(stderr, "%s\n", res.error().Message().c_str());
      return 1;
    }
    Report(mode == "limited" ? "limited" : "service", size, secs, CpuSeconds() - cpu0,
           rep->saves.load());
    if (mode == "limited") {
      double rate = static_cast<double>(size) / secs;
      std::printf("limit %.1f MiB/s: %+.1f %% over the whole transfer\n",
                  static_cast<double>(limit) / (1 << 20), 100 * (rate / static_cast<double>(limit) - 1));
    }
    (void)(*svc)->Close();
    fs::remove_all(tmp / "ours");
  }
  if (mode == "both" || mode == "plain") {
    lt::session ses(lt::session_params(dovrik::torrent::testing::LoopbackPack()));
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(meta.data(), static_cast<std::ptrdiff_t>(meta.size())), lt::from_span);
    p.save_path = tmp / "plain";
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    lt::torrent_handle h = ses.add_torrent(std::move(p));
    h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<uint16_t>(seeder.Port())));
    while (!h.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Report("plain", size, secs, CpuSeconds() - cpu0, 0);
  }
  return 0;
}
