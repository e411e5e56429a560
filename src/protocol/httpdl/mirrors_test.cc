// Mirror verification over the real stack: the requester, the factory's client, curl and the
// scriptable test server on loopback, whose request log shows the probes and samples sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "protocol/httpdl/seg_run_testing.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testing::SegRunHarness;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;

// The expected middle offset equals half the size rounded down to a multiple of 65,536: for
// 200,000 bytes half is 100,000, which gives 65,536. The tail is the size less one sample, 200,000
// - 16,384 = 183,616.
TEST(SampleOffsets, ZeroMiddleAndTail) {
  struct Row {
    int64_t size;
    std::vector<int64_t> offsets;
  } rows[] = {
      {10'485'760, {0, 5'242'880, 10'469'376}},
      {200'000, {0, 65'536, 183'616}},
      {40'000, {0, 23'616}},  // the middle comes out as 0
      {20'000, {0}},          // the tail would overlap the first sample
      {10'000, {0}},          // one sample, the whole file
  };
  // The sample length is 16,384 bytes, or the whole file when it is shorter, so the 10,000-byte
  // row passes 10,000 and expects a single sample at offset 0.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    EXPECT_EQ(SampleOffsets(row.size, std::min<int64_t>(16384, row.size)), row.offsets);
  }
}

// The result is a pair: whether the digests are equal, and whether the two lists could be compared
// at all. With no shared algorithm both are false, which keeps "unknown" apart from "different"
// (false, true).
TEST(SameDigests, TheFirstSharedAlgorithmDecides) {
  // The repeated letters give each digest the hex length of its algorithm: 64 digits for sha256,
  // 32 for md5 and, further down, 128 for sha512.
  const std::string a(64, 'a'), b(64, 'b'), m(32, 'c');
  struct Row {
    std::string name;
    std::vector<core::Checksum> ref, mirror;
    bool equal, comparable;
  } rows[] = {
      {"equal", {{"sha256", a}}, {{"sha256", a}}, true, true},
      {"different", {{"sha256", a}}, {{"sha256", b}}, false, true},
      {"spelled in upper case", {{"sha256", a}}, {{"sha256", std::string(64, 'A')}}, true, true},
      {"first reference algorithm wins", {{"md5", m}, {"sha256", a}},
       {{"sha256", b}, {"md5", m}}, true, true},
      {"no shared algorithm", {{"sha256", a}}, {{"sha512", std::string(128, 'a')}}, false, false},
      {"only the mirror announces", {}, {{"sha256", a}}, false, false},
  };
  // In the row where the first reference algorithm wins, the sha256 values differ but md5 comes
  // first in the reference list and matches, so the pair is (true, true). The order of the
  // mirror's own list has no say.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SameDigests(row.ref, row.mirror), std::make_pair(row.equal, row.comparable));
  }
}

