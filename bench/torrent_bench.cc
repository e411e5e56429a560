// The programs behind bench/torrent_compare.sh, one process per side so each side's CPU and peak
// memory are its own:
//   torrent_bench make DIR MiB            a payload of random bytes and its torrent (1 MiB pieces)
//   torrent_bench seed DIR tcp|utp|mix    a library session seeding it on loopback (taking TCP,
//                                         uTP or both) and a tracker that names only that seeder;
//                                         prints "seeder PORT tracker PORT", runs until SIGTERM
//   torrent_bench get DIR SIDE PORT tcp|utp|mix [LIMIT]
//                                         downloads it from the seeder on PORT through the torrent
//                                         service ("service", as a task) or a plain library
//                                         session with default settings ("plain"), over TCP only,
//                                         uTP only or the default mix; LIMIT (MiB/s) sets the
//                                         service's global download limit
// "get" prints "<side> <mode> <MiB/s> MiB/s <secs> s cpu <secs> s rss <MiB> MiB saves <n>":
// the transfer's wall time, the CPU of the whole process, its peak resident size and the
// resume-state saves of the service (0 for the plain session, which keeps none), then when the
// first and the last byte arrived. For trying library settings on the plain side:
// TORRENT_BENCH_PLAIN="name=value ..." applies them, TORRENT_BENCH_PLAIN_DISK=posix gives it the
// library's pread/pwrite disk back end in place of its memory-mapped one,
// TORRENT_BENCH_PLAIN_LOCAL_LIMITED=1 makes its rate caps hold for loopback peers as the service's
// do, TORRENT_BENCH_TRACE=1 prints the peer log until the first piece. TORRENT_BENCH_MAGNET names a
// magnet link that the service's task downloads in place of the .torrent (the metadata from the
// swarm).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/settings.h"
#include "protocol/torrent/seeder_testing.h"
#include "protocol/torrent/service.h"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;

struct Usage {
  double cpu = 0;
  double rss_mib = 0;
};

Usage SelfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          .rss_mib = static_cast<double>(ru.ru_maxrss) / 1024};
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ModeOK(const std::string& m) { return m == "tcp" || m == "utp" || m == "mix"; }

