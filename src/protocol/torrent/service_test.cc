#include "protocol/torrent/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bandwidth/manager.h"
#include "core/chars.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/run_state.h"
#include "protocol/torrent/internal/torrent_file.h"
#include "protocol/torrent/seeder_testing.h"
#include "protocol/torrent/torrent_testing.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/recording_reporter.h"
#include "support/wait.h"

namespace dovrik::torrent {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordingReporter;
using testsupport::WaitUntil;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Settings a test changes while the service runs.
class SettingsBox {
 public:
  SettingsBox() {
    core::Settings s;
    s.torrent.dht = false;
    s.torrent.seed_ratio = 0;
    s.downloads.state_save_interval_ms = 500;
    s_ = std::make_shared<const core::Settings>(s);
  }
  std::shared_ptr<const core::Settings> Get() {
    std::lock_guard lock(mu_);
    return s_;
  }
  template <class F>
  void Change(F f) {
    std::lock_guard lock(mu_);
    core::Settings s = *s_;
    f(s);
    s_ = std::make_shared<const core::Settings>(s);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const core::Settings> s_;
};

class TorrentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "seed");
    fs::create_directories(tmp_ / "dl");
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_TRUE(svc_->Close());
    }
  }

  std::shared_ptr<Service> Make(std::vector<std::string> peers = {}, bool utp = false) {
    Options o;
    o.env.settings = [box = box_] { return box->Get(); };
    o.env.data_dir = tmp_ / "data";
    o.env.version = "1.3.0";
    o.listen_addr = "127.0.0.1:0";
    o.disable_utp = !utp;
    o.extra_peers = [peers](std::string_view) { return peers; };
    auto svc = Service::New(std::move(o));
    EXPECT_TRUE(svc) << svc.error().Message();
    return *svc;
  }

  core::Job JobFor(std::string id, std::string url = "") {
    core::Job job;
    job.task.id = std::move(id);
    job.task.kind = core::Kind::kTorrent;
    job.task.url = std::move(url);
    job.dir = tmp_ / "dl";
    job.report = report_;
    return job;
  }

  std::string WriteTorrent(const std::string& bytes) { return tmp_.Write("x.torrent", bytes); }

  // The run of a magnet nobody serves, which waits for its metadata (and keeps the client) until
  // it is stopped.
  struct WaitingRun {
    core::CancelFunc cancel;
    std::thread thread;
    core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
    core::Result<core::JobResult> Stop() {
      cancel();
      thread.join();
      return res;
    }
  };
  std::unique_ptr<WaitingRun> StartWaiting(std::string id, std::string_view hex) {
    auto run = std::make_unique<WaitingRun>();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    run->cancel = cancel;
    run->thread =
        std::thread([this, r = run.get(), ctx = ctx,
                     job = JobFor(std::move(id), fmt::format("magnet:?xt=urn:btih:{}", hex))] {
          r->res = svc_->Downloader()->Run(ctx, job);
        });
    EXPECT_TRUE(
        WaitUntil([&] { return !report_->ProgressCalls().empty(); }, std::chrono::seconds(30)));
    return run;
  }

  platform::ScopedTempDir tmp_;
  std::shared_ptr<SettingsBox> box_ = std::make_shared<SettingsBox>();
  std::shared_ptr<RecordingReporter> report_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<Service> svc_;
};

const std::string kA = testsupport::GeneratedBytes(1, 0, 100'000);
const std::string kB = testsupport::GeneratedBytes(2, 0, 20'000);

TEST_F(TorrentServiceTest, TorrentFileCompletesIntoANumberedFolder) {
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Album", {{"a.bin", kA}, {"b.bin", kB}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  fs::create_directory(tmp_ / "dl/Album");  // someone else's folder
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T1");
  job.task.meta["torrentFile"] = WriteTorrent(meta);

  auto res = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->name, "Album (1)");
  ASSERT_EQ(res->files.size(), 2u);
  EXPECT_EQ(res->files[0], tmp_ / "dl/Album (1)/a.bin");
  EXPECT_EQ(ReadAll(tmp_ / "dl/Album (1)/a.bin"), kA);
  EXPECT_EQ(ReadAll(tmp_ / "dl/Album (1)/b.bin"), kB);
  EXPECT_TRUE(fs::is_empty(tmp_ / "dl/Album"));
  EXPECT_EQ(res->size, static_cast<int64_t>(kA.size() + kB.size()));
  EXPECT_EQ(res->meta.at("infoHash"), seeder.Hex());
  auto phases = report_->Phases();
  EXPECT_EQ(phases.front(), "connecting");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "seeding"), 0);  // seed ratio 0
  ASSERT_FALSE(report_->States().empty());
  std::string last = report_->States().back();
  RunState st = DecodeState(core::Bytes(last.begin(), last.end()), seeder.Hex());
  EXPECT_TRUE(st.completed);
  EXPECT_TRUE(st.root_set);
  EXPECT_EQ(st.root, "Album (1)");
  EXPECT_EQ(report_->Count("selected files complete"), 1u);
}

// A cancelled run stops its transfer at once, not at its next look at the torrent: by the time it
// saves its last state the seeder has lost it, while the run has not ended yet and so has not
// taken the torrent out of the client.
TEST_F(TorrentServiceTest, ACancelledRunStopsTransferringBeforeItEnds) {
  const std::string big = testsupport::GeneratedBytes(3, 0, 8 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Big", {{"big.bin", big}});
  auto pack = testing::LoopbackPack();
  pack.set_bool(libtorrent::settings_pack::seeding_outgoing_connections, false);  // never dials back
  testing::Seeder seeder(meta, tmp_ / "seed", true, pack);
  // Slow enough that the run is far from done when it is stopped.
  box_->Change([](core::Settings& s) { s.bandwidth.global_limit = 256 << 10; });
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T1c");
  job.task.meta["torrentFile"] = WriteTorrent(meta);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<bool> cancelled = false;
  report_->on_progress = [&, cancel = cancel](int64_t done, int64_t) {
    if (done <= 0 || cancelled.exchange(true)) return;
    cancel();
  };
  std::optional<bool> seeder_alone;  // at the first save after the cancel
  report_->before_save = [&] {
    if (!cancelled || seeder_alone) return;
    seeder_alone = WaitUntil([&] { return seeder.Handle().status().num_peers == 0; },
                             std::chrono::seconds(30));
  };
  auto res = svc_->Downloader()->Run(ctx, job);
  report_->on_progress = nullptr;
  report_->before_save = nullptr;
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(res);
  ASSERT_TRUE(seeder_alone.has_value());
  EXPECT_TRUE(*seeder_alone) << "the seeder still served the run after it was cancelled";
  EXPECT_LT(report_->ProgressCalls().back().first, static_cast<int64_t>(big.size()));
}

// A piece that b.bin shares with a.bin is fetched for a.bin; b.bin's part of it waits in the
// part file and b.bin never appears, and the commits that record the pieces still go through
// (the resume file is written only after one did).
TEST_F(TorrentServiceTest, AFileLeftOutStaysAwayAndThePiecesItSharesAreCommitted) {
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Album", {{"a.bin", kA}, {"b.bin", kB}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T8");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  job.task.options.torrent.emplace();
  job.task.options.torrent->selected_files = {0};

  auto res = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/Album/a.bin"), kA);
  EXPECT_FALSE(fs::exists(tmp_ / "dl/Album/b.bin"));
  EXPECT_TRUE(fs::exists(tmp_ / "data/torrents/resume/T8.resume"));
}

