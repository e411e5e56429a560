// Whole segmented transfers from the scriptable test server on loopback: files byte-identical to
// the source over many connections and two sources, mirrors verified before use, resume, pause,
// a throttling server, Retry-After and retries.
#include "protocol/httpdl/segmented.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "protocol/httpdl/segmented_testing.h"
#include "segfile/resume_state.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testing::kMiB;
using testing::Rig;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;
using SegTransferTest = testing::SegRunFixture;

// The bytes [start, start + done) the control file lists for each segment, read back from the
// part file, against what the server serves there.
void ExpectStateMatchesFile(const std::string& control, const std::string& part, uint64_t seed) {
  auto st = segfile::LoadControlFile(control);
  ASSERT_TRUE(st) << st.error().Message();
  std::ifstream in(part, std::ios::binary);
  ASSERT_TRUE(in);
  for (const auto& seg : st->segments) {
    if (seg.done == 0) continue;
    std::string got(seg.done, '\0');
    in.seekg(seg.start);
    ASSERT_TRUE(in.read(got.data(), seg.done));
    EXPECT_EQ(got, testsupport::GeneratedBytes(seed, seg.start, seg.done))
        << "segment at " << seg.start;
  }
}

TEST_F(SegTransferTest, WholeFileOverEightConnections) {
  constexpr int64_t kSize = 64 * kMiB;
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/big"}, {"generate", {{"seed", 7}, {"size", kSize}}}, {"etag", "\"v1\""}}));
  Configure({.adaptive = false});
  Rig& rig = Build({srv_->Url("/big")});
  ASSERT_EQ(testing::View(*rig.run).target, 8);

  auto ran = rig.run->Run();
  ASSERT_TRUE(ran) << core::ErrorText(ran);
  auto sum = testsupport::FileSHA256(rig.part_path);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(7, 0, kSize));
  std::set<int64_t> conns;
  for (const auto& e : srv_->Log("/big")) {
    if (e.method == "GET" && e.range != "bytes=0-0") conns.insert(e.connection);
  }
  EXPECT_GE(conns.size(), 8u);
  auto calls = report_->ConnectionCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), 0);
  EXPECT_LE(*std::max_element(calls.begin(), calls.end()), 8);
  auto progress = report_->ProgressCalls();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(kSize, kSize));
  std::lock_guard lock(testing::View(*rig.run).mu);
  EXPECT_EQ(testing::View(*rig.run).alive, 0);
}

// Two sources of the same file: both serve, no request is longer than the span, and the
// mirror's bytes are counted for the check of the finished file.
TEST_F(SegTransferTest, TwoSourcesShareTheFile) {
  // Two requests' worth per connection at least: the first picks all land on the first source,
  // the later ones go where fewer connections are.
  constexpr int64_t kSize = 32 * kMiB;
  auto mirror = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(mirror) << mirror.error().Message();
  for (HTTPTestServer* s : {srv_.get(), mirror->get()}) {
    ASSERT_TRUE(s->SetRoute({{"path", "/f"},
                             {"generate", {{"seed", 13}, {"size", kSize}}},
                             {"etag", "\"v1\""},
                             {"rate", 8 * kMiB}}));
  }
  Rig& rig = Build({srv_->Url("/f"), (*mirror)->Url("/f")});
  ASSERT_EQ(testing::View(*rig.run).span, 2 * kMiB);

  auto ran = rig.run->Run();
  ASSERT_TRUE(ran) << core::ErrorText(ran);
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(13, 0, kSize));
  for (HTTPTestServer* s : {srv_.get(), mirror->get()}) {
    int data_requests = 0;
    for (const auto& e : s->Log("/f")) {
      if (e.method != "GET" || e.range == "bytes=0-0") continue;
      ++data_requests;
      SCOPED_TRACE(e.range);
      const auto dash = e.range.find('-');
      ASSERT_NE(dash, std::string::npos);
      const int64_t first = std::stoll(e.range.substr(6, dash - 6));
      const int64_t last = std::stoll(e.range.substr(dash + 1));
      EXPECT_LE(last - first + 1, 2 * kMiB);
    }
    EXPECT_GT(data_requests, 0) << s->Origin();
  }
  EXPECT_GT(testing::View(*rig.run).mirror_bytes.load(), 0);
}