// A limiter that counts the waits running at once; each wait lasts a while so overlaps show.
class CountingLimiter final : public core::Limiter {
 public:
  // Called from several threads at once, so both counters are atomic. The peak is taken from the
  // value the increment returned, not from a second read, which another thread could have changed
  // in between.
  core::Result<void> WaitN(const core::Context& ctx, int64_t) override {
    int now = ++running_;
    int seen = max_.load();
    // Raises the peak without a lock. A failed exchange reloads seen with the current peak, so the
    // loop ends either when this thread has stored now or when another one has stored a value at
    // least as high.
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    ctx.WaitFor(150ms);
    // The count goes down before the context is checked, so a cancelled wait leaves it balanced
    // too.
    --running_;
    if (core::Error err = ctx.Err()) return core::Fail(err);
    return {};
  }
  int Max() const { return max_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> max_{0};
};

// Gives each test a running loopback server and a harness that owns the run and its report. A test
// sets its routes first, builds the run with Make, calls VerifyMirrors and then reads source
// states, report lines and the server's request log.
class MirrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    srv_ = std::move(*server);
  }

  // A run of size bytes from /ref (seed 1) with the given mirrors (paths or URLs) pending;
  // announced: the reference's digests.
  SegRun& Make(const std::vector<std::string>& mirror_paths, int64_t size = 1000,
               std::vector<core::Checksum> announced = {}, const std::string& ref = "/ref") {
    // The reference comes first, so it is srcs[0] and the mirrors follow from srcs[1] in the order
    // given. The tests index the sources by that rule.
    std::vector<std::string> urls{srv_->Url(ref)};
    for (const auto& p : mirror_paths) urls.push_back(p.starts_with("http") ? p : srv_->Url(p));
    // The reference's facts are filled in by hand instead of being probed. A test can therefore
    // declare a reference segmentable although its route refuses ranges.
    ProbeFacts info;
    info.size = size;
    info.segmentable = true;
    info.final_url = urls[0];
    info.checksums = std::move(announced);
    SegRun& run = h_->Make(urls, info, true);
    testing::View(run).cfg.stall = 1s;
    return run;
  }

  // GET requests of path that asked for range.
  size_t Gets(const std::string& path, const std::string& range) {
    // Matching the exact range separates samples from the probe's own requests: rows that expect 0
    // samples pass even though the mirror was probed.
    auto log = srv_->Log(path);
    return std::count_if(log.begin(), log.end(), [&](const testsupport::LoggedRequest& e) {
      return e.method == "GET" && e.range == range;
    });
  }

  // The reason of the "mirror rejected" line, "" when there is none.
  std::string Reason() {
    // Returns the first matching line only, so with several rejected mirrors it speaks for one of
    // them. Tests that expect more than one rejection count the lines instead.
    for (const auto& line : h_->report->Lines()) {
      if (line.message == "mirror rejected") return line.attrs.at("reason");
    }
    return "";
  }

  static std::unique_ptr<SegRunHarness> Fresh() {
    return std::make_unique<SegRunHarness>(Options{.probe_timeout = 2s});
  }

  std::unique_ptr<HTTPTestServer> srv_;
  // Declared after srv_, so it is destroyed first and the run is gone before the server it talks
  // to.
  std::unique_ptr<SegRunHarness> h_ = Fresh();
};

