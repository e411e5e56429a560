// A torrent download survives the daemon being killed outright: the real daemon fetches a magnet
// from a seeding library session in this test, is ended with SIGKILL part-way, started again, and
// completes the file fetching only what it had not committed, counted by the seeder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/seeder_testing.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using testsupport::DovrikProcess;
using testsupport::WaitUntil;

constexpr auto kTorrentBound = std::chrono::seconds(120);

std::string TorrentFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TorrentDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(home_.Path() + "/seed"));
    ASSERT_TRUE(platform::MakeDirs(home_.Path() + "/dl"));
    // The connectivity probe must succeed, or downloads wait for the network.
    auto probe = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(probe) << probe.error().Message();
    probe_ = std::move(*probe);
    ASSERT_TRUE(probe_->SetRoute({{"path", "/probe"}, {"status", 204}}));
    // Slow enough for the kill to land part-way although each look at the task starts a
    // sanitized command, which takes seconds on a loaded machine.
    ASSERT_TRUE(WriteSettings(256 << 10));
  }
  // Nothing leaves loopback: no DHT, no proxy, the connectivity probe to a server of the test.
  bool WriteSettings(int64_t global_limit) {
    if (port_ == 0) port_ = testsupport::FreeLoopbackPort();
    return static_cast<bool>(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                         "connectivityCheckUrl": "{}"}},
                        "torrent": {{"dht": false, "seedRatio": 0}},
                        "bandwidth": {{"globalLimit": {}}},
                        "downloads": {{"stateSaveIntervalMs": 500}},
                        "api": {{"port": {}}}}})",
                    probe_->Url("/probe"), global_limit, port_),
        0600));
  }
  void TearDown() override {
    if (auto info = config::ReadDaemonInfo(paths_); info && config::ProcessAlive(info->pid)) {
      ::kill(static_cast<pid_t>(info->pid), SIGTERM);
      WaitUntil([&] { return !config::ProcessAlive(info->pid); }, std::chrono::seconds(30));
    }
  }
  bool Answering(DovrikProcess& d) {
    return WaitUntil(
        [&] {
          auto info = config::ReadDaemonInfo(paths_);
          return info && info->pid == d.Pid() && daemon::CheckHealth(info->port);
        },
        kTorrentBound);
  }
  struct Ran {
    int code = -1;
    std::string out, err;
  };
  Ran Command(std::vector<std::string> args) {
    DovrikProcess p(testsupport::DovrikExe(), home_.Path(), std::move(args));
    auto code = p.WaitFor(kTorrentBound);
    return {code.value_or(-1), p.Out(), p.Err()};
  }
  // The task as the API shows it, or null when the command failed.
  core::Json Task(const std::string& id) {
    Ran info = Command({"--json", "info", id});
    if (info.code != 0) return core::Json();
    auto json = core::ParseJson(info.out);
    return json ? *json : core::Json();
  }

  platform::ScopedTempDir home_{"dovrik-torrent-e2e"};
  config::Paths paths_;
  std::unique_ptr<testsupport::HTTPTestServer> probe_;
  int port_ = 0;
};

TEST_F(TorrentDaemon, KilledMidTransferResumesWithWhatItCommitted) {
  const int64_t size = 12 << 20;
  const std::string payload = testsupport::GeneratedBytes(11, 0, size);
  std::string meta = torrent::testing::MakeSeedTorrent(home_.Path() + "/seed", "killed.bin",
                                                       {{"", payload}}, 64 << 10);
  torrent::testing::Seeder seeder(meta, home_.Path() + "/seed");
  auto uploaded = [&] { return seeder.Handle().status().total_payload_upload; };

  auto first = std::make_unique<DovrikProcess>(testsupport::DovrikExe(), home_.Path(),
                                               std::vector<std::string>{"daemon"});
  ASSERT_TRUE(Answering(*first)) << first->Err();
  const std::string dl = home_.Path() + "/dl";
  Ran add = Command({"add", "--dir", dl, seeder.Magnet()});
  ASSERT_EQ(add.code, 0) << add.out << add.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(add.out, m, std::regex("Added (\\S+)"))) << add.out;
  const std::string id = m[1];

  int64_t done_at_kill = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        core::Json t = Task(id);
        if (!t.is_object()) return false;
        done_at_kill = t.value("downloaded", int64_t{0});
        return done_at_kill >= size / 3;
      },
      kTorrentBound))
      << Task(id).dump() << TorrentFileText(paths_.logs + "/dovrik.log");
  ASSERT_LT(done_at_kill, size) << "the transfer ended before the kill";
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  first.reset();
  const int64_t sent_before = uploaded();

  ASSERT_TRUE(WriteSettings(0));
  DovrikProcess second(testsupport::DovrikExe(), home_.Path(), {"daemon"});
  ASSERT_TRUE(Answering(second)) << second.Err();
  // A task that was running when the daemon died runs again by itself; resume it in case it waits.
  (void)Command({"resume", id});
  std::string status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        core::Json t = Task(id);
        status = t.is_object() ? t.value("status", std::string()) : std::string();
        return status == "completed" || status == "failed";
      },
      kTorrentBound))
      << status << " " << TorrentFileText(paths_.logs + "/dovrik.log");
  ASSERT_EQ(status, "completed") << Task(id).dump();

  std::optional<std::string> file;
  for (const auto& e : fs::recursive_directory_iterator(dl)) {
    if (e.path().filename() == "killed.bin") file = e.path().string();
  }
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(TorrentFileText(*file) == payload) << "the payload differs";
  // The second run fetched what was missing at the kill, and at most what the last commits before
  // it had not covered yet (half a second of state saves at 1 MiB/s, pieces in flight).
  const int64_t fetched_again = uploaded() - sent_before;
  EXPECT_LE(fetched_again, size - done_at_kill + (3 << 19))
      << "done at the kill " << done_at_kill << ", sent before " << sent_before;
}

}  // namespace
}  // namespace dovrik