// A mirror trusted without samples that serves other bytes: the finished file fails the
// reference's announced digest, and the saved state claims no byte, so the next run starts over
// instead of keeping the wrong ones.
TEST_F(SegTransferTest, FinishedFileFailingTheDigestIsNotResumed) {
  // Large enough that connections pick a source again after their first request.
  constexpr int64_t kSize = 32 * kMiB;
  auto liar = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(liar) << liar.error().Message();
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"},
                              {"generate", {{"seed", 16}, {"size", kSize}}},
                              {"repr_digest", {"sha-256"}},
                              {"rate", 4 * kMiB}}));
  ASSERT_TRUE((*liar)->SetRoute({{"path", "/f"}, {"generate", {{"seed", 17}, {"size", kSize}}}}));
  Rig& rig = Build({srv_->Url("/f"), (*liar)->Url("/f")});
  ASSERT_FALSE(testing::View(*rig.run).info.checksums.empty());

  auto ran = rig.run->Run();
  ASSERT_FALSE(ran);
  auto te = core::As<core::TaskError>(ran.error());
  ASSERT_TRUE(te) << ran.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kChecksumMismatch);
  EXPECT_GT(testing::View(*rig.run).mirror_bytes.load(), 0);
  auto st = segfile::LoadControlFile(rig.control_path);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Downloaded(), 0);
  EXPECT_EQ(st->size, kSize);
  auto saved = segfile::DecodeState(report_->States().back());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Downloaded(), 0);
}

// Mirrors wait for their verification: the one serving the same bytes is taken on, the one
// serving other bytes is rejected and never asked for more than a sample. The reference is slow
// so that the checks end long before the transfer.
TEST_F(SegTransferTest, PendingMirrorsAreVerifiedFirst) {
  constexpr int64_t kSize = 8 * kMiB;
  auto good = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(good) << good.error().Message();
  auto bad = HTTPTestServer::Start({.host = "127.0.0.3"});
  ASSERT_TRUE(bad) << bad.error().Message();
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/f"}, {"generate", {{"seed", 14}, {"size", kSize}}}, {"rate", kMiB}}));
  ASSERT_TRUE((*good)->SetRoute({{"path", "/f"}, {"generate", {{"seed", 14}, {"size", kSize}}}}));
  ASSERT_TRUE((*bad)->SetRoute({{"path", "/f"}, {"generate", {{"seed", 15}, {"size", kSize}}}}));
  ProbeFacts facts = Facts(kSize);
  Rig& rig = Build({srv_->Url("/f"), (*good)->Url("/f"), (*bad)->Url("/f")}, facts);
  rig.srcs[1]->state = kStatePending;
  rig.srcs[2]->state = kStatePending;

  auto ran = rig.run->Run();
  ASSERT_TRUE(ran) << core::ErrorText(ran);
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(14, 0, kSize));
  EXPECT_EQ(rig.srcs[1]->state.load(), kStateUsable);
  EXPECT_EQ(rig.srcs[2]->state.load(), kStateRejected);
  for (const auto& e : (*bad)->Log("/f")) {
    SCOPED_TRACE(e.range);
    EXPECT_LE(e.bytes_sent, d_->options().mirror_sample_size);
  }
}

TEST_F(SegTransferTest, ResumeFetchesOnlyTheMissingBytes) {
  constexpr int64_t kSize = 8 * kMiB;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 8}, {"size", kSize}}}}));
  Rig& rig = Build({srv_->Url("/f")}, {}, {{0, 5 * kMiB}});
  // What an earlier run wrote.
  ASSERT_TRUE(rig.pf->WriteAt(testsupport::GeneratedBytes(8, 0, 5 * kMiB), 0));
  ASSERT_TRUE(srv_->ClearLog());

  auto ran = rig.run->Run();
  ASSERT_TRUE(ran) << core::ErrorText(ran);
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(8, 0, kSize));
  for (const auto& e : srv_->Log("/f")) {
    SCOPED_TRACE(e.range);
    ASSERT_EQ(e.range.rfind("bytes=", 0), 0u);
    EXPECT_GE(std::stoll(e.range.substr(6)), 5 * kMiB);
  }
}

TEST_F(SegTransferTest, PauseKeepsWhatWasWritten) {
  constexpr int64_t kSize = 16 * kMiB;
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/slow"}, {"generate", {{"seed", 9}, {"size", kSize}}}, {"rate", 2 * kMiB}}));
  Configure({.connections = 4});
  auto [parent, pause] = core::WithCancel(core::Context::Background());
  Rig& rig = Build({srv_->Url("/slow")}, {}, {}, parent);
  std::thread pauser([&, pause = pause] {
    // Once some bytes are written and well before all of them are.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto progress = report_->ProgressCalls();
      return !progress.empty() && progress.back().first > 0;
    }));
    pause();
  });
  auto ran = rig.run->Run();
  pauser.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), core::ErrCanceled);
  auto st = segfile::LoadControlFile(rig.control_path);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GT(st->Downloaded(), 0);
  EXPECT_LT(st->Downloaded(), kSize);
  EXPECT_EQ(st->Downloaded(), testing::View(*rig.run).planner->Done());
  ExpectStateMatchesFile(rig.control_path, rig.part_path, 9);
}

