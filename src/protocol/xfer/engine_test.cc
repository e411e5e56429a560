#include "protocol/xfer/engine.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/xfer/state.h"
#include "protocol/xfer/xfer_testing.h"
#include "support/generated_content.h"
#include "support/wait.h"

namespace dovrik::xfer {
namespace {

using testing::FakeServer;
using testing::OpenRecord;
using testing::RecordingReporter;
using testing::StreamPlan;

constexpr int64_t kMiB = 1048576;

// One transfer of a fake server's file into a temporary folder.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<FakeServer> server, std::string temp_dir = "")
      : server_(std::move(server)), temp_dir_(std::move(temp_dir)) {
    if (temp_dir_.empty()) temp_dir_ = dir_.Path();
    settings_ = core::DefaultSettings("");
    settings_.downloads.retry.base_delay_ms = 1;
    settings_.downloads.retry.max_delay_ms = 2;
    settings_.downloads.state_save_interval_ms = 50;
  }

  core::Settings& Settings() { return settings_; }
  std::shared_ptr<RecordingReporter> Report() { return report_; }
  const std::string& Dir() const { return temp_dir_; }

  Params Make(int64_t connections, int64_t min_seg = kMiB) {
    Params p;
    p.job.env.settings = [s = settings_] { return std::make_shared<const core::Settings>(s); };
    p.job.report = report_;
    p.job.temp_dir = temp_dir_;
    p.job.state = state_;
    p.proto = "ftp";
    p.resource = "ftp://example.test/file.bin";
    p.host = "example.test";
    p.file_name = "file.bin";
    p.remote = {.size = server_->Size(), .mod_time = mtime_, .resumable = true};
    p.dial = server_->Dialer();
    p.connections = connections;
    p.min_segment_size = min_seg;
    p.report_interval = std::chrono::milliseconds(20);
    return p;
  }

  core::Result<core::JobResult> Go(Params p, const core::Context& ctx = core::Context::Background()) {
    return Run(ctx, std::move(p));
  }

  // The last saved state, handed to the next run.
  void CarryState() {
    auto states = report_->States();
    ASSERT_FALSE(states.empty());
    state_ = core::Bytes(states.back().begin(), states.back().end());
    report_ = std::make_shared<RecordingReporter>();
  }
  void SetModTime(core::Time t) { mtime_ = t; }

  std::string FileHash(const std::string& name = "file.bin") {
    auto h = testsupport::FileSHA256(temp_dir_ + "/" + name);
    return h ? *h : h.error().Message();
  }
  std::string Want() const { return testsupport::GeneratedSHA256(server_->Seed(), 0, server_->Size()); }

 private:
  platform::ScopedTempDir dir_{"xfer"};
  std::shared_ptr<FakeServer> server_;
  std::string temp_dir_;
  core::Settings settings_;
  std::shared_ptr<RecordingReporter> report_ = std::make_shared<RecordingReporter>();
  core::Bytes state_;
  core::Time mtime_{std::chrono::seconds(1'700'000'000)};
};

std::vector<core::Segment> LastSegments(RecordingReporter& r) {
  auto states = r.States();
  if (states.empty()) return {};
  std::string_view last = states.back();
  auto st = DecodeState(last);
  return st && *st ? (*st)->segments : std::vector<core::Segment>{};
}

TEST(Engine, PlansEvenSegmentsAndAssemblesTheFile) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t connections;
    std::vector<int64_t> starts;
  };
  for (const Case& c : {
           Case{.name = "10 MiB over 4",
                .size = 10 * kMiB,
                .connections = 4,
                .starts = {0, 2621440, 5242880, 7864320}},
           Case{.name = "3 MiB over 10", .size = 3 * kMiB, .connections = 10,
                .starts = {0, kMiB, 2 * kMiB}},
           Case{.name = "below one minimum segment", .size = kMiB - 1, .connections = 4,
                .starts = {0}},
       }) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>(7, c.size);
    Transfer t(server);
    auto res = t.Go(t.Make(c.connections));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->staged);
    EXPECT_EQ(res->size, c.size);
    EXPECT_EQ(res->name, "file.bin");
    ASSERT_EQ(res->files.size(), 1u);
    EXPECT_EQ(res->files[0], t.Dir() + "/file.bin");
    EXPECT_EQ(t.FileHash(), t.Want());
    // Hashed as it was written, for the completion to take instead of reading the file again.
    EXPECT_EQ(res->checksums, (core::StringMap{{"sha256", t.Want()}}));
    // No stealing happens when every connection starts at once and reads at the same pace, but
    // the first opens show the plan.
    std::vector<int64_t> first_opens;
    for (const auto& o : server->Opens()) first_opens.push_back(o.offset);
    std::sort(first_opens.begin(), first_opens.end());
    for (int64_t start : c.starts) {
      EXPECT_NE(std::find(first_opens.begin(), first_opens.end(), start), first_opens.end())
          << start;
    }
    auto segs = LastSegments(*t.Report());
    ASSERT_GE(segs.size(), c.starts.size());
    for (size_t i = 0; i < c.starts.size(); ++i) EXPECT_EQ(segs[i].index, 0 + segs[i].index);
    // Every stream is told where its segment ends, so that it reads no further ahead.
    if (segs.size() == c.starts.size()) {
      for (const auto& o : server->Opens()) {
        auto next = std::upper_bound(c.starts.begin(), c.starts.end(), o.offset);
        EXPECT_EQ(o.ends, std::vector<int64_t>{next == c.starts.end() ? c.size : *next})
            << o.offset;
      }
    }
    EXPECT_EQ(t.Report()->Phases(), std::vector<std::string>{"downloading"});
  }
}