TEST_F(TorrentServiceTest, MagnetStoresItsMetadataCompletesAndSeedsToRatioOne) {
  box_->Change([](core::Settings& s) { s.torrent.seed_ratio = 1.0; });
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "movie.bin", {{"", kA}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  svc_ = Make();
  core::Job job = JobFor("T2", seeder.Magnet());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
  std::thread run([&, ctx = ctx] { res = svc_->Downloader()->Run(ctx, job); });
  bool seeding = WaitUntil([&] {
    auto p = report_->Phases();
    return std::find(p.begin(), p.end(), "seeding") != p.end();
  }, std::chrono::seconds(60));
  if (!seeding) {
    cancel();
    run.join();
    std::string events;
    for (const auto& e : report_->Events()) events += e + "; ";
    FAIL() << (res ? "finished without seeding" : res.error().Message()) << " " << events;
  }
  EXPECT_EQ(ReadAll(tmp_ / "dl/movie.bin"), kA);
  // The metadata from peers was kept as the task's torrent file.
  std::string stored = report_->MetaSeen()["torrentFile"];
  ASSERT_FALSE(stored.empty());
  auto decoded = DecodeTorrent(ReadAll(stored));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(core::HexLower(decoded->info_hash), seeder.Hex());

  // A leecher that knows only our client takes the whole payload from it.
  fs::create_directories(tmp_ / "leech");
  testing::Seeder leecher(meta, tmp_ / "leech", false);
  leecher.Handle().connect_peer(
      libtorrent::tcp::endpoint(libtorrent::make_address("127.0.0.1"),
                                static_cast<uint16_t>(svc_->ListenPort())));
  run.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->files, std::vector<std::string>{tmp_ / "dl/movie.bin"});
  std::string last = report_->States().back();
  RunState st = DecodeState(core::Bytes(last.begin(), last.end()), seeder.Hex());
  EXPECT_GE(st.uploaded, static_cast<int64_t>(kA.size()));
  EXPECT_EQ(st.torrent_file, stored);
}

TEST_F(TorrentServiceTest, RestartKeepsCommittedPieces) {
  const std::string big = testsupport::GeneratedBytes(3, 0, 4 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "big.bin", {{"", big}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  // The shared download cap holds for loopback peers too, so the run can be stopped midway.
  box_->Change([](core::Settings& s) { s.bandwidth.global_limit = 1 << 20; });
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T3");
  job.task.meta["torrentFile"] = WriteTorrent(meta);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
  std::thread run([&, ctx = ctx] { res = svc_->Downloader()->Run(ctx, job); });
  ASSERT_TRUE(WaitUntil([&] {
    auto p = report_->ProgressCalls();
    return !p.empty() && p.back().first >= static_cast<int64_t>(big.size() / 3);
  }, std::chrono::seconds(60)));
  cancel();
  run.join();
  ASSERT_FALSE(res);
  int64_t first_done = report_->ProgressCalls().back().first;
  std::string saved = report_->States().back();
  // Stopped with pieces recorded: its payload is listed as its output.
  auto outputs = dynamic_cast<core::OutputLister&>(*svc_->Downloader())
                     .TaskOutputs(core::Context::Background(), job.task);
  ASSERT_TRUE(outputs) << outputs.error().Message();
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].path, "big.bin");
  // Stopped, the task lists the progress its piece records hold, whole pieces only, and again
  // after a new service took over the data folder.
  auto dl = svc_->Downloader();
  auto* selector = dynamic_cast<core::FileSelector*>(dl.get());
  ASSERT_NE(selector, nullptr);
  auto stopped = selector->TaskFiles(core::Context::Background(), job.task);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_EQ(stopped->size(), 1u);
  const int64_t listed = (*stopped)[0].downloaded;
  EXPECT_GT(listed, 0);
  EXPECT_LT(listed, static_cast<int64_t>(big.size()));
  EXPECT_EQ(listed % 16384, 0);
  ASSERT_TRUE(svc_->Close());
  {
    svc_ = Make({seeder.Address()});
    auto dl2 = svc_->Downloader();
    auto again = dynamic_cast<core::FileSelector*>(dl2.get())
                     ->TaskFiles(core::Context::Background(), job.task);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ((*again)[0].downloaded, listed);
    ASSERT_TRUE(svc_->Close());
  }

  // A new service on the same data folder: the resumed run fetches only what was missing.
  box_->Change([](core::Settings& s) { s.bandwidth.global_limit = 0; });
  svc_ = Make({seeder.Address()});
  job.state = core::Bytes(saved.begin(), saved.end());
  auto again = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/big.bin"), big);
  RunState before = DecodeState(job.state, seeder.Hex());
  std::string last = report_->States().back();
  RunState after = DecodeState(core::Bytes(last.begin(), last.end()), seeder.Hex());
  int64_t fetched = after.downloaded - before.downloaded;
  EXPECT_LE(fetched, static_cast<int64_t>(big.size()) - first_done + 4 * 16384)
      << "first run had " << first_done;
}

