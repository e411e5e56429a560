// Digests taken while a part file is written: the same as a pass over the finished file, wherever
// the written prefix stood when the transfer ended, in a fresh and in a resumed download.
#include "protocol/httpdl/prefix_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "integrity/file_digest.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/resume.h"
#include "segfile/part_file.h"
#include "segfile/resume_state.h"
#include "protocol/httpdl/stack_testing.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/recording_reporter.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;

constexpr int64_t kFileSize = 5 * (1 << 20) + 12345;

core::StringMap WholeFileDigests(const std::string& path, const std::vector<std::string>& algos) {
  auto got = integrity::FileDigests(core::Context::Background(), path, algos);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? core::StringMap(got->begin(), got->end()) : core::StringMap();
}

TEST(PrefixDigest, EqualsTheWholeFileDigestWhereverThePrefixStood) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path() + "/f.part";
  ASSERT_TRUE(platform::WriteFileAtomic(path, testsupport::GeneratedBytes(5, 0, kFileSize), 0600));
  const std::vector<std::string> algos = {"sha256", "md5"};
  const core::StringMap want = WholeFileDigests(path, algos);

  struct Row {
    const char* name;
    std::vector<int64_t> steps;  // the prefix the writers report, one after the other
  } rows[] = {
      {"never moved", {}},
      {"stopped inside the file", {1, 4096, 3 * (1 << 20) + 7}},
      {"reached the end", {kFileSize}},
      {"an odd step at a time", {1, 2, 3, 65537, 65538, 2 * (1 << 20), kFileSize - 1, kFileSize}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int64_t> prefix{0};
    auto digest = PrefixDigest::Start(path, algos, [&] { return prefix.load(); });
    ASSERT_TRUE(digest) << digest.error().Message();
    for (int64_t step : row.steps) {
      prefix = step;
      ASSERT_TRUE(testsupport::WaitUntil([&] { return (*digest)->Hashed() == step; }, 30s));
    }
    auto got = (*digest)->Finish(core::Context::Background(), kFileSize);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ((*digest)->Hashed(), kFileSize);
  }

  // Nothing to read at all: the digests of no bytes.
  const std::string empty = tmp.Path() + "/empty.part";
  ASSERT_TRUE(platform::WriteFileAtomic(empty, "", 0600));
  auto digest = PrefixDigest::Start(empty, algos, [] { return int64_t{0}; });
  ASSERT_TRUE(digest) << digest.error().Message();
  auto got = (*digest)->Finish(core::Context::Background(), 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, WholeFileDigests(empty, algos));
}

// The writers' pokes alone keep the thread up with the prefix: it never looks on its own here.
TEST(PrefixDigest, APokeHashesWhatWasWrittenSince) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path() + "/f.part";
  ASSERT_TRUE(platform::WriteFileAtomic(path, testsupport::GeneratedBytes(6, 0, kFileSize), 0600));
  std::atomic<int64_t> prefix{0};
  auto digest = PrefixDigest::Start(
      path, {"sha256"}, [&] { return prefix.load(); }, true, std::chrono::hours(1));
  ASSERT_TRUE(digest) << digest.error().Message();
  for (int64_t step : {int64_t{1}, int64_t{300000}, kFileSize - 5, kFileSize}) {
    prefix = step;
    (*digest)->Poke();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (*digest)->Hashed() == step; }, 30s))
        << "hashed " << (*digest)->Hashed() << " of " << step;
  }
  auto got = (*digest)->Finish(core::Context::Background(), kFileSize);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, WholeFileDigests(path, {"sha256"}));
}