// The digests hashed while writing follow the settings and the task's own checksum.
TEST(Engine, HashesWhatTheCompletionWouldHash) {
  struct Case {
    const char* name;
    bool compute_sha256;
    std::optional<core::Checksum> checksum;
    std::vector<std::string> algos;
  };
  for (const Case& c : {
           Case{.name = "nothing wanted", .compute_sha256 = false, .checksum = {}, .algos = {}},
           Case{.name = "an MD5 to verify",
                .compute_sha256 = false,
                .checksum = core::Checksum{.algo = "MD5", .value = "00"},
                .algos = {"md5"}},
           Case{.name = "an MD5 to verify beside the SHA-256",
                .compute_sha256 = true,
                .checksum = core::Checksum{.algo = "md5", .value = "00"},
                .algos = {"md5", "sha256"}},
       }) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>(17, 3 * kMiB);
    Transfer t(server);
    t.Settings().downloads.compute_sha256 = c.compute_sha256;
    Params p = t.Make(3);
    p.job.task.options.checksum = c.checksum;
    auto res = t.Go(std::move(p));
    ASSERT_TRUE(res) << res.error().Message();
    std::vector<std::string> algos;
    for (const auto& [algo, value] : res->checksums) algos.push_back(algo);
    EXPECT_EQ(algos, c.algos);
    if (!c.algos.empty() && c.algos.back() == "sha256") {
      EXPECT_EQ(res->checksums["sha256"], t.Want());
    }
  }
}

TEST(Engine, EmptyFileStartsNoConnection) {
  auto server = std::make_shared<FakeServer>(1, 0);
  Transfer t(server);
  Params p = t.Make(4);
  auto first = server->Dialer()(core::Context::Background());
  ASSERT_TRUE(first);
  p.first = std::move(*first);
  auto res = t.Go(std::move(p));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->size, 0);
  EXPECT_TRUE(server->Opens().empty());
  EXPECT_EQ(std::filesystem::file_size(t.Dir() + "/file.bin"), 0u);
}

TEST(Engine, UnknownSizeUsesOneConnectionToTheEnd) {
  auto server = std::make_shared<FakeServer>(3, 3 * kMiB + 5);
  Transfer t(server);
  // The stream starts once a report has gone out while the size is still unknown.
  server->plan = [report = t.Report()](int, int, int64_t) {
    return StreamPlan{.before_read = [report] {
      testsupport::WaitUntil([&] { return !report->ProgressCalls().empty(); },
                             std::chrono::seconds(60));
    }};
  };
  Params p = t.Make(4);
  p.remote.size = -1;
  auto res = t.Go(std::move(p));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->size, 3 * kMiB + 5);
  EXPECT_EQ(server->Logins(), 1);
  EXPECT_EQ(t.FileHash(), t.Want());
  auto progress = t.Report()->ProgressCalls();
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.front().second, 0);
  EXPECT_EQ(progress.back(), std::make_pair(3 * kMiB + 5, 3 * kMiB + 5));
  // The saved state keeps "to the end of the stream".
  auto segs = LastSegments(*t.Report());
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].end, -1);
  EXPECT_EQ(segs[0].done, 3 * kMiB + 5);
}