TEST_F(MirrorsTest, OneMirrorAcceptedOrRejected) {
  // The seed and size determine the generated content: seed 1 with size 1000 on both sides means
  // equal bytes, while seed 2 stands for a mirror holding another file.
  const RouteValue same = {{"generate", {{"seed", 1}, {"size", 1000}}}};
  const std::vector<core::Checksum> sha256 = {
      {"sha256", testsupport::GeneratedSHA256(1, 0, 1000)}};
  // The route is taken by value, so the shared base route stays unchanged from row to row. Entries
  // in extra are merged over it.
  auto with = [](RouteValue route, const RouteValue& extra) {
    route.update(extra);
    return route;
  };
  struct Row {
    std::string name;
    RouteValue mirror;
    std::vector<core::Checksum> announced;
    std::string reason;   // "" accepted; a trailing "*" matches a prefix
    size_t samples;       // sample requests to the mirror
    size_t ref_samples;   // to the reference
  } rows[] = {
      {"same bytes", same, {}, "", 1, 1},
      {"different bytes", {{"generate", {{"seed", 2}, {"size", 1000}}}}, {},
       "content differs at offset 0", 1, 1},
      {"no byte ranges", with(same, {{"ranges", false}}), {}, "no byte-range support", 0, 0},
      {"another size", {{"generate", {{"seed", 1}, {"size", 999}}}}, {},
       "size 999 differs from 1000", 0, 0},
      {"equal digests", with(same, {{"repr_digest", {"sha-256"}}}), sha256, "", 0, 0},
      {"different digests",
       {{"generate", {{"seed", 2}, {"size", 1000}}}, {"repr_digest", {"sha-256"}}}, sha256,
       "announced digest differs", 0, 0},
      {"only the mirror announces", with(same, {{"repr_digest", {"sha-256"}}}), {}, "", 1, 1},
      {"different algorithms",
       {{"generate", {{"seed", 2}, {"size", 1000}}}, {"repr_digest", {"sha-512"}}}, sha256,
       "content differs at offset 0", 1, 1},
      // The probe's HEAD and GET are answered as usual, the sample otherwise.
      {"sample answered 200", with(same, {{"next_after", 2}, {"next", {{"ranges", false}}}}), {},
       "sample request answered 200", 1, 1},
      {"sample range starts elsewhere",
       with(same, {{"next_after", 2},
                   {"next", {{"status", 206}, {"headers", {{"Content-Range", "bytes 1-999/1000"}}}}}}),
       {}, "sample request answered an incoherent range", 1, 1},
      {"sample stalls", with(same, {{"next_after", 2}, {"next", {{"stall_after", 10}}}}), {},
       "sample read: *", 1, 1},
  };
  // The server and its log live through all rows, so each row gets numbered paths of its own, such
  // as /m1 and /ref1. With shared paths the request counts would add up across rows.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/m" + std::to_string(++n);
    const std::string ref = "/ref" + std::to_string(n);
    ASSERT_TRUE(srv_->SetRoute(with(row.mirror, {{"path", path}})));
    ASSERT_TRUE(srv_->SetRoute(with(same, {{"path", ref}})));
    h_ = Fresh();  // a run of its own per row
    testing::SegRunView run = Make({path}, 1000, row.announced, ref);
    // This reference points into the current harness and is valid only until the next row replaces
    // h_.
    Source& mirror = *h_->srcs[1];

    run.VerifyMirrors();

    // A 1000-byte file is shorter than one sample, so a single request covers it. Range ends are
    // inclusive, hence 0-999. Rows settled by the probe or by announced digests expect no sample
    // on either side.
    EXPECT_EQ(Gets(path, "bytes=0-999"), row.samples);
    EXPECT_EQ(Gets(ref, "bytes=0-999"), row.ref_samples);
    // Whatever the mirror's outcome, the reference has to stay usable.
    EXPECT_EQ(h_->srcs[0]->state.load(), kStateUsable);
    if (row.reason.empty()) {
      EXPECT_EQ(mirror.state.load(), kStateUsable);
      EXPECT_EQ(h_->report->Count("mirror verified"), 1u);
      EXPECT_EQ(Reason(), "");
      EXPECT_FALSE(mirror.Err());
    } else {
      EXPECT_EQ(mirror.state.load(), kStateRejected);
      EXPECT_EQ(h_->report->Count("mirror verified"), 0u);
      if (row.reason.back() == '*') {
        // Finding the prefix at position 0 is a starts-with test. The star is cut off first, so
        // "sample read: *" accepts any text after "sample read: ".
        EXPECT_EQ(Reason().rfind(row.reason.substr(0, row.reason.size() - 1), 0), 0u)
            << Reason();
      } else {
        EXPECT_EQ(Reason(), row.reason);
        // A plain error is recorded as an internal task error with its text.
        ASSERT_TRUE(mirror.Err());
        EXPECT_EQ(mirror.Err()->kind, core::ErrorKind::kInternal);
        EXPECT_EQ(mirror.Err()->message, row.reason);
      }
      for (const auto& line : h_->report->Lines()) {
        if (line.message == "mirror rejected") {
          // The log line names the mirror by its label.
          EXPECT_EQ(line.attrs.at("host"), mirror.label);
        }
      }
    }
    // The supervisor is woken for the outcome.
    EXPECT_TRUE(run.wake.TryReceive());
  }
}