// The writer offers each piece it has written, in whatever order the connections' pieces go in,
// while the written prefix grows only as the segments join up: with the follower beside it or
// without, the digests are the file's, each byte hashed once and in file order.
TEST(PrefixDigest, PiecesOfferedOutOfFileOrder) {
  constexpr int64_t kSize = 9 * (1 << 20) + 4321;
  constexpr int64_t kPiece = 65536 + 17;
  constexpr int kSegments = 4;
  platform::ScopedTempDir tmp;
  const std::string bytes = testsupport::GeneratedBytes(8, 0, kSize);
  const std::vector<std::string> algos = {"sha256", "md5"};
  struct Row {
    const char* name;
    bool follow;
    bool front_first;  // the front segment's pieces first, every fourth piece the back one's
  } rows[] = {
      {"back first, no follower", false, false},
      {"back first, follower", true, false},
      {"front first, no follower", false, true},
      {"front first, follower", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = tmp.Path() + "/" + std::to_string(&row - rows) + ".part";
    auto pf = segfile::PartFile::Create(path, kSize, "sparse");
    ASSERT_TRUE(pf) << pf.error().Message();
    std::vector<int64_t> start, pos, end;
    for (int k = 0; k < kSegments; ++k) {
      start.push_back(kSize / kSegments * k);
      end.push_back(k + 1 < kSegments ? kSize / kSegments * (k + 1) : kSize);
    }
    pos = start;
    std::atomic<int64_t> prefix{0};
    auto digest = PrefixDigest::Start(
        path, algos, [&] { return prefix.load(); }, row.follow);
    ASSERT_TRUE(digest) << digest.error().Message();
    for (int turn = 0;; ++turn) {
      std::vector<int> open;
      for (int k = 0; k < kSegments; ++k) {
        if (pos[k] < end[k]) open.push_back(k);
      }
      if (open.empty()) break;
      // Back first: round robin from the last segment on, so the first one ends last.
      const size_t i = static_cast<size_t>(turn) % open.size();
      const int k = row.front_first ? (turn % 4 == 3 ? open.back() : open.front())
                                    : open[open.size() - 1 - i];
      const int64_t n = std::min(kPiece, end[k] - pos[k]);
      const std::string_view piece(bytes.data() + pos[k], static_cast<size_t>(n));
      ASSERT_TRUE((*pf)->WriteAt(piece, pos[k]));
      (*digest)->Offer(pos[k], piece);
      pos[k] += n;
      int64_t p = 0;
      for (int j = 0; j < kSegments && start[j] == p; ++j) {
        p = pos[j];
        if (p < end[j]) break;
      }
      prefix = p;
      (*digest)->Poke();
    }
    auto got = (*digest)->Finish(core::Context::Background(), kSize);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, WholeFileDigests(path, algos));
    EXPECT_EQ((*got)["sha256"], testsupport::GeneratedSHA256(8, 0, kSize));
    EXPECT_EQ((*digest)->Hashed(), kSize);
  }
}

TEST(PrefixDigest, RefusesWhatItCannotHash) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path() + "/f.part";
  ASSERT_TRUE(platform::WriteFileAtomic(path, std::string(1000, 'x'), 0600));
  auto zero = [] { return int64_t{0}; };

  auto unknown = PrefixDigest::Start(path, {"sha256", "rot13"}, zero);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core::AsTaskError(unknown.error())->kind, core::ErrorKind::kUnsupported);

  auto missing = PrefixDigest::Start(tmp.Path() + "/none.part", {"sha256"}, zero);
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::AsTaskError(missing.error())->kind, core::ErrorKind::kIO);

  // A file shorter than the size it should have is never a digest of that size.
  auto digest = PrefixDigest::Start(path, {"sha256"}, zero);
  ASSERT_TRUE(digest) << digest.error().Message();
  auto got = (*digest)->Finish(core::Context::Background(), 1001);
  ASSERT_FALSE(got);
  EXPECT_EQ(core::AsTaskError(got.error())->kind, core::ErrorKind::kIO);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto again = PrefixDigest::Start(path, {"sha256"}, zero);
  ASSERT_TRUE(again) << again.error().Message();
  auto canceled = (*again)->Finish(ctx, 1000);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(core::AsTaskError(canceled.error())->kind, core::ErrorKind::kCanceled);
}

TEST(StreamedDigests, FollowTheSettingsAndTheChecksum) {
  struct Row {
    bool sha256, verify;
    const char* algo;
    std::vector<std::string> want;
  } rows[] = {
      {true, true, "", {"sha256"}},        {true, true, "MD5", {"sha256", "md5"}},
      {true, true, "sha-256", {"sha256"}}, {true, false, "md5", {"sha256"}},
      {false, true, "sha1", {"sha1"}},     {false, true, "nonsense", {}},
      {false, false, "md5", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.algo);
    EXPECT_EQ(StreamedDigests(row.sha256, row.verify, row.algo), row.want);
  }
}

class SegmentedDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = HTTPTestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    stack_.Change([](core::Settings& s) { s.downloads.min_segment_size = 65536; });
  }

  core::Job MakeJob(int connections) {
    core::Job job = testing::LoopbackJob(stack_, srv_->Url("/f"), tmp_.Path(), report_);
    job.task.options.connections = connections;
    job.task.options.checksum = core::Checksum{"md5", "00"};
    return job;
  }

  platform::ScopedTempDir tmp_;
  testing::LoopbackStack stack_;
  std::unique_ptr<HTTPTestServer> srv_;
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
};

// The digests the run reports are those of the file it leaves, over one and many connections, and
// after a pause in the middle (the earlier bytes are read back from the disk).
TEST_F(SegmentedDigestTest, TheReportedDigestsAreTheWholeFiles) {
  constexpr int64_t kSize = 6 << 20;
  const std::string want_sha = testsupport::GeneratedSHA256(9, 0, kSize);
  for (int connections : {1, 8}) {
    for (bool paused : {false, true}) {
      SCOPED_TRACE(::testing::Message() << connections << " connections, paused " << paused);
      report_ = std::make_shared<testsupport::RecordingReporter>();
      auto route = [&](bool slow) {
        if (!slow) {
          return srv_->SetRoute(
              {{"path", "/f"}, {"generate", {{"seed", 9}, {"size", kSize}}}, {"etag", "\"v1\""}});
        }
        return srv_->SetRoute({{"path", "/f"},
                               {"generate", {{"seed", 9}, {"size", kSize}}},
                               {"etag", "\"v1\""},
                               {"rate", 4 << 20}});
      };
      ASSERT_TRUE(route(paused));
      Downloader d(Options{.probe_timeout = 2s});
      core::Job job = MakeJob(connections);
      if (paused) {
        auto [ctx, cancel] = core::WithCancel(core::Context::Background());
        std::jthread pauser([&, cancel = cancel] {
          testsupport::WaitUntil(
              [&] {
                auto calls = report_->ProgressCalls();
                return !calls.empty() && calls.back().first >= kSize / 3;
              },
              60s);
          cancel();
        });
        auto first = d.Run(ctx, job);
        pauser.join();
        ASSERT_FALSE(first) << "the pause came too late";
        auto states = report_->States();
        ASSERT_FALSE(states.empty());
        job.state.assign(states.back().begin(), states.back().end());
        ASSERT_TRUE(route(false));
      }
      auto got = d.Run(core::Context::Background(), job);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->files.size(), 1u);
      EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), want_sha);
      EXPECT_EQ(got->checksums, WholeFileDigests(got->files[0], {"sha256", "md5"}));
      EXPECT_EQ(got->checksums["sha256"], want_sha);
    }
  }
}

// Sixteen connections against a server that cuts answers with resets, stalls them and ends them
// short of their length: the one writer keeps every byte where it belongs, and the digests are
// the file's.
TEST_F(SegmentedDigestTest, ManyConnectionsWithFaultsKeepEveryByte) {
  constexpr int64_t kSize = 12 << 20;
  // Each stage's fault stays in the route until the next stage sets it past the body's end.
  constexpr int64_t kNever = int64_t{1} << 40;
  RouteValue route = {{"path", "/f"},
                      {"generate", {{"seed", 4}, {"size", kSize}}},
                      {"etag", "\"v1\""},
                      {"reset_after", 300001},
                      {"next_after", 8},
                      {"next",
                       {{"reset_after", kNever},
                        {"truncate_after", 123457},
                        {"next_after", 8},
                        {"next",
                         {{"truncate_after", kNever},
                          {"stall_after", 65536},
                          {"stall_seconds", 1},
                          {"next_after", 8},
                          {"next", {{"stall_after", kNever}}}}}}}};
  ASSERT_TRUE(srv_->SetRoute(route));
  stack_.Change([](core::Settings& s) {
    s.downloads.retry.max_retries = 20;
    s.downloads.retry.base_delay_ms = 1;
    s.downloads.retry.max_delay_ms = 10;
  });
  Downloader d(Options{.probe_timeout = 2s});
  auto got = d.Run(core::Context::Background(), MakeJob(16));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->files.size(), 1u);
  const std::string want = testsupport::GeneratedSHA256(4, 0, kSize);
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), want);
  EXPECT_EQ(got->checksums["sha256"], want);
  EXPECT_EQ(got->checksums, WholeFileDigests(got->files[0], {"sha256", "md5"}));
  std::set<int64_t> conns;
  int cut = 0;  // answers that ended before the range they were asked for
  for (const auto& e : srv_->Log("/f")) {
    if (e.method != "GET") continue;
    conns.insert(e.connection);
    const auto dash = e.range.find('-');
    if (!e.range.starts_with("bytes=") || dash == std::string::npos) continue;
    const int64_t first = std::stoll(e.range.substr(6, dash - 6));
    const int64_t last = std::stoll(e.range.substr(dash + 1));
    cut += e.bytes_sent < last - first + 1;
  }
  EXPECT_GE(conns.size(), 16u);
  EXPECT_GE(cut, 8);
}