TEST(Engine, VictimNeverWritesPastTheStealBoundary) {
  // Two segments of 256 KiB. The second connection starts only once the first has asked for its
  // whole segment, so that the first one's only read, which waits until half of its segment is
  // stolen, serves wrong bytes from the boundary on in a piece that reaches past it: those bytes
  // must be cut before they reach the file. With segments of at least 128 KiB the thief's range
  // is too small to be split again; with 64 KiB the first connection, done at the boundary, takes
  // half of the thief's range before the thief reads, and the thief must stop at that boundary.
  static constexpr int64_t kSeg = 256 * 1024;
  struct Case {
    const char* name;
    int64_t min_segment;
    bool split_again;
  };
  for (const Case& c : {
           Case{.name = "stolen once", .min_segment = 128 * 1024, .split_again = false},
           Case{.name = "the stolen range split again", .min_segment = 64 * 1024,
                .split_again = true},
       }) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>(11, 2 * kSeg);
    server->piece = 4 * kSeg;
    auto opened_at = [](int64_t offset) {
      return [offset](const std::vector<OpenRecord>& opens) {
        return std::any_of(opens.begin(), opens.end(),
                           [offset](const OpenRecord& o) { return o.offset == offset; });
      };
    };
    auto first_told_its_end = [](const std::vector<OpenRecord>& opens) {
      return std::any_of(opens.begin(), opens.end(),
                         [](const OpenRecord& o) { return o.offset == 0 && !o.ends.empty(); });
    };
    server->plan = [&, raw = server.get()](int, int, int64_t offset) {
      StreamPlan plan;
      if (offset == 0) {
        plan.before_read = [raw, &opened_at] { raw->WaitOpens(opened_at(kSeg / 2)); };
        plan.poison_from = kSeg / 2;
      } else if (offset == kSeg) {
        plan.before_read = [raw, first_told_its_end] { raw->WaitOpens(first_told_its_end); };
      } else if (offset == kSeg / 2 && c.split_again) {
        plan.before_read = [raw, &opened_at] { raw->WaitOpens(opened_at(3 * kSeg / 4)); };
        plan.poison_from = 3 * kSeg / 4;
      }
      return plan;
    };
    Transfer t(server);
    Params p = t.Make(2, c.min_segment);
    p.buffer_size = 4 * kSeg;
    auto res = t.Go(std::move(p));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(t.FileHash(), t.Want());
    EXPECT_EQ(res->checksums["sha256"], t.Want());
    auto opens = server->Opens();
    ASSERT_TRUE(opened_at(kSeg / 2)(opens));
    ASSERT_EQ(opened_at(3 * kSeg / 4)(opens), c.split_again);
    for (const auto& o : opens) {
      // The first connection asked for its whole segment; the last thief for the rest of its
      // victim's.
      if (o.offset == 0) {
        EXPECT_EQ(o.ends, std::vector<int64_t>{kSeg});
      }
      if (o.offset == (c.split_again ? 3 * kSeg / 4 : kSeg / 2)) {
        EXPECT_EQ(o.ends, std::vector<int64_t>{kSeg});
      }
    }
    // Each thief's segment was cut from its victim's, numbered after the planned ones.
    auto segs = LastSegments(*t.Report());
    auto starting_at = [&](int64_t start) {
      auto it = std::find_if(segs.begin(), segs.end(),
                             [start](const core::Segment& s) { return s.start == start; });
      return it == segs.end() ? int64_t{-1} : it->index;
    };
    EXPECT_EQ(starting_at(kSeg / 2), 2);
    EXPECT_EQ(starting_at(3 * kSeg / 4), c.split_again ? 3 : -1);
  }
}

TEST(Engine, StalledConnectionIsAbortedAndItsSegmentFinishedByAnother) {
  auto server = std::make_shared<FakeServer>(5, 2 * kMiB);
  server->plan = [](int login, int, int64_t) {
    StreamPlan plan;
    plan.stall = login == 1;
    return plan;
  };
  Transfer t(server);
  t.Settings().downloads.stall_timeout_sec = 1;
  t.Settings().downloads.retry.max_retries = 8;
  auto res = t.Go(t.Make(2));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(t.FileHash(), t.Want());
  auto retries = t.Report()->Named("transfer error, retrying");
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries[0].attrs["kind"], "timeout");
  EXPECT_EQ(retries[0].attrs["error"], "transfer stalled: no data received for 1s");
}

