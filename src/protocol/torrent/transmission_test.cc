// The torrent service against another implementation: Transmission is the only seeder, found
// through opentracker only (transmission_testing.h).
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/internal/transmission_testing.h"
#include "protocol/torrent/seeder_testing.h"
#include "protocol/torrent/service.h"
#include "support/generated_content.h"
#include "support/recording_reporter.h"

namespace dovrik::torrent {
namespace {

namespace fs = std::filesystem;

std::string Sha256Of(const fs::path& path) {
  std::string bytes = testing::ReadWholeFile(path);
  libtorrent::hasher256 h(bytes.data(), static_cast<int>(bytes.size()));
  return libtorrent::aux::to_hex(h.final());
}

// Nested folders, a file smaller than a piece, files that share pieces.
const std::vector<std::pair<std::string, std::string>> kNested = {
    {"cd1/track 01.bin", testsupport::GeneratedBytes(11, 0, 3 << 20)},
    {"cd1/deep/er/notes.txt", testsupport::GeneratedBytes(12, 0, 777)},
    {"cd2/track 02.bin", testsupport::GeneratedBytes(13, 0, (1 << 20) + 12345)},
};

class TransmissionSeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::MissingSwarmPrograms(); !missing.empty())
      GTEST_SKIP() << missing;
    fs::create_directories(tmp_ / "seed");
    swarm_.emplace(tmp_ / "swarm");
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_TRUE(svc_->Close());
    }
  }

  // Transmission seeds the nested payload over uTP or TCP only; the torrent's info hash.
  std::string Seed(bool utp) {
    meta_ = testing::MakeSeedTorrent(tmp_ / "seed", "Album", kNested, 262144, swarm_->AnnounceURL());
    libtorrent::torrent_info ti(
        libtorrent::span<char const>(meta_.data(), static_cast<std::ptrdiff_t>(meta_.size())),
        libtorrent::from_span);
    std::string hex = libtorrent::aux::to_hex(ti.info_hashes().v1);
    auto started = swarm_->Start(hex, meta_, tmp_ / "seed", utp);
    EXPECT_TRUE(started) << started.error().Message();
    return hex;
  }

  void MakeService(bool utp, std::string listen_addr = "127.0.0.1:0") {
    Options o;
    o.env.settings = [this] { return settings_; };
    o.env.data_dir = tmp_ / "data";
    o.listen_addr = std::move(listen_addr);
    o.disable_utp = !utp;
    o.logger = core::Logger(core::NewTextHandler(log_, {.level = core::Level::kDebug}));
    auto svc = Service::New(std::move(o));
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = *svc;
  }

  core::Job JobFor(std::string id, std::string url = "") {
    core::Job job;
    job.task.id = std::move(id);
    job.task.kind = core::Kind::kTorrent;
    job.task.url = std::move(url);
    job.dir = tmp_ / "dl";
    job.report = report_;
    if (job.task.url.empty()) {
      std::ofstream(tmp_ / "x.torrent", std::ios::binary) << meta_;
      job.task.meta["torrentFile"] = tmp_ / "x.torrent";
    }
    return job;
  }

  // Runs the job to its end; the bound is for faults only.
  core::Result<core::JobResult> RunToEnd(const core::Job& job) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(240));
    auto res = svc_->Downloader()->Run(ctx, job);
    cancel();
    return res;
  }

  // What a run that failed went through, for its failure message: its phases, progress and
  // connection counts, each shown when it changed, and the service's log.
  std::string Trail(const testsupport::RecordingReporter& rep) const {
    std::string out = "events:";
    std::map<std::string, std::string> last;  // by kind, the word before the value
    for (const std::string& e : rep.Events()) {
      std::string& seen = last[e.substr(0, e.find(' '))];
      if (e != seen) out += "\n  " + e;
      seen = e;
    }
    return out + "\nlog:\n" + log_->Contents();
  }

  void ExpectSameFiles() {
    for (const auto& [rel, content] : kNested) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(Sha256Of(fs::path(tmp_ / "dl/Album") / rel),
                Sha256Of(fs::path(tmp_ / "seed/Album") / rel));
    }
  }

  platform::ScopedTempDir tmp_;
  std::optional<testing::TransmissionSwarm> swarm_;
  std::shared_ptr<const core::Settings> settings_ = [] {
    auto s = std::make_shared<core::Settings>();
    s->torrent.dht = false;
    s->torrent.pex = false;
    s->torrent.seed_ratio = 0;
    s->downloads.state_save_interval_ms = 500;
    return s;
  }();
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Service> svc_;
  std::string meta_;
};

