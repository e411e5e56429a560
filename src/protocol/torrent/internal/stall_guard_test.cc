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
#include <functional>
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

// A TCP socket listening on 127.0.0.1 at a port of its own, which port gets.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts on tcp until it is shut down, connects each client to the seeder and runs
// pipe(client, seeder) on a thread of its own; count counts the pairs made.
void AcceptPairs(int tcp, const sockaddr_in& seeder, std::atomic<int>& count,
                 const std::function<void(int, int)>& pipe) {
  std::vector<std::thread> pipes;
  while (true) {
    int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&seeder), sizeof seeder) != 0) {
      ::close(c);
      ::close(s);
      continue;
    }
    ++count;
    pipes.emplace_back([&pipe, c, s] { pipe(c, s); });
  }
  for (auto& p : pipes) p.join();
}

// One port on 127.0.0.1, TCP and UDP, in front of a seeder. TCP passes both ways. UDP (the uTP
// path) passes what the client sends, and of the seeder's datagrams only the small ones: the
// connection's handshakes, unchoke and acknowledgements get through, no datagram carrying a block
// does (see PumpUDP). Over uTP the seeder then looks alive and sends nothing, as a peer whose uTP crawls.
class StarvingProxy {
 public:
  explicit StarvingProxy(int seeder_port) : seeder_(Loopback(seeder_port)) {
    tcp_ = ListenLoopback(port_);
    sockaddr_in a = Loopback(port_);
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
    AcceptPairs(tcp_, seeder_, tcp_conns_, [this](int c, int s) { Pipe(c, s); });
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

// A TCP port in front of a seeder that drops one REQUEST the client sends (for the block at
// piece, begin), as a peer whose request queue is full drops one without a word. The peers talk
// in the clear (encryption off at both ends), so the client's messages can be read.
class DroppingProxy {
 public:
  DroppingProxy(int seeder_port, uint32_t piece, uint32_t begin)
      : seeder_(Loopback(seeder_port)), piece_(piece), begin_(begin) {
    tcp_ = ListenLoopback(port_);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~DroppingProxy() {
    stop_ = true;
    ::shutdown(tcp_, SHUT_RDWR);
    accepter_.join();
    ::close(tcp_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return conns_.load(); }
  // How often the client asked for the dropped block, the dropped request included.
  int Asked() const { return asked_.load(); }

 private:
  void Accept() {
    AcceptPairs(tcp_, seeder_, conns_, [this](int c, int s) { Pipe(c, s); });
  }
  // Client bytes pass message by message after the 68-byte handshake; seeder bytes pass as they
  // come.
  void Pipe(int client, int seeder) {
    std::vector<char> buf(65536);
    std::string pending;
    bool handshaken = false;
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {seeder, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(seeder, buf.data(), buf.size(), 0);
        if (n <= 0 || ::send(client, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<size_t>(n));
      std::string out;
      if (!handshaken && pending.size() >= 68) {
        out = pending.substr(0, 68);
        pending.erase(0, 68);
        handshaken = true;
      }
      while (handshaken && pending.size() >= 4) {
        const uint32_t len = Word(pending, 0);
        if (pending.size() < 4 + size_t{len}) break;
        std::string message = pending.substr(0, 4 + size_t{len});
        pending.erase(0, 4 + size_t{len});
        if (len == 13 && message[4] == 6 && Word(message, 5) == piece_ && Word(message, 9) == begin_) {
          if (asked_++ == 0) continue;  // dropped
        }
        out += message;
      }
      if (!out.empty() &&
          ::send(seeder, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        break;
    }
    ::close(client);
    ::close(seeder);
  }
  static uint32_t Word(const std::string& s, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }

  sockaddr_in seeder_;
  const uint32_t piece_;
  const uint32_t begin_;
  int tcp_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  std::atomic<int> asked_{0};
  std::thread accepter_;
};

// The seeder drops the request for the last block and the connection stays: at the download's
// tail the client asks the same peer again, long before the guard would give the connection up
// (and a new connection would wait for the peer's next unchoke).
TEST(StallGuardTest, ADroppedRequestAtTheTailIsAskedAgainOnTheSameConnection) {
  platform::ScopedTempDir tmp;
  fs::create_directories(tmp / "seed");
  const std::string payload = testsupport::GeneratedBytes(8, 0, 1 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp / "seed", "tail.bin", {{"", payload}}, 65536);
  libtorrent::settings_pack pack = testing::LoopbackPack();
  pack.set_int(libtorrent::settings_pack::in_enc_policy, libtorrent::settings_pack::pe_disabled);
  pack.set_int(libtorrent::settings_pack::out_enc_policy, libtorrent::settings_pack::pe_disabled);
  testing::Seeder seeder(meta, tmp / "seed", true, pack);
  const uint32_t last_piece = (1 << 20) / 65536 - 1;
  DroppingProxy proxy(seeder.Port(), last_piece, 65536 - 16384);

  Options o;
  auto settings = std::make_shared<core::Settings>();
  settings->torrent.dht = false;
  settings->torrent.seed_ratio = 0;
  settings->torrent.encryption = "disable";
  o.env.settings = [settings] { return settings; };
  o.env.data_dir = tmp / "data";
  o.listen_addr = "127.0.0.1:0";
  o.disable_utp = true;
  o.stall_after = std::chrono::seconds(60);
  o.extra_peers = [&](std::string_view) { return std::vector<std::string>{proxy.Address()}; };
  auto svc = Service::New(std::move(o));
  ASSERT_TRUE(svc) << svc.error().Message();
  core::Job job;
  job.task.id = "S2";
  job.task.kind = core::Kind::kTorrent;
  {
    std::ofstream(tmp / "x.torrent", std::ios::binary) << meta;
  }
  job.task.meta["torrentFile"] = tmp / "x.torrent";
  job.dir = tmp / "dl";
  // The bound is for faults only.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(120));
  auto res = (*svc)->Downloader()->Run(ctx, job);
  cancel();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(testing::ReadWholeFile(tmp / "dl/tail.bin"), payload);
  EXPECT_GE(proxy.Asked(), 2);
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_TRUE((*svc)->Close());
}

}  // namespace
}  // namespace dovrik::torrent