// A completed payload file cut short while the daemon was away is found when the task runs again:
// the run says so in the task log and drops the records of the pieces it lost, so that the task
// stopped before it fetched them lists only what its files hold; the next run fetches them anew
// and the file is whole again.
TEST_F(TorrentServiceTest, APayloadFileTruncatedBehindTheDaemonsBackIsFetchedAgain) {
  const std::string big = testsupport::GeneratedBytes(5, 0, 1 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Pair", {{"a.bin", big}, {"b.bin", kB}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T10");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  auto first = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(svc_->Close());
  const int64_t cut = static_cast<int64_t>(big.size() / 3);
  fs::resize_file(tmp_ / "dl/Pair/a.bin", static_cast<uintmax_t>(cut));
  std::string saved = report_->States().back();
  job.state = core::Bytes(saved.begin(), saved.end());

  // The seeder paused (the resume data remembers it as a peer): the run finds the cut and is
  // stopped before it can fetch anything.
  seeder.Handle().pause();
  svc_ = Make();
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
    std::thread run([&, ctx = ctx] { res = svc_->Downloader()->Run(ctx, job); });
    const std::string line =
        "payload file shorter than its completed pieces: they will be downloaded again";
    EXPECT_TRUE(WaitUntil([&] { return report_->Count(line) > 0; }, std::chrono::seconds(60)));
    cancel();
    run.join();
    EXPECT_FALSE(res);
    auto lines = report_->Named(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attrs.at("file"), "Pair/a.bin");
    EXPECT_EQ(lines[0].attrs.at("size"), std::to_string(cut));
    core::Task stopped_task = job.task;
    stopped_task.status = core::Status::kPaused;
    auto stopped = dynamic_cast<core::FileSelector&>(*svc_->Downloader())
                       .TaskFiles(core::Context::Background(), stopped_task);
    ASSERT_TRUE(stopped) << stopped.error().Message();
    ASSERT_EQ(stopped->size(), 2u);
    EXPECT_LE((*stopped)[0].downloaded, cut);
    EXPECT_EQ((*stopped)[1].downloaded, static_cast<int64_t>(kB.size()));
    ASSERT_TRUE(svc_->Close());
  }

  seeder.Handle().resume();
  svc_ = Make({seeder.Address()});
  auto again = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/Pair/a.bin"), big);
  EXPECT_EQ(ReadAll(tmp_ / "dl/Pair/b.bin"), kB);
  std::string last = report_->States().back();
  RunState before = DecodeState(job.state, seeder.Hex());
  RunState after = DecodeState(core::Bytes(last.begin(), last.end()), seeder.Hex());
  EXPECT_GE(after.downloaded - before.downloaded, static_cast<int64_t>(big.size() / 2));
}

// Links planted in the torrent's folder while the task runs, one where a payload file will be and
// one where its folder will be, are never followed: the task fails as an unsafe path and the data
// they point to keeps its bytes.
TEST_F(TorrentServiceTest, LinksPlantedInTheTorrentsFolderAreNeverFollowed) {
  const std::string big = testsupport::GeneratedBytes(6, 0, 2 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Trio",
                                              {{"a.bin", big}, {"sub/b.bin", kB}, {"c.bin", kB}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  // Slow and in order, so that the links are in place before the later files are first opened.
  box_->Change([](core::Settings& s) { s.bandwidth.global_limit = 512 << 10; });
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T12");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  job.task.options.torrent.emplace();
  job.task.options.torrent->sequential = true;
  const std::string outside = tmp_ / "outside";
  fs::create_directories(outside + "/dir");
  std::ofstream(outside + "/victim") << "precious";
  std::ofstream(outside + "/dir/b.bin") << "theirs";

  core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
  std::thread run([&] { res = svc_->Downloader()->Run(core::Context::Background(), job); });
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto p = report_->ProgressCalls();
        return !p.empty() && p.back().first >= 16384;
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(fs::exists(tmp_ / "dl/Trio/sub")) << "b.bin was reached before the links";
  fs::create_symlink(outside + "/dir", tmp_ / "dl/Trio/sub");
  fs::create_symlink(outside + "/victim", tmp_ / "dl/Trio/c.bin");
  run.join();

  ASSERT_FALSE(res);
  auto te = core::AsTaskError(res.error());
  ASSERT_TRUE(te) << res.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsafePath) << te->message;
  EXPECT_NE(te->message.find("goes through a symbolic link"), std::string::npos) << te->message;
  EXPECT_EQ(ReadAll(outside + "/victim"), "precious");
  EXPECT_EQ(ReadAll(outside + "/dir/b.bin"), "theirs");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "dl/Trio/c.bin"));
}

// The library's warnings reach the daemon's log through the redaction: a failing tracker is
// named without its pass key.
TEST_F(TorrentServiceTest, LibraryWarningsAreLoggedRedacted) {
  const std::string key = "0123456789abcdef0123";
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "solo.bin", {{"", kA}}, 16384,
                                              "http://127.0.0.1:1/" + key + "/announce");
  testing::Seeder seeder(meta, tmp_ / "seed");
  auto lines = std::make_shared<core::MemoryWriter>();
  Options o;
  o.env.settings = [box = box_] { return box->Get(); };
  o.env.data_dir = tmp_ / "data";
  o.listen_addr = "127.0.0.1:0";
  o.disable_utp = true;
  o.extra_peers = [&](std::string_view) { return std::vector<std::string>{seeder.Address()}; };
  o.logger = core::Logger(core::NewTextHandler(lines, {.level = core::Level::kDebug}));
  auto svc = Service::New(std::move(o));
  ASSERT_TRUE(svc);
  svc_ = *svc;
  core::Job job = JobFor("T11");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread run([&, ctx = ctx] { (void)svc_->Downloader()->Run(ctx, job); });
  bool warned = WaitUntil([&] {
    return lines->Contents().find("lib=libtorrent") != std::string::npos &&
           lines->Contents().find("127.0.0.1:1/redacted/announce") != std::string::npos;
  }, std::chrono::seconds(60));
  cancel();
  run.join();
  EXPECT_TRUE(warned) << lines->Contents();
  EXPECT_EQ(lines->Contents().find(key), std::string::npos) << lines->Contents();
}