class TransmissionTransportTest : public TransmissionSeederTest,
                                  public ::testing::WithParamInterface<bool> {};

// A .torrent with nested files, the seeder taking uTP (and the service trying it first) or TCP
// only.
TEST_P(TransmissionTransportTest, TorrentFileWithNestedFilesCompletes) {
  const bool utp = GetParam();
  Seed(utp);
  MakeService(utp);
  auto res = RunToEnd(JobFor("TR1"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->name, "Album");
  EXPECT_EQ(res->files.size(), kNested.size());
  ExpectSameFiles();
}

INSTANTIATE_TEST_SUITE_P(Transports, TransmissionTransportTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "UTP" : "TCP";
                         });

// The tracker also names the task itself and a seeder that has left, and the client listens on
// every interface as the daemon's does: the task still finds the live seeder and completes.
TEST_F(TransmissionSeederTest, FindsTheLiveSeederAmongItselfAndALeftSeeder) {
  std::string hex = Seed(false);
  const int own_port = testsupport::FreeLoopbackPort();
  auto s = std::make_shared<core::Settings>(*settings_);
  s->torrent.listen_port = own_port;
  settings_ = s;
  const int left_port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(swarm_->AnnounceSeed(hex, "127.0.0.1", own_port));
  ASSERT_TRUE(swarm_->AnnounceSeed(hex, "127.0.0.1", left_port));
  ASSERT_TRUE(swarm_->AnnounceSeed(hex, "127.0.0.2", swarm_->PeerPort() + 1));
  ASSERT_TRUE(swarm_->AnnounceSeed(hex, "127.0.0.2", swarm_->PeerPort() - 1));
  MakeService(false, "");
  auto res = RunToEnd(JobFor("TR4"));
  ASSERT_TRUE(res) << res.error().Message() << "\n" << Trail(*report_);
  ExpectSameFiles();
}

// The tracker's first answer names only a seeder that has left; a seeder that comes after it is
// found before the tracker's interval (half an hour) is over: the task with no peer left asks
// again. That seeder dials nobody itself.
TEST_F(TransmissionSeederTest, ATaskWithNoPeerLeftAsksTheTrackerAgain) {
  meta_ = testing::MakeSeedTorrent(tmp_ / "seed", "Album", kNested, 262144, swarm_->AnnounceURL());
  libtorrent::torrent_info ti(
      libtorrent::span<char const>(meta_.data(), static_cast<std::ptrdiff_t>(meta_.size())),
      libtorrent::from_span);
  const std::string hex = libtorrent::aux::to_hex(ti.info_hashes().v1);
  ASSERT_TRUE(swarm_->StartTracker(hex));
  ASSERT_TRUE(swarm_->AnnounceSeed(hex, "127.0.0.3", testsupport::FreeLoopbackPort("127.0.0.3")));
  MakeService(false);
  std::optional<core::Result<core::JobResult>> res;
  std::thread run([&] { res = RunToEnd(JobFor("TR5")); });
  // The task is known to the tracker: its first answer is in.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       swarm_->Leechers(hex) < 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(swarm_->Leechers(hex), 1);
  auto pack = testing::LoopbackPack();
  pack.set_str(libtorrent::settings_pack::listen_interfaces, "127.0.0.3:0");
  pack.set_bool(libtorrent::settings_pack::seeding_outgoing_connections, false);
  testing::Seeder seeder(meta_, tmp_ / "seed", true, pack);
  run.join();
  ASSERT_TRUE(res && *res) << (res ? res->error().Message() : "") << "\n" << Trail(*report_);
  ExpectSameFiles();
  auto lines = report_->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "no peer left to try: asking the trackers again";
  }));
}