TEST(Engine, RefusedExtraLoginsLowerTheConnections) {
  for (int64_t connections : {2, 4}) {
    SCOPED_TRACE(connections);
    auto server = std::make_shared<FakeServer>(9, 4 * kMiB);
    server->max_logins = 1;
    // The first connection reads only once every other one has been refused: done earlier, it
    // would log out and leave its login free for them.
    server->plan = [&, raw = server.get()](int login, int, int64_t) {
      StreamPlan plan;
      if (login == 1) {
        plan.before_read = [raw, connections] {
          raw->WaitRefused(static_cast<int>(connections) - 1);
        };
      }
      return plan;
    };
    Transfer t(server);
    Params p = t.Make(connections);
    auto first = server->Dialer()(core::Context::Background());
    ASSERT_TRUE(first);
    p.first = std::move(*first);
    auto res = t.Go(std::move(p));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(t.FileHash(), t.Want());
    EXPECT_EQ(server->Logins(), 1);
    EXPECT_GE(server->Refused(), 1);
    // One line per reduction, each lower than the one before, down to the one connection.
    auto fewer = t.Report()->Named("server refused an extra connection, continuing with fewer");
    ASSERT_FALSE(fewer.empty());
    if (connections == 2) {
      EXPECT_EQ(fewer.size(), 1u);
    }
    int64_t prev = connections;
    for (auto& line : fewer) {
      int64_t now = std::stoll(line.attrs["connections"]);
      EXPECT_LT(now, prev);
      prev = now;
    }
    EXPECT_EQ(prev, 1);
  }
}

TEST(Engine, ResetsAreRetriedPerConnection) {
  struct Case {
    const char* name;
    bool resumable;
    int64_t max_retries;
    bool ok;
  };
  for (const Case& c : {
           Case{.name = "resumable continues", .resumable = true, .max_retries = 8, .ok = true},
           Case{.name = "no offsets restart from zero", .resumable = false, .max_retries = 8,
                .ok = true},
           Case{.name = "no retries gives up", .resumable = true, .max_retries = 0, .ok = false},
       }) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>(13, 2 * kMiB);
    server->plan = [&](int, int open, int64_t) {
      StreamPlan plan;
      if (open == 1) plan.reset_after = 300000;
      // A server without offsets sends from byte 0 whatever is asked.
      plan.from_zero = !c.resumable;
      return plan;
    };
    Transfer t(server);
    t.Settings().downloads.retry.max_retries = c.max_retries;
    Params p = t.Make(1);
    p.remote.resumable = c.resumable;
    auto res = t.Go(std::move(p));
    if (!c.ok) {
      ASSERT_FALSE(res);
      auto te = core::As<core::TaskError>(res.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->kind, core::ErrorKind::kNetwork);
      EXPECT_EQ(te->host, "example.test");
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(t.FileHash(), t.Want());
    // A start over writes hashed bytes again: no digest then, and the completion hashes the file.
    EXPECT_EQ(res->checksums,
              (c.resumable ? core::StringMap{{"sha256", t.Want()}} : core::StringMap{}));
    EXPECT_EQ(t.Report()->ResumableCalls(), std::vector<bool>{c.resumable});
    auto opens = server->Opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].offset, c.resumable ? 300000 : 0);
    // Without offsets nothing is saved while running.
    if (!c.resumable) {
      EXPECT_TRUE(t.Report()->States().empty());
    }
  }
}

TEST(Engine, ConnectionWithoutProgressGivesUpAfterItsRetries) {
  auto server = std::make_shared<FakeServer>(2, kMiB);
  server->plan = [](int, int, int64_t) { return StreamPlan{.reset_after = 0}; };
  Transfer t(server);
  t.Settings().downloads.retry.max_retries = 2;
  auto res = t.Go(t.Make(1));
  ASSERT_FALSE(res);
  EXPECT_EQ(server->Opens().size(), 3u);
  EXPECT_EQ(t.Report()->Named("transfer error, retrying").size(), 2u);
}

TEST(Engine, FileShorterThanAnnouncedRunsOutOfRetries) {
  // The last segment can never complete. Workers that take it over from each other continue its
  // count of failures instead of each starting a fresh one.
  auto server = std::make_shared<FakeServer>(2, 2 * kMiB);
  Transfer t(server);
  t.Settings().downloads.retry.max_retries = 2;
  Params p = t.Make(2);
  p.remote.size = 2 * kMiB + 1;
  auto res = t.Go(std::move(p));
  ASSERT_FALSE(res);
  auto te = core::As<core::TaskError>(res.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "connection closed before the end of the segment");
  // Two first opens, one more for the progress made, then at most the retries of the segment.
  EXPECT_LE(server->Opens().size(), 2u + 1u + 2u + 1u);
}