TEST_F(TorrentServiceTest, SettingsChangeReplacesTheClientOnlyWhenIdle) {
  svc_ = Make();
  svc_->Start(core::Context::Background());
  auto run = StartWaiting("T4", "0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(svc_->HasClient());
  box_->Change([](core::Settings& s) { s.torrent.pex = false; });
  ASSERT_TRUE(WaitUntil([&] { return svc_->Stale(); }));
  box_->Change([](core::Settings& s) { s.torrent.pex = true; });  // back again: still stale
  EXPECT_TRUE(svc_->HasClient());
  auto res = run->Stop();
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled));
  EXPECT_TRUE(WaitUntil([&] { return !svc_->HasClient(); }));
  std::string saved = report_->States().back();
  EXPECT_EQ(saved, R"({"v":1,"infoHash":"0123456789abcdef0123456789abcdef01234567",)"
                   R"("uploaded":0,"downloaded":0,"seedSeconds":0})");
}

// The shared caps reach the running client and follow the settings without a rebuild; they count
// payload only, the speed the user sees.
TEST_F(TorrentServiceTest, RateCapsFollowTheSettingsInTheRunningClient) {
  svc_ = Make();
  svc_->Start(core::Context::Background());
  auto run = StartWaiting("T9", "1123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(svc_->ClientSetting("download_rate_limit"), 0);
  EXPECT_EQ(svc_->ClientSetting("rate_limit_ip_overhead"), 0);
  EXPECT_EQ(svc_->ClientSetting("recv_socket_buffer_size"), 4 << 20);
  EXPECT_EQ(svc_->ClientSetting("no_such_setting"), std::nullopt);
  struct Case {
    int64_t global_down, global_up, torrent_up;
    int64_t down, up;
  };
  for (const Case& c : {Case{16 << 20, 0, 0, 16 << 20, 0}, Case{0, 0, 300'000, 0, 300'000},
                        Case{1 << 20, 500'000, 0, 1 << 20, 500'000},
                        Case{0, 500'000, 300'000, 0, 300'000}, Case{0, 0, 0, 0, 0}}) {
    box_->Change([&](core::Settings& s) {
      s.bandwidth.global_limit = c.global_down;
      s.bandwidth.global_upload_limit = c.global_up;
      s.torrent.upload_limit = c.torrent_up;
    });
    svc_->ApplyRates();  // as the settings manager's hook does after a commit
    EXPECT_TRUE(WaitUntil(
        [&] {
          return svc_->ClientSetting("download_rate_limit") == c.down &&
                 svc_->ClientSetting("upload_rate_limit") == c.up &&
                 svc_->ClientSetting("recv_socket_buffer_size") == 4 << 20;
        },
        std::chrono::seconds(30)))
        << c.global_down << " " << c.global_up << " " << c.torrent_up;
  }
  EXPECT_FALSE(svc_->Stale());
  EXPECT_FALSE(run->Stop());
}

// Under a download limit the library's cap is moved from what it lets through, within a quarter
// under and a half over the limit, while the transfer runs.
TEST_F(TorrentServiceTest, DownloadCapIsTrimmedWhileTheLimitHoldsTheTransfer) {
  const std::string big = testsupport::GeneratedBytes(5, 0, 12 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "big.bin", {{"", big}}, 1 << 18);
  testing::Seeder seeder(meta, tmp_ / "seed");
  const int64_t limit = 2 << 20;
  box_->Change([&](core::Settings& s) { s.bandwidth.global_limit = limit; });
  svc_ = Make({seeder.Address()});
  svc_->Start(core::Context::Background());
  core::Job job = JobFor("T10");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
  std::thread run([&] { res = svc_->Downloader()->Run(core::Context::Background(), job); });
  std::vector<int64_t> caps;
  bool moved = WaitUntil([&] {
    auto cap = svc_->ClientSetting("download_rate_limit");
    if (cap) caps.push_back(*cap);
    return cap && *cap != limit;
  }, std::chrono::seconds(60));
  run.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/big.bin"), big);
  EXPECT_TRUE(moved);
  for (int64_t cap : caps) {
    EXPECT_GE(cap, limit - limit / 4);
    EXPECT_LE(cap, limit + limit / 2);
  }
}

// The library tries uTP first for every outgoing peer: one that takes TCP only is reached over TCP
// once the uTP attempt times out.
TEST_F(TorrentServiceTest, UTPClientFallsBackToATCPOnlySeeder) {
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "a.bin", {{"", kA}});
  libtorrent::settings_pack tcp_only = testing::LoopbackPack();
  tcp_only.set_bool(libtorrent::settings_pack::enable_incoming_utp, false);
  tcp_only.set_bool(libtorrent::settings_pack::enable_outgoing_utp, false);
  testing::Seeder seeder(meta, tmp_ / "seed", true, tcp_only);
  svc_ = Make({seeder.Address()}, true);
  core::Job job = JobFor("T11");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  auto res = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/a.bin"), kA);
  EXPECT_EQ(svc_->ClientSetting("enable_outgoing_utp"), 1);
}

TEST_F(TorrentServiceTest, RefusalsAndClose) {
  svc_ = Make();
  auto dl = svc_->Downloader();
  struct Case {
    std::function<void(core::Job&)> change;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {[](core::Job& j) { j.dir = "relative"; }, core::ErrorKind::kInvalidInput,
       "task directory must be absolute"},
      {[](core::Job&) {}, core::ErrorKind::kInvalidInput,
       "task has no torrent source (magnet, .torrent URL or stored file)"},
      {[&](core::Job& j) { j.task.meta["torrentFile"] = tmp_ / "missing.torrent"; },
       core::ErrorKind::kInvalidInput, "stored torrent file is unreadable: "},
  };
  for (const Case& c : cases) {
    core::Job job = JobFor("T5");
    c.change(job);
    auto res = dl->Run(core::Context::Background(), job);
    ASSERT_FALSE(res);
    auto te = core::AsTaskError(res.error());
    ASSERT_TRUE(te) << res.error().Message();
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message.substr(0, c.message.size()), c.message);
  }
  box_->Change([](core::Settings& s) { s.torrent.enabled = false; });
  auto res = dl->Run(core::Context::Background(), JobFor("T5", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"));
  ASSERT_FALSE(res);
  EXPECT_EQ(core::AsTaskError(res.error())->kind, core::ErrorKind::kUnsupported);
  box_->Change([](core::Settings& s) { s.torrent.enabled = true; });

  ASSERT_TRUE(svc_->Close());
  ASSERT_TRUE(svc_->Close());
  res = dl->Run(core::Context::Background(), JobFor("T5", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"));
  ASSERT_FALSE(res);
  EXPECT_EQ(core::AsTaskError(res.error())->message, "torrent service closed");
  EXPECT_TRUE(core::Is(res.error(), core::ErrClosed));
}

// The service refuses a folder it cannot place and a listen address it could only guess at,
// rather than keeping its state in the working directory or listening on a random port.
TEST_F(TorrentServiceTest, NewRefusesWhatItCannotRun) {
  struct Case {
    std::string data_dir, env_data_dir, listen_addr;
    bool cwd_gone;
    std::string message;  // empty: made
  } cases[] = {
      {"", "", "", false, "torrent: no data directory"},
      {"torrents", "", "", true, "torrent: data directory: getcwd: no such file or directory"},
      {"", tmp_ / "data", "127.0.0.1", false,
       "torrent: invalid ListenAddr: address 127.0.0.1: missing port in address"},
      {"", tmp_ / "data", "[::1]:x", false,
       "torrent: invalid ListenAddr: address [::1]:x: invalid port"},
      {"", tmp_ / "data", "127.0.0.1:65536", false,
       "torrent: invalid ListenAddr: address 127.0.0.1:65536: invalid port"},
      {"", tmp_ / "data", "[::1]:0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Options o;
    o.data_dir = c.data_dir;
    o.env.data_dir = c.env_data_dir;
    o.listen_addr = c.listen_addr;
    int back = -1;
    if (c.cwd_gone) {
      back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(back, 0);
      const std::string gone = tmp_ / "gone";
      ASSERT_TRUE(fs::create_directory(gone));
      ASSERT_EQ(::chdir(gone.c_str()), 0);
      ASSERT_EQ(::rmdir(gone.c_str()), 0);
    }
    auto made = Service::New(std::move(o));
    if (back >= 0) {
      EXPECT_EQ(::fchdir(back), 0);
      ::close(back);
    }
    if (c.message.empty()) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_TRUE((*made)->Close());
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.message);
  }
}

// A remote caller's torrent is refused a tracker, web seed or peer on this machine before the
// library contacts any; a torrent of this machine's own announces there as before.
TEST_F(TorrentServiceTest, ARemoteCallersTorrentReachesNothingHere) {
  auto tracker = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(tracker) << tracker.error().Message();
  ASSERT_TRUE((*tracker)->SetRoute({{"path", "/announce"}, {"body", "d8:intervali60ee"}}));
  svc_ = Make();
  auto dl = svc_->Downloader();
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  const std::string here = fmt::format("127.0.0.1:{}", (*tracker)->Port());
  const std::string links[] = {
      fmt::format("{}&tr=http%3A%2F%2F{}%2Fannounce", magnet, here),
      fmt::format("{}&tr=udp%3A%2F%2Flocalhost%3A6969", magnet),
      fmt::format("{}&ws=http%3A%2F%2F169.254.169.254%2Ff.bin", magnet),
      fmt::format("{}&x.pe={}", magnet, here),
  };
  auto [remote, cancel] = core::WithRemoteCaller(core::Context::Background());
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    // Bounded: a run let through would wait for metadata nobody serves.
    auto [bounded, end] = core::WithTimeout(remote, std::chrono::seconds(30));
    auto res = dl->Run(bounded, JobFor("T9", link));
    end();
    ASSERT_FALSE(res);
    auto te = core::AsTaskError(res.error());
    ASSERT_TRUE(te) << res.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kForbidden);
    EXPECT_EQ(te->Message(),
              "forbidden: only the local machine can have a link to this machine or its "
              "link-local network fetched");
  }
  cancel();
  EXPECT_TRUE((*tracker)->Log("/announce").empty());

  auto [local, stop] = core::WithCancel(core::Context::Background());
  std::thread run([&, ctx = local] { (void)dl->Run(ctx, JobFor("T9", links[0])); });
  EXPECT_TRUE(WaitUntil([&] { return !(*tracker)->Log("/announce").empty(); },
                        std::chrono::seconds(30)));
  stop();
  run.join();
}

TEST_F(TorrentServiceTest, ProbeOfAMagnetAsksTheSeeder) {
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Album", {{"a.bin", kA}, {"b.bin", kB}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  svc_ = Make();
  core::ProbeRequest req{.url = seeder.Magnet()};
  auto got = svc_->Downloader()->Probe(core::Context::Background(), core::Env{}, req);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->torrent.has_value());
  EXPECT_EQ(got->torrent->info_hash, seeder.Hex());
  EXPECT_EQ(got->name, "Album");
  EXPECT_EQ(got->size, static_cast<int64_t>(kA.size() + kB.size()));
  // Nothing of the payload was written by the probe.
  EXPECT_FALSE(fs::exists(tmp_ / "data/torrents/probe/Album/a.bin"));
}

// The probe's answer for uploaded bytes describes the torrent for the task form, with BitTorrent
// switched off too; a magnet then starts no client.
TEST_F(TorrentServiceTest, ProbeAnswerAndTheSettingThatGatesOnlyMagnets) {
  box_->Change([](core::Settings& s) {
    s.torrent.enabled = false;
    s.organize.categories = {{.id = "video", .extensions = {"mkv"}},
                             {.id = "music", .extensions = {"mp3"}}};
  });
  svc_ = Make();
  testing::TorrentFixture f;
  // Two largest files of the same size: the later one names the category.
  f.files = {{"Show/cover.jpg", 500}, {"Show/episode.mkv", 9000}, {"Show/song.mp3", 9000}};
  std::string meta = testing::MakeTorrent(f);
  core::ProbeRequest req{.url = "https://example.invalid/upload"};
  req.torrent_file.assign(meta.begin(), meta.end());
  auto got = svc_->Downloader()->Probe(core::Context::Background(), core::Env{}, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->url, req.url);
  EXPECT_EQ(got->content_type, "application/x-bittorrent");
  EXPECT_TRUE(got->resumable);
  ASSERT_TRUE(got->torrent);
  EXPECT_EQ(got->meta.at("infoHash"), got->torrent->info_hash);
  EXPECT_EQ(got->category, "music");

  struct Case {
    std::string url;
    core::ErrorKind kind;
    std::string message;
  } refused[] = {
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
       core::ErrorKind::kUnsupported, "BitTorrent is disabled in the settings"},
      {"ftp://example.invalid/x.torrent", core::ErrorKind::kUnsupported, "not a torrent source"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.url);
    auto r = svc_->Downloader()->Probe(core::Context::Background(), core::Env{},
                                       core::ProbeRequest{.url = c.url});
    ASSERT_FALSE(r);
    auto te = core::AsTaskError(r.error());
    ASSERT_TRUE(te) << r.error().Message();
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->op, "probe");
    EXPECT_FALSE(te->retryable);
  }
  EXPECT_FALSE(svc_->HasClient());
}