TEST_F(MirrorsTest, SamplesAtThreeOffsetsAndTheReferenceOnce) {
  // This size yields three separate samples, at 0, 65,536 and 183,616, as in the offsets test
  // above.
  constexpr int64_t kSize = 200'000;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/ref"}, {"generate", {{"seed", 1}, {"size", kSize}}}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/same"}, {"generate", {{"seed", 1}, {"size", kSize}}}}));
  // A copy whose last sample alone differs.
  std::string bytes = testsupport::GeneratedBytes(1, 0, kSize);
  // Byte 190,000 lies in the last sample, 183,616 to 199,999, so the first two samples still
  // match. XOR with a nonzero value is certain to change the byte.
  bytes[190'000] ^= 0x5a;
  const std::string file = h_->dir() + "/tail.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the route starts serving it.
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/tail"}, {"file", file}}));

  testing::SegRunView run = Make({"/same", "/tail"}, kSize);
  run.VerifyMirrors();

  EXPECT_EQ(h_->srcs[1]->state.load(), kStateUsable);
  EXPECT_EQ(h_->srcs[2]->state.load(), kStateRejected);
  // The reason gives the start of the differing sample, 183,616, not the position of the changed
  // byte, 190,000.
  EXPECT_EQ(Reason(), "content differs at offset 183616");
  for (const std::string range : {"bytes=0-16383", "bytes=65536-81919", "bytes=183616-199999"}) {
    SCOPED_TRACE(range);
    // Two mirrors are compared but each reference range is fetched once, so the reference's
    // samples are shared between the checks.
    EXPECT_EQ(Gets("/ref", range), 1u);
    EXPECT_EQ(Gets("/same", range), 1u);
    EXPECT_EQ(Gets("/tail", range), 1u);
  }
}

TEST_F(MirrorsTest, AFailingReferenceRejectsEveryMirrorThatNeedsIt) {
  // With ranges off the server answers a range request with 200. Make still declares the reference
  // segmentable, so the failure first shows when its sample is fetched.
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/ref"}, {"generate", {{"seed", 1}, {"size", 1000}}}, {"ranges", false}}));
  for (const char* p : {"/a", "/b"}) {
    ASSERT_TRUE(srv_->SetRoute({{"path", p}, {"generate", {{"seed", 1}, {"size", 1000}}}}));
  }
  testing::SegRunView run = Make({"/a", "/b"});
  run.VerifyMirrors();
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h_->srcs[i]->state.load(), kStateRejected);
    ASSERT_TRUE(h_->srcs[i]->Err());
    // The "reference sample: " prefix tells this apart from a mirror whose own sample was answered
    // 200. Both mirrors carry the same text because both depended on the one failed fetch.
    EXPECT_EQ(h_->srcs[i]->Err()->message, "reference sample: sample request answered 200");
  }
  EXPECT_EQ(h_->report->Count("mirror rejected"), 2u);
  // Fetched once for both.
  EXPECT_EQ(Gets("/ref", "bytes=0-999"), 1u);
}

TEST_F(MirrorsTest, ASampleAnsweredWithAChallengeIsRepeated) {
  const RouteValue digest = {{"scheme", "digest"}, {"user", "u"}, {"password", "p"}};
  RouteValue stale_always = digest;
  stale_always["stale_after"] = -1;  // every answer asks for a new nonce
  ASSERT_TRUE(srv_->SetRoute({{"path", "/ref"}, {"generate", {{"seed", 1}, {"size", 1000}}}}));
  // The probe's HEAD and GET pass; the samples meet the challenge.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/once"},
                              {"generate", {{"seed", 1}, {"size", 1000}}},
                              {"next_after", 2},
                              {"next", {{"auth", digest}}}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/always"},
                              {"generate", {{"seed", 1}, {"size", 1000}}},
                              {"next_after", 2},
                              {"next", {{"auth", stale_always}}}}));
  // The credentials are part of the URL. Make passes on anything starting with "http" unchanged,
  // so these two mirrors keep them.
  const std::string base = "http://u:p@127.0.0.1:" + std::to_string(srv_->Port());
  testing::SegRunView run = Make({base + "/once", base + "/always"});
  run.VerifyMirrors();

  EXPECT_EQ(h_->srcs[1]->state.load(), kStateUsable);
  // The first request meets the challenge and the second carries the answer to it, which makes two
  // requests for one accepted sample.
  EXPECT_EQ(Gets("/once", "bytes=0-999"), 2u);
  EXPECT_EQ(h_->srcs[2]->state.load(), kStateRejected);
  // When the attempts run out, the last answer's status becomes the reason for the rejection.
  EXPECT_EQ(Reason(), "sample request answered 401");
  EXPECT_EQ(Gets("/always", "bytes=0-999"), 4u);  // at most four attempts
}