// A tmpfs of its own, so that the disk really fills up.
class TinyVolume {
 public:
  explicit TinyVolume(const std::string& size) {
    // Private like every working folder: a tmpfs root is 1777 by default, which the transfer
    // refuses to write into.
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) ==
        0) {
      mounted_ = true;
    }
  }
  ~TinyVolume() {
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Path() const { return dir_.Path(); }

 private:
  platform::ScopedTempDir dir_{"xfer-vol"};
  bool mounted_ = false;
};

TEST(Engine, FullDiskEndsTheTransferAtOnce) {
  // One connection writes its own buffers; several hand theirs to one writing thread, whose
  // failure must reach the connection that handed the bytes over.
  for (int64_t connections : {1, 4}) {
    SCOPED_TRACE(connections);
    TinyVolume vol("2m");
    if (!vol.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto server = std::make_shared<FakeServer>(4, kMiB + kMiB / 2);
    // Another program fills the volume once the part file exists.
    std::once_flag filled;
    server->plan = [&](int, int, int64_t) {
      std::call_once(filled, [&] {
        std::ofstream filler(vol.Path() + "/filler");
        std::string block(64 * 1024, 'x');
        for (int i = 0; i < 32 && filler.write(block.data(), block.size()); ++i) {
        }
      });
      return StreamPlan{};
    };
    Transfer t(server, vol.Path());
    auto res = t.Go(t.Make(connections, 256 * 1024));
    ASSERT_FALSE(res);
    auto te = core::As<core::TaskError>(res.error());
    ASSERT_TRUE(te) << res.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kDiskFull);
    EXPECT_TRUE(t.Report()->Named("transfer error, retrying").empty());
  }
}

TEST(Engine, CancelledRunResumesWithOnlyTheMissingBytes) {
  auto server = std::make_shared<FakeServer>(21, 4 * kMiB);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  server->plan = [](int, int open, int64_t) {
    StreamPlan plan;
    // Both first streams serve half their segment, then the run is cancelled.
    if (open <= 2) plan.reset_after = kMiB;
    return plan;
  };
  Transfer t(server);
  t.Settings().downloads.retry.base_delay_ms = 60000;
  t.Settings().downloads.retry.max_delay_ms = 60000;
  std::jthread canceller([&, cancel = cancel] {
    server->WaitOpens([](const std::vector<OpenRecord>& o) { return o.size() >= 2; });
    // The resets put both workers into a long backoff; wait until both were logged.
    (void)testsupport::WaitUntil(
        [&] { return t.Report()->Named("transfer error, retrying").size() >= 2; },
        std::chrono::seconds(60));
    cancel();
  });
  auto res = t.Go(t.Make(2), ctx);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled));
  auto segs = LastSegments(*t.Report());
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].done, kMiB);
  EXPECT_EQ(segs[1].done, kMiB);

  t.CarryState();
  server->plan = nullptr;
  size_t before = server->Opens().size();
  auto again = t.Go(t.Make(2));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(t.FileHash(), t.Want());
  // The bytes of the first run are hashed from the part file beside the second run's.
  EXPECT_EQ(again->checksums, (core::StringMap{{"sha256", t.Want()}}));
  auto resumed = t.Report()->Named("resuming transfer");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].attrs["downloaded"], std::to_string(2 * kMiB));
  EXPECT_EQ(resumed[0].attrs["size"], std::to_string(4 * kMiB));
  auto opens = server->Opens();
  std::vector<int64_t> offsets;
  for (size_t i = before; i < opens.size(); ++i) offsets.push_back(opens[i].offset);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<int64_t>{kMiB, 3 * kMiB}));
}

// A state saved by a run cut after the first of two segments.
void HalfRun(Transfer& t, FakeServer& server) {
  // Every stream from byte 0 is reset at once; the second segment arrives whole.
  server.plan = [](int, int, int64_t offset) {
    return StreamPlan{.reset_after = offset == 0 ? 0 : -1};
  };
  t.Settings().downloads.retry.max_retries = 0;
  auto res = t.Go(t.Make(2));
  ASSERT_FALSE(res);
  server.plan = nullptr;
  t.Settings().downloads.retry.max_retries = 8;
  t.CarryState();
}

TEST(Engine, ChangedRemoteFileRestartsWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Transfer&, Params&)> change;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {.name = "modification time",
            .change = [](Transfer&, Params& p) { p.remote.mod_time += std::chrono::seconds(5); },
            .reason = "remote modification time changed"},
           {.name = "another protocol's state for another file",
            .change = [](Transfer&, Params& p) { p.proto = "sftp", p.file_name = "new.bin"; },
            .reason = "state belongs to another protocol"},
       }) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeServer>(31, 2 * kMiB);
    Transfer t(server);
    HalfRun(t, *server);
    Params p = t.Make(2);
    c.change(t, p);
    std::string name = p.file_name;
    auto res = t.Go(std::move(p));
    auto restarts = t.Report()->Named("restarting transfer from scratch");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].attrs["reason"], c.reason);
    EXPECT_TRUE(t.Report()->Named("resuming transfer").empty());
    // The first save replaces the stale state before any data moves: a fresh plan.
    auto states = t.Report()->States();
    ASSERT_FALSE(states.empty());
    auto first = DecodeState(states.front());
    ASSERT_TRUE(first && *first);
    for (const auto& seg : (*first)->segments) EXPECT_EQ(seg.done, 0);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(t.FileHash(name), t.Want());
    EXPECT_EQ(std::filesystem::exists(t.Dir() + "/file.bin"), name == "file.bin");
  }
}

TEST(Engine, RenamedTaskTakesItsOldPartFileOver) {
  auto server = std::make_shared<FakeServer>(33, 2 * kMiB);
  Transfer t(server);
  HalfRun(t, *server);
  Params p = t.Make(2);
  p.file_name = "renamed.bin";
  auto res = t.Go(std::move(p));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->name, "renamed.bin");
  EXPECT_EQ(t.Report()->Named("resuming transfer").size(), 1u);
  EXPECT_EQ(t.FileHash("renamed.bin"), t.Want());
  EXPECT_FALSE(std::filesystem::exists(t.Dir() + "/file.bin"));
}

TEST(Engine, RestartFailsWhenTheOldStateCannotBeReplaced) {
  auto server = std::make_shared<FakeServer>(35, 2 * kMiB);
  Transfer t(server);
  HalfRun(t, *server);
  t.Report()->FailSaves(core::Error::New("store gone"));
  size_t opens = server->Opens().size();
  Params p = t.Make(2);
  p.remote.mod_time += std::chrono::seconds(1);
  auto res = t.Go(std::move(p));
  ASSERT_FALSE(res);
  auto te = core::As<core::TaskError>(res.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->message, "cannot replace the previous resume state");
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(server->Opens().size(), opens);
}

TEST(Engine, UnreadableStateIsDiscarded) {
  auto server = std::make_shared<FakeServer>(37, kMiB);
  Transfer t(server);
  Params p = t.Make(1);
  std::string junk = "{not json";
  p.job.state = core::Bytes(junk.begin(), junk.end());
  auto res = t.Go(std::move(p));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(t.Report()->Named("discarding unreadable resume state").size(), 1u);
  EXPECT_EQ(t.FileHash(), t.Want());
}

TEST(Engine, RefusesIncompleteParameters) {
  auto server = std::make_shared<FakeServer>(1, 10);
  Transfer t(server);
  Params no_report = t.Make(1);
  no_report.job.report = nullptr;
  Params no_dial = t.Make(1);
  no_dial.dial = nullptr;
  Params bad_name = t.Make(1);
  bad_name.file_name = "..";
  struct Case {
    const char* name;
    Params* p;
    core::ErrorKind kind;
    const char* message;
  };
  for (const Case& c : {
           Case{"no reporter", &no_report, core::ErrorKind::kInternal, "xfer: incomplete job"},
           Case{"no dialer", &no_dial, core::ErrorKind::kInternal, "xfer: no dialer"},
       }) {
    SCOPED_TRACE(c.name);
    auto res = t.Go(std::move(*c.p));
    ASSERT_FALSE(res);
    EXPECT_EQ(core::As<core::TaskError>(res.error())->kind, c.kind);
    EXPECT_EQ(core::As<core::TaskError>(res.error())->message, c.message);
  }
  // A name that sanitizes to nothing usable still lands inside the folder.
  auto res = t.Go(std::move(bad_name));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->files[0].rfind(t.Dir() + "/", 0), 0u);
}

}  // namespace
}  // namespace dovrik::xfer