// A magnet nobody serves: the probe gives up at its deadline, retryable, with the tracker's pass
// key out of the message.
TEST_F(TorrentServiceTest, ProbeOfAnUnservedMagnetTimesOut) {
  Options o;
  o.env.settings = [box = box_] { return box->Get(); };
  o.env.data_dir = tmp_ / "data";
  o.listen_addr = "127.0.0.1:0";
  o.disable_utp = true;
  o.probe_timeout = std::chrono::milliseconds(300);
  auto svc = Service::New(std::move(o));
  ASSERT_TRUE(svc);
  svc_ = *svc;
  auto r = svc_->Downloader()->Probe(
      core::Context::Background(), core::Env{},
      core::ProbeRequest{.url = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"});
  ASSERT_FALSE(r);
  auto te = core::AsTaskError(r.error());
  ASSERT_TRUE(te) << r.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
  EXPECT_EQ(te->message, "timed out waiting for torrent metadata from peers");
  EXPECT_TRUE(te->retryable);
}

TEST_F(TorrentServiceTest, CanHandleRules) {
  svc_ = Make();
  auto dl = svc_->Downloader();
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  struct Case {
    core::Kind kind;
    std::string url;
    std::string torrent_file;  // meta torrentFile
    bool want;
  } cases[] = {
      {core::Kind::kNone, "https://h.example/a/X.TORRENT", "", true},
      {core::Kind::kNone, "https://h.example/a/x.iso", "", false},
      {core::Kind::kNone, magnet, "", true},
      {core::Kind::kTorrent, "https://h.example/x", "", true},
      {core::Kind::kTorrent, "ftp://h.example/x.torrent", "", false},
      {core::Kind::kMedia, "https://h.example/a/x.torrent", "/kept/x.torrent", false},
      {core::Kind::kNone, "https://h.example/a/x.iso", "/kept/x.torrent", true},
      {core::Kind::kHTTP, magnet, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.torrent_file);
    core::Task t;
    t.id = "C1";
    t.kind = c.kind;
    t.url = c.url;
    if (!c.torrent_file.empty()) t.meta["torrentFile"] = c.torrent_file;
    EXPECT_EQ(dl->CanHandle(t), c.want);
  }
  // A torrent task with an FTP URL is ours once its stored metainfo exists.
  core::Task t;
  t.id = "C2";
  t.kind = core::Kind::kTorrent;
  t.url = "ftp://h.example/x.torrent";
  ASSERT_TRUE(WriteStoredTorrent(tmp_ / "data/torrents", "C2", testing::MakeTorrent({})));
  EXPECT_TRUE(dl->CanHandle(t));
}

}  // namespace
}  // namespace dovrik::torrent