// A transfer on one connection runs it on Run's own thread: no connection thread, while the
// reports still come on time (a pause in the middle sees them) and the file and the resume state
// are those of a threaded run. One that grows to several connections starts threads for the
// added ones only.
TEST_F(SegTransferTest, ConnectionThreadsOnlyBeyondTheFirst) {
  d_ = std::make_unique<Downloader>(Options{.hosts = hosts_,
                                            .probe_timeout = std::chrono::seconds(2),
                                            .adaptive_interval = std::chrono::milliseconds(250)});
  {
    SCOPED_TRACE("one connection, whole");
    ASSERT_TRUE(srv_->SetRoute({{"path", "/one"}, {"generate", {{"seed", 21}, {"size", kMiB}}}}));
    Rig& rig = Build({srv_->Url("/one")});
    ASSERT_EQ(testing::View(*rig.run).target, 1);
    auto ran = rig.run->Run();
    ASSERT_TRUE(ran) << core::ErrorText(ran);
    EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(21, 0, kMiB));
    EXPECT_EQ(d_->ConnectionThreads(), 0);
    EXPECT_EQ(report_->ProgressCalls().back(), std::make_pair(kMiB, kMiB));
    EXPECT_EQ(report_->ConnectionCalls().back(), 0);
  }
  {
    SCOPED_TRACE("one connection, paused while it streams");
    ASSERT_TRUE(srv_->SetRoute(
        {{"path", "/slow-one"}, {"generate", {{"seed", 22}, {"size", kMiB}}}, {"rate", kMiB / 8}}));
    auto [parent, pause] = core::WithCancel(core::Context::Background());
    Rig& rig = Build({srv_->Url("/slow-one")}, {}, {}, parent);
    ASSERT_EQ(testing::View(*rig.run).target, 1);
    const size_t before = report_->ProgressCalls().size();
    std::thread pauser([&, pause = pause] {
      // A report of this run's first bytes, which only the ticker makes while the connection
      // streams on Run's thread.
      EXPECT_TRUE(testsupport::WaitUntil([&] {
        auto progress = report_->ProgressCalls();
        return progress.size() > before && progress.back().first > 0;
      }));
      pause();
    });
    auto ran = rig.run->Run();
    pauser.join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), core::ErrCanceled);
    EXPECT_EQ(d_->ConnectionThreads(), 0);
    auto st = segfile::LoadControlFile(rig.control_path);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_GT(st->Downloaded(), 0);
    EXPECT_LT(st->Downloaded(), kMiB);
    ExpectStateMatchesFile(rig.control_path, rig.part_path, 22);
  }
  {
    SCOPED_TRACE("one connection growing");
    constexpr int64_t kSize = 8 * kMiB;
    ASSERT_TRUE(srv_->SetRoute(
        {{"path", "/grow"}, {"generate", {{"seed", 23}, {"size", kSize}}}, {"rate", kMiB}}));
    Configure({.connections = 1});
    Rig& rig = Build({srv_->Url("/grow")});
    ASSERT_EQ(testing::View(*rig.run).target, 1);
    auto ran = rig.run->Run();
    ASSERT_TRUE(ran) << core::ErrorText(ran);
    EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(23, 0, kSize));
    std::set<int64_t> conns;
    for (const auto& e : srv_->Log("/grow")) {
      if (e.method == "GET" && e.range != "bytes=0-0") conns.insert(e.connection);
    }
    EXPECT_GE(conns.size(), 2u);
    EXPECT_GE(d_->ConnectionThreads(), 1);
    EXPECT_EQ(report_->ConnectionCalls().back(), 0);
  }
}

