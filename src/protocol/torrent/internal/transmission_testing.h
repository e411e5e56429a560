// Test-only: another BitTorrent implementation as the seeder. Transmission (Debian's
// transmission-daemon) seeds from a folder on 127.0.0.2, announced through opentracker on
// 127.0.0.1 (a client whose every peer is 127.0.0.1 leaves the tracker's peers out). opentracker
// serves only the whitelisted info hash and reads its list from inside its -d folder, as nobody,
// after entering it. A test may start the tracker alone, announce peers that are not there, and ask
// how many downloading peers the tracker counts. Both are stopped with the object; no traffic
// leaves the machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "platform/process.h"
#include "support/child_process.h"

namespace dovrik::torrent::testing {

// The first of the two programs not installed, as a skip reason; empty when both are.
inline std::string MissingSwarmPrograms() {
  const char* path = std::getenv("PATH");
  for (const char* name : {"transmission-daemon", "opentracker"}) {
    if (!platform::LookPath(name, path ? path : "/usr/bin:/bin"))
      return fmt::format("{} not found (scripts/setup installs it)", name);
  }
  return "";
}

class TransmissionSwarm {
 public:
  // Picks the tracker's port; nothing runs yet.
  explicit TransmissionSwarm(std::filesystem::path dir)
      : dir_(std::move(dir)), tracker_port_(testsupport::FreeLoopbackPort()) {}

  int PeerPort() const { return peer_port_; }

  std::string AnnounceURL() const {
    return fmt::format("http://127.0.0.1:{}/announce", tracker_port_);
  }

  // Starts the tracker for one info hash (40 hex digits) and Transmission seeding torrent from
  // download_dir, taking uTP or TCP only; returns once Transmission seeds and the tracker knows it.
  core::Result<void> Start(const std::string& hex, const std::string& torrent,
                           const std::filesystem::path& download_dir, bool utp) {
    if (auto r = StartTracker(hex); !r) return r;
    return StartSeeder(torrent, download_dir, utp);
  }

  // The tracker alone, for one info hash (40 hex digits).
  core::Result<void> StartTracker(const std::string& hex) {
    namespace fs = std::filesystem;
    fs::path tracker = dir_ / "tracker";
    fs::create_directories(tracker);
    std::ofstream(tracker / "whitelist") << hex << "\n";
    ::chmod(dir_.c_str(), 0755);
    ::chmod(tracker.c_str(), 0755);
    ::chmod((tracker / "whitelist").c_str(), 0644);
    auto ot = testsupport::ChildProcess::Start(
        {.argv = {"opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker_port_), "-P",
                  std::to_string(tracker_port_), "-d", tracker.string(), "-w", "whitelist"},
         .stdout_file = (dir_ / "opentracker.log").string()});
    if (!ot) return core::Fail(ot.error());
    tracker_.emplace(std::move(*ot));
    if (auto up = testsupport::WaitListening(*tracker_, "127.0.0.1", tracker_port_,
                                             std::chrono::seconds(30));
        !up) {
      return core::Fail(core::Errorf("opentracker: {}", up.error().Message()));
    }
    return {};
  }