namespace dovrik::torrent {
namespace {

// A selection sent while a magnet's run waits for the metadata is held and applied when the
// files are known: an index the torrent lacks is passed over, a negative one refused at once.
TEST_F(TorrentServiceTest, SelectionBeforeTheMetadataIsHeldUntilItArrives) {
  const std::string kC = testsupport::GeneratedBytes(4, 0, 30'000);
  std::string meta =
      testing::MakeSeedTorrent(tmp_ / "seed", "Album", {{"a.bin", kA}, {"b.bin", kB}, {"c.bin", kC}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  svc_ = Make();
  auto run = StartWaiting("T9", seeder.Hex());
  auto dl = svc_->Downloader();
  auto* selector = dynamic_cast<core::FileSelector*>(dl.get());
  ASSERT_NE(selector, nullptr);
  core::Task task;
  task.id = "T9";
  task.kind = core::Kind::kTorrent;
  auto bad = selector->SetTaskFiles(core::Context::Background(), task, {{.index = -1}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid file index -1"), std::string::npos)
      << bad.error().Message();
  ASSERT_TRUE(selector->SetTaskFiles(core::Context::Background(), task,
                                     {{.index = 1, .selected = false}, {.index = 7, .selected = false}}));

  seeder.Handle().connect_peer(libtorrent::tcp::endpoint(
      libtorrent::make_address("127.0.0.1"), static_cast<uint16_t>(svc_->ListenPort())));
  ASSERT_TRUE(WaitUntil([&] { return report_->Count("selected files complete") > 0; },
                        std::chrono::seconds(60)));
  auto res = run->Stop();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->files, (std::vector<std::string>{tmp_ / "dl/Album/a.bin", tmp_ / "dl/Album/c.bin"}));
  EXPECT_EQ(ReadAll(tmp_ / "dl/Album/c.bin"), kC);
  EXPECT_FALSE(fs::exists(tmp_ / "dl/Album/b.bin"));
}

TEST_F(TorrentServiceTest, SelectionOfAStoppedTaskIsStoredAsDifferences) {
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "Album", {{"a.bin", kA}, {"b.bin", kB}});
  svc_ = Make();
  auto dl = svc_->Downloader();
  auto* selector = dynamic_cast<core::FileSelector*>(dl.get());
  ASSERT_NE(selector, nullptr);
  core::Task task;
  task.id = "T7";
  task.kind = core::Kind::kTorrent;
  auto none = selector->SetTaskFiles(core::Context::Background(), task, {{.index = 0}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), core::ErrInvalidState));

  task.meta["torrentFile"] = WriteTorrent(meta);
  auto files = selector->TaskFiles(core::Context::Background(), task);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].path, "Album/b.bin");
  EXPECT_TRUE((*files)[1].selected);
  // It never ran: what lies under those names is nobody's output of this task.
  auto outputs = dynamic_cast<core::OutputLister&>(*dl).TaskOutputs(core::Context::Background(), task);
  ASSERT_TRUE(outputs) << outputs.error().Message();
  EXPECT_TRUE(outputs->empty());

  struct Case {
    std::vector<core::FileSelection> changes;
    std::string error;
  } bad[] = {
      {{{.index = 2, .selected = true}}, "file index 2 out of range [0,2)"},
      {{{.index = 0}, {.index = 1}}, "at least one file must stay selected"},
  };
  for (const Case& c : bad) {
    auto r = selector->SetTaskFiles(core::Context::Background(), task, c.changes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
  ASSERT_TRUE(selector->SetTaskFiles(core::Context::Background(), task,
                                     {{.index = 0, .selected = false}, {.index = 1, .selected = true, .priority = 3}}));
  ASSERT_TRUE(task.options.torrent.has_value());
  EXPECT_EQ(task.options.torrent->selected_files, std::vector<int64_t>{1});
  EXPECT_EQ(task.options.torrent->file_priorities, (std::map<int64_t, core::Priority>{{1, 3}}));
  files = selector->TaskFiles(core::Context::Background(), task);
  ASSERT_TRUE(files);
  EXPECT_FALSE((*files)[0].selected);
  EXPECT_EQ((*files)[1].priority, 3);
  // Selecting everything again at normal priority stores no differences at all.
  ASSERT_TRUE(selector->SetTaskFiles(core::Context::Background(), task,
                                     {{.index = 0, .selected = true}, {.index = 1, .selected = true, .priority = 1}}));
  EXPECT_TRUE(task.options.torrent->selected_files.empty());
  EXPECT_TRUE(task.options.torrent->file_priorities.empty());
}

}  // namespace
}  // namespace dovrik::torrent

namespace dovrik::torrent {
namespace {

// Progress with the moment it was reported, for rates measured over a window of the transfer.
class TimedProgress final : public core::NullReporter {
 public:
  using Clock = std::chrono::steady_clock;
  void Progress(int64_t done, int64_t) override {
    std::lock_guard lock(mu_);
    samples_.emplace_back(Clock::now(), done);
  }
  int64_t Done() {
    std::lock_guard lock(mu_);
    return samples_.empty() ? 0 : samples_.back().second;
  }
  // Bytes and seconds between the first samples at or past from and to bytes.
  std::pair<int64_t, double> Window(int64_t from, int64_t to) {
    std::lock_guard lock(mu_);
    auto at = [&](int64_t b) {
      return *std::find_if(samples_.begin(), samples_.end(), [&](auto& x) { return x.second >= b; });
    };
    auto a = at(from);
    auto b = at(to);
    return {b.second - a.second, std::chrono::duration<double>(b.first - a.first).count()};
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, int64_t>> samples_;
};

// Counts what a limiter granted.
class CountingLimiter final : public core::Limiter {
 public:
  explicit CountingLimiter(std::shared_ptr<core::Limiter> inner) : inner_(std::move(inner)) {}
  core::Result<void> WaitN(const core::Context& ctx, int64_t n) override {
    auto r = inner_->WaitN(ctx, n);
    if (r) granted_ += n;
    return r;
  }
  int64_t Granted() const { return granted_.load(); }