// A server that serves at most three connections and refuses the others with 503: the refused
// workers retire, the host learns the cap of 3 and the file still arrives whole.
TEST_F(SegTransferTest, ThrottlingServerTeachesItsCap) {
  constexpr int64_t kSize = 12 * kMiB;
  struct Row {
    std::string name;
    RouteValue refusal;
    int status;  // recorded with the cap
  } rows[] = {
      {"503", {{"over_status", 503}}, 503},
      {"reset", {{"over_reset", true}}, 0},
  };
  Configure({.connections = 8, .adaptive = false, .max_retries = 10});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = {{"path", "/limited"},
                        {"generate", {{"seed", 10}, {"size", kSize}}},
                        // A refusal waits long enough for the accepted answers to stream
                        // on a loaded machine, and their segments last far longer than that,
                        // so the refusals meet three streaming connections.
                        {"rate", kMiB / 2},
                        {"max_concurrent", 3},
                        {"over_delay", 1.0}};
    route.update(row.refusal);
    ASSERT_TRUE(srv_->SetRoute(route));
    const std::string label = "127.0.0.1:" + std::to_string(srv_->Port());
    hosts_->Forget(label);
    const size_t lines = report_->Count("server limits connections, reducing");
    Rig& rig = Build({srv_->Url("/limited")});
    ASSERT_EQ(testing::View(*rig.run).target, 8);

    auto ran = rig.run->Run();
    ASSERT_TRUE(ran) << core::ErrorText(ran);
    EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(10, 0, kSize));
    EXPECT_EQ(rig.srcs[0]->label, label);
    // At most what the server allows; one fewer when a stream was between two requests at the
    // moment of a refusal, which a loaded machine makes likely.
    EXPECT_GE(hosts_->Cap(label), 2);
    EXPECT_LE(hosts_->Cap(label), 3);
    auto info = hosts_->Get(label);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->last_status, row.status);
    EXPECT_GT(report_->Count("server limits connections, reducing"), lines);
    EXPECT_LE(testing::View(*rig.run).target, 3);
    EXPECT_LE(testing::View(*rig.run).budget, 3);
  }
}

TEST_F(SegTransferTest, LongRetryAfterAloneEndsTheRun) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/busy"},
                              {"generate", {{"seed", 11}, {"size", 4 * kMiB}}},
                              {"next_after", 2},  // the probe's HEAD and GET
                              {"next", {{"status", 503}, {"retry_after", 300}}}}));
  Configure({.connections = 1, .max_delay_ms = 120000});
  Rig& rig = Build({srv_->Url("/busy")});
  const auto t0 = std::chrono::steady_clock::now();
  auto ran = rig.run->Run();
  ASSERT_FALSE(ran);
  auto te = core::As<core::TaskError>(ran.error());
  ASSERT_TRUE(te) << ran.error().Message();
  EXPECT_EQ(te->code, 503);
  EXPECT_EQ(te->retry_after_ms, 300000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // it did not wait the 300 s
}

// A redirected link that expired (403) and answers again once looked up anew is retried at once
// and silently: no failure is announced for it.
TEST_F(SegTransferTest, AnExpiredLinkThatAnswersAgainIsNoAnnouncedRetry) {
  constexpr int64_t kSize = 2 * kMiB;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/link"}, {"redirect", srv_->Url("/expiring")}}));
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/expiring"},
       {"generate", {{"seed", 13}, {"size", kSize}}},
       {"etag", "\"e1\""},
       {"next_after", 2},
       {"next", {{"status", 403}, {"next_after", 1}, {"next", {{"status", 200}}}}}}));
  Configure({.connections = 1});
  Rig& rig = Build({srv_->Url("/link")});
  auto ran = rig.run->Run();
  ASSERT_TRUE(ran) << core::ErrorText(ran);
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(13, 0, kSize));
  bool refused = false;
  for (const auto& e : srv_->Log("/expiring")) refused |= e.status == 403;
  ASSERT_TRUE(refused) << "the link never expired";
  EXPECT_EQ(report_->Retries(), std::vector<std::string>{});
}

// Every answer after the probe cut after 256 KiB: the 2 MiB come in eight requests, seven of them
// cut short after delivering bytes. Bytes restart the backoff but not the count, so the run needs
// seven retries in its budget. A server that cuts every answer
// cannot keep a run going without end.
TEST_F(SegTransferTest, RetriesAfterProgressStillCount) {
  constexpr int64_t kSize = 2 * kMiB;
  struct Row {
    const char* name;
    int max_retries;
    bool completes;
  } rows[] = {{"budget of seven", 7, true}, {"budget of six", 6, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = {{"path", "/flaky"},
                        {"generate", {{"seed", 12}, {"size", kSize}}},
                        {"next_after", 2},
                        {"next", {{"truncate_after", 256 * 1024}}}};
    ASSERT_TRUE(srv_->SetRoute(route));
    Configure({.connections = 1, .max_retries = row.max_retries});
    Rig& rig = Build({srv_->Url("/flaky")});
    auto ran = rig.run->Run();
    if (!row.completes) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(core::AsTaskError(ran.error())->kind, core::ErrorKind::kNetwork)
          << ran.error().Message();
      continue;
    }
    ASSERT_TRUE(ran) << core::ErrorText(ran);
    EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(12, 0, kSize));
    EXPECT_EQ(srv_->RequestCount("/flaky"), 2u + 8u);
  }
}

}  // namespace
}  // namespace dovrik::httpdl