  // Transmission seeding torrent from download_dir, once the tracker runs.
  core::Result<void> StartSeeder(const std::string& torrent,
                                 const std::filesystem::path& download_dir, bool utp) {
    namespace fs = std::filesystem;
    rpc_port_ = testsupport::FreeLoopbackPort();
    peer_port_ = testsupport::FreeLoopbackPort("127.0.0.2");
    fs::create_directories(dir_ / "transmission");
    auto td = testsupport::ChildProcess::Start(
        {.argv = {"transmission-daemon", "-f", "-g", (dir_ / "transmission").string(), "-w",
                  download_dir.string(), "-p", std::to_string(rpc_port_), "-r", "127.0.0.1", "-T",
                  "-P", std::to_string(peer_port_), "-i", "127.0.0.2", "-O", "-Y", "-M", "-GSR",
                  utp ? "--utp" : "--no-utp", "--no-incomplete-dir"},
         .stdout_file = (dir_ / "transmission.log").string()});
    if (!td) return core::Fail(td.error());
    daemon_.emplace(std::move(*td));
    if (auto up =
            testsupport::WaitListening(*daemon_, "127.0.0.1", rpc_port_, std::chrono::seconds(30));
        !up) {
      return core::Fail(core::Errorf("transmission-daemon: {}", up.error().Message()));
    }
    std::string added = Rpc(fmt::format(
        R"({{"method":"torrent-add","arguments":{{"metainfo":"{}"}}}})", core::Base64Encode(torrent)));
    if (added.find(R"("result":"success")") == std::string::npos)
      return core::Fail(core::Errorf("transmission-daemon refused the torrent: {}", added));
    // Seeding, and announced: a client asking the tracker before that learns of no seeder.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < end;) {
      std::string st =
          Rpc(R"({"method":"torrent-get","arguments":{"fields":["status","trackerStats"]}})");
      if (st.find(R"("status":6)") != std::string::npos &&
          st.find(R"("lastAnnounceSucceeded":true)") != std::string::npos)
        return {};
      if (!daemon_->Running()) return core::Fail(core::Error::New("transmission-daemon exited"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return core::Fail(
        core::Error::New("transmission-daemon did not seed through the tracker in time"));
  }

  // Tells the tracker of a peer at from:port that holds the whole torrent (40 hex digits), as a
  // client would announce itself; whether the tracker took it. Nothing needs to listen there.
  bool AnnounceSeed(const std::string& hex, const std::string& from, int port) {
    std::string ih = UrlHash(hex);
    std::string id = fmt::format("-XX0001-{:012d}", port);
    std::string req = fmt::format(
        "GET /announce?info_hash={}&peer_id={}&port={}&uploaded=0&downloaded=0&left=0&compact=1"
        "&event=started HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
        ih, id, port);
    std::string answer = Exchange(from, tracker_port_, req);
    return answer.find("interval") != std::string::npos;
  }

  // How many peers still downloading the tracker counts for the info hash (-1: no answer).
  int Leechers(const std::string& hex) {
    std::string answer = Exchange(
        "127.0.0.1", tracker_port_,
        fmt::format("GET /scrape?info_hash={} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", UrlHash(hex)));
    size_t at = answer.find("10:incompletei");
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 14);
  }

  // One call of Transmission's RPC: the body of its answer (empty when it cannot be reached).
  std::string Rpc(const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string answer = Post(body);
      // The first call learns the session header from a 409.
      if (answer.rfind("HTTP/1.1 409", 0) == 0 || answer.rfind("HTTP/1.0 409", 0) == 0) {
        size_t at = answer.find("X-Transmission-Session-Id: ");
        if (at == std::string::npos) return "";
        at += 27;
        session_ = answer.substr(at, answer.find('\r', at) - at);
        continue;
      }
      size_t end = answer.find("\r\n\r\n");
      return end == std::string::npos ? "" : answer.substr(end + 4);
    }
    return "";
  }

 private:
  static std::string UrlHash(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += "%" + hex.substr(i, 2);
    return out;
  }

  std::string Post(const std::string& body) {
    return Exchange("127.0.0.1", rpc_port_,
                    fmt::format("POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nX-Transmission-Session-Id: {}\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                session_, body.size(), body));
  }

  // Sends req from the loopback address from to 127.0.0.1:port; the whole answer.
  static std::string Exchange(const std::string& from, int port, const std::string& req) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  std::filesystem::path dir_;
  int tracker_port_ = 0;
  int rpc_port_ = 0;
  int peer_port_ = 0;
  std::string session_;
  // Declared last: stopped first.
  std::optional<testsupport::ChildProcess> tracker_;
  std::optional<testsupport::ChildProcess> daemon_;
};

}  // namespace dovrik::torrent::testing