TEST_F(MirrorsTest, NoMoreThanFourChecksAtOnce) {
  auto limiter = std::make_shared<CountingLimiter>();
  // Set on the harness before Make builds the run, so that the run's requests wait on the counting
  // limiter.
  h_->limiter = limiter;
  std::vector<std::string> paths;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/ref"}, {"generate", {{"seed", 1}, {"size", 1000}}}}));
  // Six mirrors are more than the four allowed at once, so a missing bound would have a chance to
  // show as a peak of five or six.
  for (int i = 1; i <= 6; ++i) {
    paths.push_back("/m" + std::to_string(i));
    ASSERT_TRUE(
        srv_->SetRoute({{"path", paths.back()}, {"generate", {{"seed", 1}, {"size", 1000}}}}));
  }
  testing::SegRunView run = Make(paths);
  run.VerifyMirrors();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(h_->srcs[i]->state.load(), kStateUsable) << i;
  // The upper bound is the rule under test. The lower one is loose on purpose, because how many
  // waits overlap depends on thread timing.
  EXPECT_LE(limiter->Max(), 4);
  EXPECT_GE(limiter->Max(), 2);  // the checks did run side by side
}

TEST_F(MirrorsTest, TheEndOfTheRunLeavesAMirrorPending) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/ref"}, {"generate", {{"seed", 1}, {"size", 1000}}}}));
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/slow"}, {"generate", {{"seed", 1}, {"size", 1000}}}, {"delay", 5}}));
  testing::SegRunView run = Make({"/slow"});
  std::thread verify([&] { run.VerifyMirrors(); });
  // Cancelling only after the server has logged a request makes the end of the run fall into a
  // check already under way, not ahead of it.
  const bool asked = testsupport::WaitUntil([&] { return !srv_->Log("/slow").empty(); }, 60s);
  run.cancel(core::Error::New("transfer finished"));
  ASSERT_TRUE(asked) << "the mirror check never reached the server";
  verify.join();
  // A cancelled check says nothing about the mirror, so it leaves no trace: the state stays
  // pending, no error is stored, neither outcome is logged and the supervisor is not woken.
  EXPECT_EQ(h_->srcs[1]->state.load(), kStatePending);
  EXPECT_FALSE(h_->srcs[1]->Err());
  EXPECT_EQ(h_->report->Count("mirror rejected") + h_->report->Count("mirror verified"), 0u);
  EXPECT_FALSE(run.wake.TryReceive());
}

TEST(VerifyFinished, TheFileAgainstTheReferenceDigest) {
  const std::string good = testsupport::GeneratedBytes(1, 0, 1000);
  std::string bad = good;
  // One flipped bit keeps the length at 1000, so only the digest can reveal the difference.
  bad[500] ^= 1;
  const std::vector<core::Checksum> sha256 = {
      {"sha256", testsupport::GeneratedSHA256(1, 0, 1000)}};
  struct Row {
    std::string name;
    std::vector<core::Checksum> announced;
    std::string content;
    int64_t mirror_bytes;
    bool fails;
  } rows[] = {
      {"matches", sha256, good, 500, false},
      {"differs", sha256, bad, 500, true},
      {"no digest announced", {}, bad, 500, false},
      {"no mirror bytes", sha256, bad, 0, false},
  };
  // The same damaged content fails in only one row. Without an announced digest there is nothing
  // to compare with, and with 0 mirror bytes the mismatch is not reported even though the digest
  // is known.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SegRunHarness h;
    ProbeFacts info;
    info.size = 1000;
    info.segmentable = true;
    info.checksums = row.announced;
    testing::SegRunView run = h.Make({"http://127.0.0.1:9/f", "http://127.0.0.2:9/f"}, info);
    // The content is written straight into the part file and the mirror byte count is set by hand,
    // so the check runs without any download.
    ASSERT_TRUE(h.pf->WriteAt(row.content, 0));
    run.mirror_bytes = row.mirror_bytes;

    auto verified = run.VerifyFinished();

    if (!row.fails) {
      EXPECT_TRUE(verified) << core::ErrorText(verified);
      continue;
    }
    ASSERT_FALSE(verified);
    auto te = core::As<core::TaskError>(verified.error());
    ASSERT_TRUE(te) << verified.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kChecksumMismatch);
    EXPECT_EQ(te->op, "verify");
    // A mismatch ends the task as a checksum error that must not be marked for another try.
    EXPECT_FALSE(te->retryable);
    EXPECT_EQ(te->message, "downloaded file does not match the digest the source announced");
  }
}

}  // namespace
}  // namespace dovrik::httpdl