// A magnet naming only the tracker: the metadata comes from Transmission.
TEST_F(TransmissionSeederTest, MagnetWithOnlyTheTrackerTakesTheMetadataFromTheSeeder) {
  std::string hex = Seed(true);
  MakeService(true);
  std::string tr;
  for (char c : swarm_->AnnounceURL()) {
    if (c == ':' || c == '/') {
      tr += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      tr += c;
    }
  }
  auto res = RunToEnd(JobFor("TR2", fmt::format("magnet:?xt=urn:btih:{}&tr={}", hex, tr)));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->name, "Album");
  ExpectSameFiles();
  EXPECT_FALSE(report_->MetaSeen()["torrentFile"].empty());
}

// Stopped in the middle and run again: the second run starts from the pieces the first one
// committed and completes the same files.
TEST_F(TransmissionSeederTest, PauseAndResumeInTheMiddle) {
  Seed(false);
  // The shared download cap holds for loopback peers too: the first run is caught midway. At
  // 256 KiB/s what it may still read before it sees the stop (its requests in flight and the
  // library's burst) stays well below the three quarters left even when its thread is held off
  // the CPU for seconds; at 1 MiB/s three seconds were enough for it to complete. The resumed
  // run has 1 MiB/s, moved through the settings hook.
  auto limited = std::make_shared<core::Settings>(*settings_);
  limited->bandwidth.global_limit = 256 << 10;
  settings_ = limited;
  MakeService(false);
  const core::Job job = JobFor("TR3");
  int64_t total = 0;
  for (const auto& [rel, content] : kNested) total += static_cast<int64_t>(content.size());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Stopped from the report itself: a test thread that polls could be kept off the CPU until the
  // capped run had completed.
  std::atomic<bool> midway = false;
  report_->on_progress = [&, cancel = cancel](int64_t done, int64_t) {
    if (done < total / 4) return;
    midway = true;
    cancel();
  };
  auto first = svc_->Downloader()->Run(ctx, job);
  report_->on_progress = nullptr;
  ASSERT_TRUE(midway);
  ASSERT_FALSE(first) << "the first run completed before it was stopped";
  const int64_t stopped_at = report_->ProgressCalls().back().first;
  ASSERT_LT(stopped_at, total);
  auto faster = std::make_shared<core::Settings>(*settings_);
  faster->bandwidth.global_limit = 1 << 20;
  settings_ = faster;
  svc_->ApplyRates();
  ASSERT_EQ(svc_->ClientSetting("download_rate_limit"), std::optional<int64_t>(1 << 20));

  core::Job again = job;
  auto resumed = std::make_shared<testsupport::RecordingReporter>();
  again.report = resumed;
  if (!report_->States().empty()) {
    std::string st = report_->States().back();
    again.state = core::Bytes(st.begin(), st.end());
  }
  auto res = RunToEnd(again);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << Trail(*resumed);
  ExpectSameFiles();
  // Progress is reported by whole pieces, so the first report of the second run is at least the
  // pieces recorded before the stop, never zero.
  auto progress = resumed->ProgressCalls();
  ASSERT_FALSE(progress.empty());
  auto first_known = std::find_if(progress.begin(), progress.end(),
                                  [](const auto& p) { return p.second > 0; });
  ASSERT_NE(first_known, progress.end());
  EXPECT_GT(first_known->first, 0);
}

}  // namespace
}  // namespace dovrik::torrent
