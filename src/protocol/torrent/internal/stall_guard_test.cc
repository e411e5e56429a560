#include "protocol/torrent/internal/stall_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/seeder_testing.h"
#include "protocol/torrent/service.h"
#include "support/generated_content.h"

namespace dovrik::torrent {
namespace {

namespace fs = std::filesystem;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// One port on 127.0.0.1, TCP and UDP, in front of a seeder. TCP passes both ways. UDP (the uTP
// path) passes what the client sends, and of the seeder's datagrams only the small ones: the
// connection's handshakes, unchoke and acknowledgements get through, no datagram carrying a block
// does (see PumpUDP). Over uTP the seeder then looks alive and sends nothing, as a peer whose uTP crawls.
class StarvingProxy {
 public:
  explicit StarvingProxy(int seeder_port) : seeder_(Loopback(seeder_port)) {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(tcp_, 8), 0);
    EXPECT_EQ(::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    udp_front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(udp_front_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    udp_back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    threads_.emplace_back([this] { PumpUDP(); });
    threads_.emplace_back([this] { AcceptTCP(); });
  }
  ~StarvingProxy() {
    stop_ = true;
    ::shutdown(tcp_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : {tcp_, udp_front_, udp_back_}) ::close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int TCPConnections() const { return tcp_conns_.load(); }
  int ClientDatagrams() const { return from_client_.load(); }

 private:
  void PumpUDP() {
    sockaddr_in client{};
    bool known = false;
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{udp_front_, POLLIN, 0}, {udp_back_, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        ssize_t n =
            ::recvfrom(udp_front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        known = n >= 0;
        if (n > 0) ++from_client_;
        if (n > 0)
          ::sendto(udp_back_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&seeder_), sizeof seeder_);
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(udp_back_, buf.data(), buf.size(), 0);
        // The library's uTP shrinks its packets after losses, down to about 500 bytes: once blocks
        // flow, only acknowledgements and keep-alives pass.
        if (n > (dropped_ > 0 ? 64 : 600)) {
          ++dropped_;
        } else if (n > 0 && known) {
          ::sendto(udp_front_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&client), sizeof client);
        }
      }
    }
  }
  void AcceptTCP() {
    std::vector<std::thread> pipes;
    while (!stop_) {
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&seeder_), sizeof seeder_) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      ++tcp_conns_;
      pipes.emplace_back([this, c, s] { Pipe(c, s); });
    }
    for (auto& p : pipes) p.join();
  }
  void Pipe(int a, int b) {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
          closed = true;
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  sockaddr_in seeder_;
  int tcp_ = -1;
  int udp_front_ = -1;
  int udp_back_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tcp_conns_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> from_client_{0};
  std::vector<std::thread> threads_;
};

// The peer is reachable over uTP (tried first) and TCP at one address; over uTP it unchokes and
// never delivers a block. The task leaves that connection and takes the payload over TCP, from the
// same peer, well before the library would give up on it (it never does while the connection
// keeps answering).
TEST(StallGuardTest, AStarvedUTPConnectionGivesWayToTCP) {
  platform::ScopedTempDir tmp;
  fs::create_directories(tmp / "seed");
  const std::string payload = testsupport::GeneratedBytes(7, 0, 2 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp / "seed", "starved.bin", {{"", payload}}, 65536);
  testing::Seeder seeder(meta, tmp / "seed");
  StarvingProxy proxy(seeder.Port());

  Options o;
  auto settings = std::make_shared<core::Settings>();
  settings->torrent.dht = false;
  settings->torrent.seed_ratio = 0;
  o.env.settings = [settings] { return settings; };
  o.env.data_dir = tmp / "data";
  o.listen_addr = "127.0.0.1:0";
  o.stall_after = std::chrono::seconds(2);
  auto lines = std::make_shared<core::MemoryWriter>();
  o.logger = core::Logger(core::NewTextHandler(lines));
  o.extra_peers = [&](std::string_view) { return std::vector<std::string>{proxy.Address()}; };
  auto svc = Service::New(std::move(o));
  ASSERT_TRUE(svc) << svc.error().Message();
  core::Job job;
  job.task.id = "S1";
  job.task.kind = core::Kind::kTorrent;
  {
    std::ofstream(tmp / "x.torrent", std::ios::binary) << meta;
  }
  job.task.meta["torrentFile"] = tmp / "x.torrent";
  job.dir = tmp / "dl";
  // The bound is for faults only: without the guard the starved connection holds for minutes.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(90));
  auto res = (*svc)->Downloader()->Run(ctx, job);
  cancel();
  ASSERT_TRUE(res) << res.error().Message() << "\n" << lines->Contents();
  EXPECT_EQ(testing::ReadWholeFile(tmp / "dl/starved.bin"), payload);
  EXPECT_NE(lines->Contents().find("reconnecting over TCP"), std::string::npos) << lines->Contents();
  // On a busy machine the guard may end the uTP connection before the seeder sent it a block:
  // the connection was still tried, and starved all the same.
  EXPECT_GT(proxy.ClientDatagrams(), 0) << "the download never tried uTP";
  EXPECT_GE(proxy.TCPConnections(), 1);
  EXPECT_TRUE((*svc)->Close());
}

}  // namespace
}  // namespace dovrik::torrent