int Make(const fs::path& dir, int64_t mib, const std::string& tracker) {
  fs::create_directories(dir / "seed");
  {
    std::ofstream out(dir / "seed/payload.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int64_t i = 0; i < mib; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  lt::file_storage files;
  lt::add_files(files, (dir / "seed/payload.bin").string());
  lt::create_torrent ct(files, 1 << 20, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, (dir / "seed").string());
  if (!tracker.empty()) ct.add_tracker(tracker);
  std::string meta;
  lt::bencode(std::back_inserter(meta), ct.generate());
  std::ofstream(dir / "x.torrent", std::ios::binary) << meta;
  lt::torrent_info ti(lt::span<char const>(meta.data(), static_cast<std::ptrdiff_t>(meta.size())),
                      lt::from_span);
  if (!tracker.empty()) std::printf("%s\n", lt::aux::to_hex(ti.info_hashes().v1).c_str());
  return 0;
}

// An HTTP tracker on loopback whose every answer is the one seeder: the way to point a client
// that takes no peer address of its own at it.
class Tracker {
 public:
  explicit Tracker(int seeder_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("tracker");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    std::string peer(6, '\0');
    uint32_t ip = htonl(INADDR_LOOPBACK);
    uint16_t p = htons(static_cast<uint16_t>(seeder_port));
    std::memcpy(peer.data(), &ip, 4);
    std::memcpy(peer.data() + 4, &p, 2);
    std::string body = "d8:completei1e10:incompletei0e8:intervali1800e5:peers6:" + peer + "e";
    reply_ = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    thread_ = std::thread([this] { Serve(); });
    thread_.detach();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::thread thread_;
};

int Seed(const fs::path& dir, const std::string& mode) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  lt::settings_pack p = dovrik::torrent::testing::LoopbackPack();
  p.set_bool(lt::settings_pack::enable_incoming_utp, mode != "tcp");
  p.set_bool(lt::settings_pack::enable_outgoing_utp, mode != "tcp");
  p.set_bool(lt::settings_pack::enable_incoming_tcp, mode != "utp");
  p.set_bool(lt::settings_pack::enable_outgoing_tcp, mode != "utp");
  // The seeder is the same for every downloader; it must not be what limits them.
  p.set_int(lt::settings_pack::send_buffer_watermark, 8 << 20);
  p.set_int(lt::settings_pack::send_buffer_watermark_factor, 150);
  p.set_int(lt::settings_pack::send_buffer_low_watermark, 1 << 20);
  p.set_int(lt::settings_pack::aio_threads, 4);
  p.set_int(lt::settings_pack::active_seeds, -1);
  p.set_int(lt::settings_pack::active_limit, -1);
  // Verified at start (not in seed mode): the first downloader pays no hashing of the seeder's.
  dovrik::torrent::testing::Seeder seeder(ReadAll(dir / "x.torrent"), (dir / "seed").string(),
                                          false, p);
  while (!seeder.Handle().status().is_seeding) {
    seeder.Session().wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    seeder.Session().pop_alerts(&alerts);
  }
  Tracker tracker(seeder.Port());
  std::printf("seeder %d tracker %d\n", seeder.Port(), tracker.Port());
  std::fflush(stdout);
  std::thread drain([&] {
    for (;;) {
      seeder.Session().wait_for_alert(std::chrono::seconds(1));
      std::vector<lt::alert*> alerts;
      seeder.Session().pop_alerts(&alerts);
    }
  });
  drain.detach();
  int sig = 0;
  sigwait(&stop, &sig);
  std::_Exit(0);
}

// Counts the state saves and notes when the first byte and the last one were reported.
class CountingReporter final : public dovrik::core::NullReporter {
 public:
  dovrik::core::Result<void> SaveState(const dovrik::core::Bytes&) override {
    ++saves;
    return {};
  }
  void Progress(int64_t done, int64_t total) override {
    auto now = Clock::now();
    std::lock_guard lock(mu);
    if (done > 0 && !first) first = now;
    if (total > 0 && done == total && !last) last = now;
  }
  std::atomic<int> saves{0};
  std::mutex mu;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
};

int Get(const fs::path& dir, const std::string& side, int port, const std::string& mode,
        int64_t limit) {
  const std::string meta = ReadAll(dir / "x.torrent");
  const fs::path out = dir / ("got-" + side);
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  int saves = 0;
  std::string marks;  // when the service reported the first and the last byte
  Clock::time_point t0;
  Clock::time_point t1;
  int64_t size = 0;
  if (side == "service") {
    dovrik::torrent::Options o;
    auto settings = std::make_shared<dovrik::core::Settings>();
    settings->torrent.dht = false;
    settings->torrent.pex = false;
    settings->torrent.seed_ratio = 0;
    if (limit > 0) settings->bandwidth.global_limit = limit << 20;
    o.env.settings = [settings] { return settings; };
    o.env.data_dir = (dir / ("data-" + side)).string();
    o.listen_addr = "127.0.0.1:0";
    o.disable_utp = mode == "tcp";
    if (port > 0) o.extra_peers = [&](std::string_view) { return std::vector<std::string>{peer}; };
    auto svc = dovrik::torrent::Service::New(std::move(o));
    if (!svc) {
      std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
      return 1;
    }
    (*svc)->Start(dovrik::core::Context::Background());
    dovrik::core::Job job;
    job.task.id = "bench";
    job.task.kind = dovrik::core::Kind::kTorrent;
    job.task.meta["torrentFile"] = (dir / "x.torrent").string();
    if (const char* magnet = std::getenv("TORRENT_BENCH_MAGNET"); magnet && *magnet) {
      job.task.url = magnet;
      job.task.meta.clear();
    }
    job.dir = out.string();
    auto rep = std::make_shared<CountingReporter>();
    job.report = rep;
    t0 = Clock::now();
    auto res = (*svc)->Downloader()->Run(dovrik::core::Context::Background(), job);
    t1 = Clock::now();
    if (!res) {
      std::fprintf(stderr, "%s\n", res.error().Message().c_str());
      return 1;
    }
    size = res->size;
    saves = rep->saves.load();
    auto at = [&](const std::optional<Clock::time_point>& t) {
      return t ? std::chrono::duration<double>(*t - t0).count() : -1.0;
    };
    marks = fmt::format(" first byte {:.2f} s last byte {:.2f} s", at(rep->first), at(rep->last));
    if (auto c = (*svc)->Close(); !c) {
      std::fprintf(stderr, "%s\n", c.error().Message().c_str());
      return 1;
    }
  } else {
    lt::settings_pack p = dovrik::torrent::testing::LoopbackPack();
    p.set_bool(lt::settings_pack::enable_outgoing_utp, mode != "tcp");
    p.set_bool(lt::settings_pack::enable_incoming_utp, mode != "tcp");
    p.set_bool(lt::settings_pack::enable_outgoing_tcp, mode != "utp");
    p.set_int(lt::settings_pack::alert_mask,
              lt::alert_category::status | lt::alert_category::piece_progress);
    // TORRENT_BENCH_PLAIN="name=value ..." tries library settings on the plain side.
    if (const char* extra = std::getenv("TORRENT_BENCH_PLAIN")) {
      std::istringstream in(extra);
      for (std::string kv; in >> kv;) {
        size_t eq = kv.find('=');
        int n = eq == std::string::npos ? -1 : lt::setting_by_name(kv.substr(0, eq));
        if (n < 0) {
          std::fprintf(stderr, "unknown setting %s\n", kv.c_str());
          return 2;
        }
        std::string v = kv.substr(eq + 1);
        if ((n & lt::settings_pack::type_mask) == lt::settings_pack::string_type_base)
          p.set_str(n, v);
        else if ((n & lt::settings_pack::type_mask) == lt::settings_pack::bool_type_base)
          p.set_bool(n, v == "1" || v == "true");
        else
          p.set_int(n, std::atoi(v.c_str()));
      }
    }
    lt::session_params sp(p);
    if (const char* d = std::getenv("TORRENT_BENCH_PLAIN_DISK"); d && std::string(d) == "posix")
      sp.disk_io_constructor = lt::posix_disk_io_constructor;
    lt::session ses{std::move(sp)};
    if (std::getenv("TORRENT_BENCH_PLAIN_LOCAL_LIMITED")) {
      lt::ip_filter classes;
      classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                       1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
      ses.set_peer_class_filter(classes);
    }
    lt::add_torrent_params ap;
    ap.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(meta.data(), static_cast<std::ptrdiff_t>(meta.size())), lt::from_span);
    ap.save_path = out.string();
    size = ap.ti->total_size();
    const bool trace = std::getenv("TORRENT_BENCH_TRACE") != nullptr;
    if (trace) {
      lt::settings_pack t;
      t.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
      ses.apply_settings(std::move(t));
    }
    std::optional<Clock::time_point> first;
    t0 = Clock::now();
    lt::torrent_handle h = ses.add_torrent(std::move(ap));
    if (port > 0)
      h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    for (bool finished = false; !finished;) {
      ses.wait_for_alert(std::chrono::seconds(1));
      std::vector<lt::alert*> alerts;
      ses.pop_alerts(&alerts);
      for (lt::alert* a : alerts) {
        if (trace && (a->category() & lt::alert_category::peer_log) &&
            !lt::alert_cast<lt::piece_finished_alert>(a) && !first)
          std::fprintf(stderr, "%.3f %s\n",
                       std::chrono::duration<double>(Clock::now() - t0).count(),
                       a->message().c_str());
        finished |= lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr;
        if (!first && lt::alert_cast<lt::piece_finished_alert>(a)) first = Clock::now();
      }
    }
    t1 = Clock::now();
    marks = fmt::format(" first piece {:.2f} s",
                        first ? std::chrono::duration<double>(*first - t0).count() : -1.0);
  }
  double secs = std::chrono::duration<double>(t1 - t0).count();
  Usage u = SelfUsage();
  std::printf("%s %s %.1f MiB/s %.2f s cpu %.2f s rss %.0f MiB saves %d%s\n", side.c_str(),
              mode.c_str(), static_cast<double>(size) / (1 << 20) / secs, secs, u.cpu, u.rss_mib,
              saves, marks.c_str());
  return 0;
}

int UsageError() {
  std::fprintf(stderr,
               "usage: torrent_bench make DIR MiB | seed DIR tcp|utp|mix |"
               " get DIR service|plain PORT tcp|utp|mix [LIMIT MiB/s]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return UsageError();
  const std::string cmd = argv[1];
  const fs::path dir = argv[2];
  if (cmd == "make") {
    int64_t mib = std::atoll(argv[3]);
    return mib > 0 ? Make(dir, mib, argc > 4 ? argv[4] : "") : UsageError();
  }
  if (cmd == "seed") return ModeOK(argv[3]) ? Seed(dir, argv[3]) : UsageError();
  if (cmd == "get" && argc >= 6) {
    const std::string side = argv[3];
    int port = std::atoi(argv[4]);
    int64_t limit = argc > 6 ? std::atoll(argv[6]) : 0;
    if ((side != "service" && side != "plain") || port < 0 || !ModeOK(argv[5]) || limit < 0)
      return UsageError();
    return Get(dir, side, port, argv[5], limit);
  }
  return UsageError();
}