 private:
  std::shared_ptr<core::Limiter> inner_;
  std::atomic<int64_t> granted_{0};
};

// The rate measured while the transfer is well under way, away from its start and its end.
// Keep-alives go out within seconds of the last one, not after the library's minute, over TCP and
// uTP; over uTP one follows each batch of blocks read, so a sender that filled the receiving
// side's buffer learns that it was read. The seeder's log shows what it received while the limited
// download still ran.
TEST_F(TorrentServiceTest, KeepAlivesReachTheSeederWhileItSends) {
  for (bool utp : {false, true}) {
    SCOPED_TRACE(utp ? "uTP" : "TCP");
    const std::string name = utp ? "k-utp.bin" : "k-tcp.bin";
    const std::string payload = testsupport::GeneratedBytes(utp ? 7 : 6, 0, 6 << 20);
    std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", name, {{"", payload}}, 1 << 18);
    libtorrent::settings_pack pack = testing::LoopbackPack();
    pack.set_bool(libtorrent::settings_pack::enable_incoming_utp, utp);
    pack.set_bool(libtorrent::settings_pack::enable_incoming_tcp, !utp);
    pack.set_int(libtorrent::settings_pack::alert_mask, libtorrent::alert_category::peer_log);
    testing::Seeder seeder(meta, tmp_ / "seed", true, pack);
    std::atomic<int> keep_alives{0};
    std::atomic<bool> stop{false};
    std::thread log([&] {
      while (!stop) {
        seeder.Session().wait_for_alert(std::chrono::milliseconds(50));
        std::vector<libtorrent::alert*> alerts;
        seeder.Session().pop_alerts(&alerts);
        for (libtorrent::alert* a : alerts) {
          auto* pl = libtorrent::alert_cast<libtorrent::peer_log_alert>(a);
          if (pl && pl->direction == libtorrent::peer_log_alert::incoming_message &&
              std::string_view(pl->event_type) == "KEEPALIVE") {
            ++keep_alives;
          }
        }
      }
    });
    box_->Change([](core::Settings& s) { s.bandwidth.global_limit = 1 << 20; });
    svc_ = Make({seeder.Address()}, utp);
    auto timed = std::make_shared<TimedProgress>();
    core::Job job = JobFor(utp ? "T13" : "T12");
    job.task.meta["torrentFile"] = WriteTorrent(meta);
    job.dir = tmp_ / (utp ? "dl-utp" : "dl-tcp");
    job.report = timed;
    core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
    std::thread run([&] { res = svc_->Downloader()->Run(core::Context::Background(), job); });
    // The limit keeps the transfer going for about six seconds; the library's own keep-alive
    // would come after a minute.
    int seen_at = -1;
    EXPECT_TRUE(WaitUntil([&] {
      if (keep_alives > 0 && seen_at < 0) seen_at = static_cast<int>(timed->Done() >> 10);
      return seen_at >= 0 || timed->Done() == static_cast<int64_t>(payload.size());
    }, std::chrono::seconds(50)));
    run.join();
    stop = true;
    log.join();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(ReadAll((fs::path(tmp_ / (utp ? "dl-utp" : "dl-tcp")) / name).string()), payload);
    EXPECT_GE(seen_at, 0) << "no keep-alive before the download ended";
    EXPECT_LT(seen_at, static_cast<int>(payload.size() >> 10));
    EXPECT_TRUE(svc_->Close());
    svc_.reset();
  }
}

TEST_F(TorrentServiceTest, GlobalDownloadLimitHoldsWithinFivePercent) {
  constexpr int64_t kRate = 2 << 20;
  const std::string payload = testsupport::GeneratedBytes(4, 0, 32 << 20);
  std::string meta =
      testing::MakeSeedTorrent(tmp_ / "seed", "limited.bin", {{"", payload}}, 64 << 10);
  testing::Seeder seeder(meta, tmp_ / "seed");
  box_->Change([](core::Settings& s) { s.bandwidth.global_limit = kRate; });
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T8");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  auto timed = std::make_shared<TimedProgress>();
  job.report = timed;

  auto res = svc_->Downloader()->Run(core::Context::Background(), job);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/limited.bin"), payload);
  auto [bytes, secs] = timed->Window(2 << 20, 30 << 20);
  // The cap only ever holds bytes back, whatever the load of the machine, but the library hands
  // bytes over in bursts: a second's worth at either end of the window is allowed for. How close
  // to the cap a transfer gets depends on the machine: the benchmark measures that.
  EXPECT_LE(static_cast<double>(bytes), 1.05 * kRate * secs + 2.0 * kRate)
      << static_cast<double>(bytes) / secs / (1 << 20) << " MiB/s";
}

TEST_F(TorrentServiceTest, TheJobsLimiterPacesTheTorrent) {
  constexpr int64_t kRate = 1 << 20;
  const std::string payload = testsupport::GeneratedBytes(5, 0, 10 << 20);
  std::string meta = testing::MakeSeedTorrent(tmp_ / "seed", "paced.bin", {{"", payload}});
  testing::Seeder seeder(meta, tmp_ / "seed");
  auto bw = bandwidth::NewManager();
  auto limiter = std::make_shared<CountingLimiter>(std::make_shared<bandwidth::TaskLimiterHandle>(
      bw->NewTaskLimiter(bandwidth::TaskInfo{.task_id = "T9", .limit = kRate})));
  svc_ = Make({seeder.Address()});
  core::Job job = JobFor("T9");
  job.task.meta["torrentFile"] = WriteTorrent(meta);
  job.limiter = limiter;
  job.upload_limiter = std::make_shared<core::UnlimitedLimiter>();
  auto timed = std::make_shared<TimedProgress>();
  job.report = timed;

  core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
  std::atomic<bool> finished{false};
  std::thread run([&] {
    res = svc_->Downloader()->Run(core::Context::Background(), job);
    finished = true;
  });
  // What the library took never runs far ahead of what the limiter granted: sampled while it runs.
  int64_t worst = 0;
  while (!finished) {
    worst = std::max(worst, timed->Done() - limiter->Granted());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(ReadAll(tmp_ / "dl/paced.bin"), payload);
  // Without the pacer the library takes the whole payload at once. With it, it runs ahead of what
  // was granted by its own bursts at most: after a pause the library's cap lets up to about three
  // seconds of its rate through at once.
  EXPECT_LE(worst, 5 * kRate);
  EXPECT_GE(limiter->Granted(), static_cast<int64_t>(payload.size()) - 5 * kRate);
  auto [bytes, secs] = timed->Window(1 << 20, 9 << 20);
  EXPECT_LE(static_cast<double>(bytes), 1.05 * kRate * secs + 2.0 * kRate)
      << static_cast<double>(bytes) / secs / (1 << 20) << " MiB/s";
}

}  // namespace
}  // namespace dovrik::torrent

namespace dovrik::torrent {
namespace {

TEST_F(TorrentServiceTest, TurningTheDHTOnRebuildsTheClientOnceIdle) {
  auto lines = std::make_shared<core::MemoryWriter>();
  Options o;
  o.env.settings = [box = box_] { return box->Get(); };
  o.env.data_dir = tmp_ / "data";
  o.logger = core::Logger(core::NewJSONHandler(lines));
  o.listen_addr = "127.0.0.1:0";
  o.disable_utp = true;
  o.dht_bootstrap_nodes = "";  // a DHT that knows no node outside this machine
  auto made = Service::New(std::move(o));
  ASSERT_TRUE(made) << made.error().Message();
  svc_ = *made;
  svc_->Start(core::Context::Background());
  auto started = [&](std::string_view dht) {
    size_t n = 0;
    for (const std::string& l : lines->Lines()) {
      if (l.find("\"BitTorrent client started\"") != std::string::npos &&
          l.find(fmt::format("\"dht\":{}", dht)) != std::string::npos)
        ++n;
    }
    return n;
  };
  auto run_until_waiting = [&](std::string id, auto&& while_waiting) {
    auto report = std::make_shared<RecordingReporter>();
    core::Job job = JobFor(std::move(id), "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    job.report = report;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    core::Result<core::JobResult> res = core::Fail(core::Error::New("not run"));
    std::thread run([&, ctx = ctx] { res = svc_->Downloader()->Run(ctx, job); });
    EXPECT_TRUE(WaitUntil([&] { return !report->ProgressCalls().empty(); }));
    while_waiting();
    cancel();
    run.join();
    EXPECT_TRUE(!res && core::Is(res.error(), core::ErrCanceled));
  };
  run_until_waiting("T10", [&] {
    EXPECT_EQ(started("false"), 1u);
    box_->Change([](core::Settings& s) { s.torrent.dht = true; });
    ASSERT_TRUE(WaitUntil([&] { return svc_->Stale(); }));
    // The running task keeps its client.
    EXPECT_TRUE(svc_->HasClient());
    EXPECT_EQ(started("true"), 0u);
  });
  ASSERT_TRUE(WaitUntil([&] { return !svc_->HasClient(); }));
  EXPECT_NE(lines->Contents().find("BitTorrent client stopped to apply new settings"),
            std::string::npos);
  run_until_waiting("T11", [&] {
    EXPECT_EQ(started("true"), 1u);
    EXPECT_FALSE(svc_->Stale());
  });
}

}  // namespace
}  // namespace dovrik::torrent