// A run killed mid-way leaves its last checkpoint, not a final save: the next run resumes from
// that older state, with more bytes in the part file than it lists, and still ends with the right
// file and digests. Every checkpoint lists only bytes that were in the file when it was saved.
TEST_F(SegmentedDigestTest, ResumeFromAnOlderCheckpointAfterAKill) {
  constexpr int64_t kSize = 8 << 20;
  // Every answer stops after three quarters of a segment, one full buffer written: the run cannot
  // end before the kill.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"},
                              {"generate", {{"seed", 6}, {"size", kSize}}},
                              {"etag", "\"v1\""},
                              {"stall_after", 3 * kSize / 64}}));
  stack_.Change([](core::Settings& s) { s.downloads.state_save_interval_ms = 50; });
  Downloader d(Options{.probe_timeout = 2s});
  core::Job job = MakeJob(16);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::string checkpoint;
  std::jthread killer([&, cancel = cancel] {
    testsupport::WaitUntil(
        [&] {
          for (const auto& bytes : report_->States()) {
            auto st = segfile::DecodeState(bytes);
            if (st && st->Downloaded() >= kSize / 8) {
              checkpoint = bytes;
              return true;
            }
          }
          return false;
        },
        60s);
    // The part file now holds what the checkpoint lists and more.
    auto st = segfile::DecodeState(checkpoint);
    if (st) {
      const std::string part = PartPaths(job).first;
      std::ifstream in(part, std::ios::binary);
      for (const auto& seg : st->segments) {
        if (seg.done == 0) continue;
        std::string bytes(seg.done, '\0');
        in.seekg(seg.start);
        in.read(bytes.data(), seg.done);
        EXPECT_EQ(bytes, testsupport::GeneratedBytes(6, seg.start, seg.done)) << seg.start;
      }
    }
    cancel();
  });
  auto first = d.Run(ctx, job);
  killer.join();
  ASSERT_FALSE(first) << "the kill came too late";
  ASSERT_FALSE(checkpoint.empty());
  // What a kill leaves: the control file of a later save is gone with the process's last steps.
  std::remove(PartPaths(job).second.c_str());
  job.state.assign(checkpoint.begin(), checkpoint.end());
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/f"}, {"generate", {{"seed", 6}, {"size", kSize}}}, {"etag", "\"v1\""}}));
  auto got = d.Run(core::Context::Background(), job);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string want = testsupport::GeneratedSHA256(6, 0, kSize);
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), want);
  EXPECT_EQ(got->checksums["sha256"], want);
  EXPECT_EQ(got->checksums, WholeFileDigests(got->files[0], {"sha256", "md5"}));
}

// Without the settings asking for a digest, none is computed on the way.
TEST_F(SegmentedDigestTest, NoDigestWhenNoneIsAskedFor) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 2}, {"size", 1 << 20}}}}));
  stack_.Change([](core::Settings& s) {
    s.downloads.compute_sha256 = false;
    s.downloads.verify_checksums = false;
  });
  Downloader d(Options{.probe_timeout = 2s});
  auto got = d.Run(core::Context::Background(), MakeJob(4));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->checksums.empty());
}

}  // namespace
}  // namespace dovrik::httpdl
