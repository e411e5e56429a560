// The single-stream transfer over the real stack (requester, the factory's client, curl and the
// scriptable loopback server, whose request log shows every GET), plus the read loop's answers
// and the retry rule against an in-memory transport.
#include "protocol/httpdl/single.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/classify.h"
#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/httpdl/test_util_testing.h"
#include "segfile/resume_state.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::GeneratedSHA256;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;

// CutBodyRestartsFromZero looks this text up among the logged lines and CancelDuringTheRetryDelay
// compares it for equality. It has to match the logged line exactly; if the two differ, the cancel
// test never cancels and the run sits in its minutes-long retry delay.
constexpr std::string_view kRestartLine =
    "stream interrupted, restarting from zero (no range support)";
// The digest wanted for files of size 0, written out so that the check does not rest on the
// content generator alone.
const std::string kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Holds the first calls back for longer than any stall limit, then lets everything pass.
class SlowLimiter final : public core::Limiter {
 public:
  // With slow_calls 2 and each 1500ms, the first two calls wait 1.5 s apiece and the third returns
  // at once.
  SlowLimiter(int slow_calls, core::Duration each) : left_(slow_calls), each_(each) {}
  // The byte count is ignored: only the number of calls decides whether to wait. Because an ended
  // context breaks the wait, a cancelled run is not held for the full time.
  core::Result<void> WaitN(const core::Context& ctx, int64_t) override {
    {
      // The lock covers just the countdown and is released before the wait, so a second caller can
      // take its turn while the first one sleeps.
      std::lock_guard lock(mu_);
      if (left_ == 0) return {};
      --left_;
    }
    // A true result means the context ended before the time was up, so its error goes back to the
    // caller instead of success.
    if (ctx.WaitFor(each_)) return core::Fail(ctx.Err());
    return {};
  }

 private:
  std::mutex mu_;  // guards left_
  int left_;
  const core::Duration each_;
};

// HEAD requests are left out, so the number says how often the resource itself was asked for. The
// comparison yields 0 or 1, which is added up.
size_t Gets(const std::vector<testsupport::LoggedRequest>& log) {
  size_t n = 0;
  for (const auto& e : log) n += e.method == "GET";
  return n;
}

// Binary mode keeps the bytes as they are on the disk. A file that can't be opened reads as an
// empty string, so a missing file shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test has its own server, client stack, downloader, reporter and temporary directory. Run
// leaves the requester, source and paths in members, so a test can look at the part and control
// files after the transfer has ended.
class SingleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests use srv_ without
  // checking it for null.
  void SetUp() override {
    auto server = HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    srv_ = std::move(*server);
  }

  // Tests fill this with designated initializers such as {.probe = false}, which must follow the
  // declaration order of the fields.
  struct RunArgs {
    // true: the probe runs first and may keep a full answer; false: a probe that learned
    // nothing and kept nothing, so every attempt sends its own GET.
    bool probe = true;
    // Used for the requester, the probe and the transfer alike, so a cancellation also reaches a
    // request that the probe opened and RunSingle later reads from.
    core::Context ctx = core::Context::Background();
    std::optional<core::Checksum> checksum;
    std::shared_ptr<core::Limiter> limiter;
  };

  // Does by hand what must happen before a single-stream transfer: requester, source, probe, then
  // the job and its paths. A failure in any of these steps comes back in the same form as a
  // transfer error, so a test that expects an error also checks its kind or operation.
  core::Result<core::JobResult> Run(const std::string& url, RunArgs args) {
    core::Task task;
    task.id = "t1";
    task.url = url;
    task.options.checksum = args.checksum;
    auto r = d_.NewRequester(args.ctx, stack_.env(), task, report_);
    if (!r) return core::Fail(r.error());
    rq_ = std::move(*r);
    auto src = rq_->NewSource(args.ctx, 0, SourceSpec{.url = url});
    if (!src) return core::Fail(src.error());
    src_ = *src;
    ProbeInfo info;
    if (args.probe) {
      auto probed = RunProbe(args.ctx, *rq_, *src_, true);
      if (!probed) return core::Fail(probed.error());
      info = std::move(*probed);
    } else {
      // With no probe the final URL has to be filled in here. The other fields keep their
      // defaults, so there is no kept answer and RunSingle's first attempt sends a request of its
      // own.
      info.final_url = src_->orig.String();
    }
    // Runs before RunSingle, so the source already has the final URL and the probe's validators
    // when the transfer makes its own requests.
    src_->SetInfo(info.final_url, info.etag, info.last_modified);
    core::Job job;
    job.task = task;
    job.env = stack_.env();
    job.temp_dir = dir_.Path();
    job.report = report_;
    job.limiter = args.limiter;
    // Overwritten by each Run, so after several runs the members name the files of the last one.
    std::tie(part_, control_) = PartPaths(job);
    auto res = RunSingle(d_, args.ctx, *rq_, job, *src_, info, part_, control_);
    // Checked whether the transfer succeeded or failed: RunSingle must have taken both the answer
    // and its cancel function out of info in either case.
    EXPECT_FALSE(info.resp);
    EXPECT_FALSE(info.cancel);
    return res;
  }
  core::Result<core::JobResult> Run(const std::string& url) { return Run(url, RunArgs{}); }

  // Call it before Run, which builds a new requester for each transfer. With n = 0 the first
  // counted failure is final, while the uncounted retries after a 401 still happen.
  void Retries(int n) {
    stack_.Change([n](core::Settings& s) { s.downloads.retry.max_retries = n; });
  }

  // The file's SHA-256 and the result's digest both match the generated content.
  void ExpectGenerated(const core::Result<core::JobResult>& res, uint64_t seed, uint64_t size) {
    // Compares the result, the hasher's digest and the file on the disk separately. A transfer
    // that hashed the right bytes but wrote them wrongly would pass the digest check and fail on
    // the file.
    ASSERT_TRUE(res) << res.error().Message();
    std::string want = GeneratedSHA256(seed, 0, size);
    EXPECT_EQ(res->size, static_cast<int64_t>(size));
    // The whole map is compared, so an extra digest fails as well as a wrong one. Tests that ask
    // for another algorithm therefore compare the checksums themselves.
    EXPECT_EQ(res->checksums, (core::StringMap{{"sha256", want}}));
    EXPECT_EQ(*testsupport::FileSHA256(part_), want);
    // Catches bytes left behind the end, for instance from a longer earlier attempt or from a size
    // that was expected but did not arrive.
    EXPECT_EQ(std::filesystem::file_size(part_), size);
    EXPECT_FALSE(std::filesystem::exists(control_));
  }

  // A retryable network failure of reading the body from the loopback server.
  static void ExpectNetworkFailure(const core::Result<core::JobResult>& res) {
    // Besides the kind, the retryable flag matters: without it a run with retries left would stop
    // instead of starting again. The host is expected without the server's port.
    ASSERT_FALSE(res);
    auto te = core::As<core::TaskError>(res.error());
    ASSERT_TRUE(te) << res.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kNetwork) << te->Message();
    EXPECT_TRUE(te->retryable);
    EXPECT_EQ(te->op, "read");
    EXPECT_EQ(te->host, "127.0.0.1");
  }

  std::unique_ptr<HTTPTestServer> srv_;
  testing::LoopbackStack stack_;
  Downloader d_;
  // Run does not reset it, so events and logged lines of several runs add up. Tests that count
  // them do so before starting the next run.
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
  platform::ScopedTempDir dir_{"dovrik-single"};
  std::unique_ptr<Requester> rq_;
  std::shared_ptr<Source> src_;
  std::string part_, control_;
};

TEST_F(SingleTest, NoRangeServerIsAskedForTheBodyOnce) {
  constexpr uint64_t kSize = 700000;  // several pool buffers' worth
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/f"}, {"generate", {{"seed", 3}, {"size", kSize}}}, {"ranges", false}}));
  auto res = Run(srv_->Url("/f"));
  ExpectGenerated(res, 3, kSize);
  EXPECT_EQ(res->files, std::vector<std::string>{part_});
  EXPECT_TRUE(res->staged);
  auto log = srv_->Log("/f");
  // One HEAD and one GET in total. A third entry would mean that the transfer threw the kept
  // answer away and asked for the body again.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].range, "bytes=0-0");  // the probe's own GET, answered in full and reused

  auto events = report_->Events();
  // At least the phase, the connection opening, one progress report and the connection closing.
  // The count must be checked first, since the lines below index from both ends.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "phase downloading");
  EXPECT_NE(std::find(events.begin(), events.end(), "conns 1"), events.end());
  // The last progress report comes before the connection count drops to 0, and both of its numbers
  // are the full size.
  EXPECT_EQ(events[events.size() - 2], fmt::format("progress {}/{}", kSize, kSize));
  EXPECT_EQ(events.back(), "conns 0");
  // Only the fresh non-resumable state at the start; success leaves no checkpoint.
  auto states = report_->States();
  ASSERT_EQ(states.size(), 1u);
  auto st = segfile::DecodeState(states[0]);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(st->resumable);
  // The saved state says -1 rather than 700000: the size is left open in a state that can't be
  // resumed.
  EXPECT_EQ(st->size, -1);
}

TEST_F(SingleTest, BodyEndings) {
  struct Row {
    std::string name;
    RouteValue route;
    uint64_t size;
    size_t gets;  // the probe's included
  } rows[] = {
      {"no Content-Length: the end of the body ends the file",
       {{"generate", {{"seed", 4}, {"size", 90000}}}, {"ranges", false}, {"no_length", true}},
       90000, 1},
      {"complete chunked body",
       {{"generate", {{"seed", 4}, {"size", 90000}}}, {"ranges", false}, {"chunked", true},
        {"chunk_size", 10000}},
       90000, 1},
      {"Content-Length 0 in the kept answer", {{"body", ""}, {"ranges", false}}, 0, 1},
      // The probe learns the size from a 416 and keeps nothing: the stream asks again.
      {"empty file behind a range server", {{"body", ""}}, 0, 2},
  };
  // The rows share one path, so the route is replaced and the log cleared for each; otherwise the
  // GETs of earlier rows would be counted too.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = row.route;
    route["path"] = "/e";
    ASSERT_TRUE(srv_->SetRoute(route));
    ASSERT_TRUE(srv_->ClearLog());
    auto res = Run(srv_->Url("/e"));
    // The seed is passed for the empty rows as well, where it makes no difference because no byte
    // is generated.
    ExpectGenerated(res, 4, row.size);
    if (row.size == 0) {
      EXPECT_EQ(res->checksums.at("sha256"), kEmptySHA256);
    }
    EXPECT_EQ(Gets(srv_->Log("/e")), row.gets);
  }
}

TEST_F(SingleTest, ProbedSizeGivesWayToTheBytesReceived) {
  // The probe believes 5000 bytes (the HEAD's length stands in); the stream has no length and
  // brings 3000: the file is cut to what came.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/s"},
                              {"generate", {{"seed", 5}, {"size", 3000}}},
                              {"ranges", false},
                              {"no_length", true}}));
  // Built by hand instead of by a probe, so that the size can be wrong. It holds no kept answer,
  // and RunSingle has to send its own GET.
  ProbeInfo info;
  core::Task task;
  task.id = "t1";
  task.url = srv_->Url("/s");
  auto r = d_.NewRequester(core::Context::Background(), stack_.env(), task, report_);
  ASSERT_TRUE(r);
  auto src = (*r)->NewSource(core::Context::Background(), 0, {.url = task.url});
  ASSERT_TRUE(src);
  info.final_url = task.url;
  // Deliberately larger than the 3000 bytes the route generates. The part file must end up 3000
  // long and the total must fall from 5000 to 3000, or progress would finish at 3000/5000.
  info.size = 5000;
  core::Job job;
  job.task = task;
  job.temp_dir = dir_.Path();
  job.report = report_;
  std::tie(part_, control_) = PartPaths(job);
  auto res = RunSingle(d_, core::Context::Background(), **r, job, **src, info, part_, control_);
  ExpectGenerated(res, 5, 3000);
  EXPECT_EQ(report_->Events().front(), "phase downloading");
  EXPECT_EQ(report_->Events()[report_->Events().size() - 2], "progress 3000/3000");
}

TEST_F(SingleTest, CutBodyRestartsFromZero) {
  constexpr uint64_t kSize = 200000;
  // Requests 1 (HEAD) and 2 (the probe's GET) fall under the cut, so the kept answer ends after
  // 50000 of 200000 bytes. Request 3 is the retry; its limit equals the full size and cuts
  // nothing. That makes two GETs.
  RouteValue cut = {{"path", "/cut"},
                    {"generate", {{"seed", 6}, {"size", kSize}}},
                    {"ranges", false},
                    {"truncate_after", 50000},
                    // HEAD and the probe's GET are cut; every later answer is whole.
                    {"next_after", 2},
                    {"next", {{"truncate_after", kSize}}}};
  ASSERT_TRUE(srv_->SetRoute(cut));
  auto res = Run(srv_->Url("/cut"));
  ExpectGenerated(res, 6, kSize);
  EXPECT_EQ(Gets(srv_->Log("/cut")), 2u);
  auto lines = report_->Named(kRestartLine);
  ASSERT_EQ(lines.size(), 1u);
  // The count logged at the restart is that of the abandoned attempt, taken before the counter
  // goes back to 0. Attributes are recorded as text.
  EXPECT_EQ(lines[0].attrs.at("written"), "50000");

  // Without retries the first cut is the end.
  Retries(0);
  // Set again because the previous run has used up the two cut answers, and this run needs its
  // first GET cut once more.
  ASSERT_TRUE(srv_->SetRoute(cut));
  ASSERT_TRUE(srv_->ClearLog());
  res = Run(srv_->Url("/cut"));
  ExpectNetworkFailure(res);
  EXPECT_EQ(Gets(srv_->Log("/cut")), 1u);
  // The checkpoint names the bytes of the failed attempt.
  auto st = segfile::LoadControlFile(control_);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->segments.size(), 1u);
  // With no retry left the part file is not emptied, so the checkpoint keeps the 50000 bytes
  // received. CancelDuringTheRetryDelay shows the other case, where the file was already emptied
  // and the count is 0.
  EXPECT_EQ(st->segments[0], (segfile::SegmentState{0, -1, 50000}));
}

TEST_F(SingleTest, UnframedEndsAreNetworkErrors) {
  auto tls = HTTPTestServer::Start({.tls = true});
  ASSERT_TRUE(tls) << tls.error().Message();
  // The client has to trust the test server's own authority; without this the TLS rows would fail
  // in the handshake and never reach the body.
  stack_.Change([&](core::Settings& s) { s.network.custom_ca_file = (*tls)->CAFile(); });
  constexpr uint64_t kSize = 80000;
  RouteValue gen = {{"seed", 7}, {"size", kSize}};
  // complete tells whether the first answer ends properly. A row with false must fail without
  // retries and succeed with one; a row with true succeeds both times.
  struct Row {
    std::string name;
    HTTPTestServer* server;
    RouteValue route;
    bool complete;
  } rows[] = {
      {"chunked without its last chunk", srv_.get(),
       {{"generate", gen}, {"ranges", false}, {"chunked", true}, {"chunk_size", 8192},
        {"omit_last_chunk", true}},
       false},
      {"TLS cut without close-notify", tls->get(),
       {{"generate", gen}, {"ranges", false}, {"no_length", true}, {"no_close_notify", true}},
       false},
      {"TLS closed properly", tls->get(),
       {{"generate", gen}, {"ranges", false}, {"no_length", true}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = row.route;
    route["path"] = "/u";
    for (int retries : {0, 1}) {
      SCOPED_TRACE(retries);
      Retries(retries);
      RouteValue r = route;
      // Both flags are switched off whichever one the row uses, so one override serves all rows.
      // The kept answer is still cut, and the retry, as the third request, gets a proper ending.
      if (retries == 1) {  // HEAD and the probe's GET are cut, the retry is whole
        r["next_after"] = 2;
        r["next"] = {{"omit_last_chunk", false}, {"no_close_notify", false}};
      }
      ASSERT_TRUE(row.server->SetRoute(r));
      auto res = Run(row.server->Url("/u"));
      // For the cut rows the full digest after one retry also shows that the bytes of the broken
      // attempt were not left in the hasher or the file.
      if (row.complete || retries == 1) {
        ExpectGenerated(res, 7, kSize);
        continue;
      }
      ExpectNetworkFailure(res);
    }
  }
}

TEST_F(SingleTest, AnswerableChallengesAreRetriedThreeTimes) {
  Retries(0);  // free retries: none of them uses the budget
  // A stale Digest challenge can always be answered with a fresh nonce.
  RouteValue stale = {
      {"status", 401},
      {"headers",
       {{"WWW-Authenticate", "Digest realm=\"test\", nonce=\"n1\", qop=\"auth\", stale=true"}}}};
  struct Row {
    std::string name;
    // Used as next_after. With 3, GETs 1 to 3 get a 401 and GET 4 gets the file. With 100, GET 4
    // gets a 401 too and the run gives up, so both rows count four GETs.
    int challenges;  // 401 answers before the file
    bool ok;
    size_t gets;
  } rows[] = {
      {"three challenges, then the file", 3, true, 4},
      {"a fourth challenge in a row", 100, false, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = stale;
    route["path"] = "/a";
    route["next_after"] = row.challenges;
    // The override replaces only the keys it names, so the headers are emptied explicitly;
    // otherwise the 200 would still carry the challenge.
    route["next"] = {{"status", 200}, {"headers", RouteValue::Object()}, {"body", "secret"}};
    ASSERT_TRUE(srv_->SetRoute(route));
    ASSERT_TRUE(srv_->ClearLog());
    std::string url = srv_->Url("/a");
    // Puts the user and password right after the two slashes. Without credentials in the URL the
    // challenge could not be answered and the first 401 would be final.
    url.insert(url.find("//") + 2, "ann:pw@");
    // No probe, so that each 401 is met by the attempt loop under test and the GET counts are the
    // loop's own.
    auto res = Run(url, {.probe = false});
    EXPECT_EQ(Gets(srv_->Log("/a")), row.gets);
    if (row.ok) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(ReadFile(part_), "secret");
      continue;
    }
    ASSERT_FALSE(res);
    auto te = core::As<core::TaskError>(res.error());
    ASSERT_TRUE(te) << res.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired) << te->Message();
    EXPECT_EQ(te->op, "read");
  }
}

TEST_F(SingleTest, RetryAfterBeyondTheMaximumDelayEndsAtOnce) {
  Retries(3);  // the stack's maximum delay is 2 s
  struct Row {
    std::string name;
    std::string retry_after;
    bool ok;
    size_t gets;
  } rows[] = {
      {"within the maximum delay", "1", true, 2},
      {"beyond it", "30", false, 1},
  };
  // A wait of 1 s lies within the 2 s maximum, so the second GET gets the file. A wait of 30 s
  // lies beyond it, so the run ends after one GET although three retries are left.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(srv_->SetRoute({{"path", "/busy"},
                                {"status", 503},
                                {"retry_after", row.retry_after},
                                {"next_after", 1},
                                {"next", {{"status", 200}, {"body", "ready"}}}}));
    ASSERT_TRUE(srv_->ClearLog());
    auto res = Run(srv_->Url("/busy"), {.probe = false});
    EXPECT_EQ(Gets(srv_->Log("/busy")), row.gets);
    EXPECT_EQ(res.has_value(), row.ok) << (res ? "" : res.error().Message());
    if (res) continue;
    auto te = core::As<core::TaskError>(res.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kServerError);
    EXPECT_EQ(te->code, 503);
    // The error keeps the server's full 30 s and is not cut down to the maximum delay, so a caller
    // can still see how long the server asked for.
    EXPECT_EQ(te->RetryAfter(), 30s);
  }
}

TEST_F(SingleTest, DigestsFollowTheTaskChecksum) {
  constexpr uint64_t kSize = 40000;
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/c"}, {"generate", {{"seed", 8}, {"size", kSize}}}, {"ranges", false}}));
  // The wanted MD5 comes from hashing the generated bytes directly, away from any transfer.
  auto md5 = integrity::NewMultiHasher({"md5"});
  ASSERT_TRUE(md5);
  (void)md5->Write(testsupport::GeneratedBytes(8, 0, kSize));
  const std::string sha = GeneratedSHA256(8, 0, kSize);
  struct Row {
    std::string name;
    std::string algo;
    core::StringMap sums;
  } rows[] = {
      {"unknown algorithm", "whirlpool", {{"sha256", sha}}},
      {"sha256 counts once", "SHA-256", {{"sha256", sha}}},
      {"another algorithm", "MD5", {{"md5", md5->Sums().at("md5")}, {"sha256", sha}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The checksum value "00" matches no digest, yet the transfer must succeed: RunSingle uses the
    // algorithm to choose what to compute and does not compare the value. The rows also show that
    // "SHA-256" and "MD5" are reported under their lower-case names without the hyphen.
    auto res = Run(srv_->Url("/c"), {.checksum = core::Checksum{row.algo, "00"}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->checksums, row.sums);
  }
}

TEST_F(SingleTest, LimiterWaitIsNoStall) {
  Retries(0);
  // Shorter than a single 1.5 s wait of the limiter below. If the stall timer ran on during such a
  // wait, the transfer would time out, and with no retries that would fail the test.
  stack_.Change([](core::Settings& s) { s.downloads.stall_timeout_sec = 1; });
  constexpr uint64_t kSize = 150000;
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/l"}, {"generate", {{"seed", 9}, {"size", kSize}}}, {"ranges", false}}));
  auto res = Run(srv_->Url("/l"), {.limiter = std::make_shared<SlowLimiter>(2, 1500ms)});
  ExpectGenerated(res, 9, kSize);
  EXPECT_EQ(Gets(srv_->Log("/l")), 1u);
  // The progress task ticked while the limiter held the stream back, besides the final report.
  auto events = report_->Events();
  // More than two means the final report and at least two ticks during the roughly 3 s that the
  // limiter waits.
  EXPECT_GT(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("progress "); }),
            2);

  // A server that really stops sending is a stall, named as one.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/l"},
                              {"generate", {{"seed", 9}, {"size", kSize}}},
                              {"ranges", false},
                              {"stall_after", 1000}}));
  // Runs without the limiter, so the silence after 1000 bytes can only come from the server and
  // the 1 s limit applies.
  res = Run(srv_->Url("/l"));
  ASSERT_FALSE(res);
  auto te = core::As<core::TaskError>(res.error());
  ASSERT_TRUE(te) << res.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
  EXPECT_EQ(te->message, "transfer stalled: no data received for 1s");
}

TEST_F(SingleTest, CancelDuringTheRetryDelay) {
  Retries(5);
  stack_.Change([](core::Settings& s) {
    s.downloads.retry.base_delay_ms = 600000;  // at least 150 s after the jitter
    // Raised along with the base delay, since the stack's own maximum of 2 s would otherwise cap
    // the long delay this test depends on.
    s.downloads.retry.max_delay_ms = 1200000;
  });
  ASSERT_TRUE(srv_->SetRoute({{"path", "/cut"},
                              {"generate", {{"seed", 10}, {"size", 9000}}},
                              {"ranges", false},
                              {"truncate_after", 4000}}));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels as soon as the restart is logged, which places the cancellation between the failed
  // attempt and the next request.
  report_->on_log = [cancel = cancel](std::string_view line) {
    if (line == kRestartLine) cancel();
  };
  auto started = std::chrono::steady_clock::now();
  auto res = Run(srv_->Url("/cut"), {.ctx = ctx});
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error().Message();
  // Far below the shortest delay the backoff could draw: the delay was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(Gets(srv_->Log("/cut")), 1u);
  // The fresh state and the checkpoint; the part file was emptied for the retry.
  ASSERT_EQ(report_->States().size(), 2u);
  auto st = segfile::LoadControlFile(control_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(st->resumable);
  EXPECT_EQ(st->size, -1);
  // The first attempt brought 4000 bytes, but the checkpoint says 0. The state saved on
  // cancellation must describe the emptied part file, not the attempt that was dropped.
  EXPECT_EQ(st->segments, (std::vector<segfile::SegmentState>{{0, -1, 0}}));
  EXPECT_EQ(std::filesystem::file_size(part_), 0u);
}

TEST_F(SingleTest, CancelMidBodyKeepsTheBytesWritten) {
  // The stall timer must not be what ends the read: the cancellation reaches the probe's kept
  // request itself.
  stack_.Change([](core::Settings& s) { s.downloads.stall_timeout_sec = 120; });
  constexpr uint64_t kSize = 300000;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/slow"},
                              {"generate", {{"seed", 11}, {"size", kSize}}},
                              {"ranges", false},
                              {"stall_after", 100000}}));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Declared after the context, so it is joined before the context and its cancel function go
  // away, and also when an assertion leaves the test early.
  std::jthread canceller([this, cancel = cancel] {
    (void)testsupport::WaitUntil(
        [this] {
          auto log = srv_->Log("/slow");
          // Entry 1 is the probe's GET after the HEAD. The size is tested first, so the index is
          // valid while the log is still filling.
          return log.size() == 2 && log[1].bytes_sent >= 100000;
        },
        60s);
    // Cancelled once bytes are written, so the reader waits on the stalled body.
    (void)testsupport::WaitUntil([this] {
      for (const auto& [done, size] : report_->ProgressCalls()) {
        if (done > 0) return true;
      }
      return false;
    });
    // Reached even when one of the waits above gives up, so the run is cancelled in either case
    // and the test can end.
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto res = Run(srv_->Url("/slow"), {.ctx = ctx});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // well before the stall timer
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error().Message();
  auto st = segfile::LoadControlFile(control_);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->segments.size(), 1u);
  int64_t done = st->segments[0].done;
  // The exact count depends on how far the reader got before the cancellation. It has to be above
  // 0, because progress was seen, and at most the 100000 bytes the server sent before stalling.
  EXPECT_GT(done, 0);
  EXPECT_LE(done, 100000);
  // Only the part that the checkpoint vouches for is compared: every byte it counts must already
  // be in the file with the right content.
  EXPECT_EQ(ReadFile(part_).substr(0, done), testsupport::GeneratedBytes(11, 0, done));
  EXPECT_EQ(report_->Events().back(), "conns 0");
}

// Answered by the in-memory transport, so the name is not looked up. The host part is what the
// error checks below expect.
constexpr const char* kMemoryURL = "http://files.test/x";

// The requester of a task of kMemoryURL whose every request gets answer's reply; the built-in
// settings apply.
std::unique_ptr<Requester> MemoryRequester(Downloader& d,
                                           testing::ScriptedTransport::Answer answer) {
  core::Env env;
  env.http = std::make_shared<testing::FakeFactory>(
      std::make_shared<testing::ScriptedTransport>(std::move(answer)));
  core::Task task;
  task.url = kMemoryURL;
  auto rq = d.NewRequester(core::Context::Background(), env, task, nullptr);
  // A fatal assertion can't be used in a function that returns a value, so a failure is noted here
  // and null returned; the callers assert on that.
  EXPECT_TRUE(rq) << rq.error().Message();
  return rq ? std::move(*rq) : nullptr;
}

// The read loop's answers to statuses and framing, against an in-memory transport.
TEST(StreamSingle, Answers) {
  struct Row {
    std::string name;
    int status;
    std::string body;
    // The announced Content-Length, set apart from the body so the two can disagree: "hel" with
    // length 5 is a connection closed after 3 of 5 bytes.
    int64_t length;
    core::ErrorKind kind;  // kNone: success
    std::string message;
    bool retryable = false;
    // Compared with first_type by media type, ignoring letter case and parameters: "Text/HTML;
    // charset=utf-8" counts as a web page. It is an error only when the first answer was something
    // else, because a page may itself be the file wanted.
    std::string type;                                     // the answer's Content-Type
    std::string first_type = "application/octet-stream";  // the run's first answer's
  } rows[] = {
      {"whole body", 200, "hello", 5, core::ErrorKind::kNone, ""},
      {"body shorter than announced", 200, "hel", 5, core::ErrorKind::kNetwork,
       "connection closed after 3 of 5 bytes", true},
      {"206 to a full request", 206, "h", 1, core::ErrorKind::kHTTP,
       "unexpected 206 to a full request"},
      {"not found", 404, "", 0, core::ErrorKind::kNotFound, "404 Not Found"},
      {"server error", 500, "", 0, core::ErrorKind::kServerError, "500 Internal Server Error",
       true},
      {"a web page in place of the file", 200, "<html>sign in</html>", 20, core::ErrorKind::kHTTP,
       "the server answered with a web page instead of the file", false,
       "Text/HTML; charset=utf-8"},
      {"a web page where the first answer was one too", 200, "<html>v2</html>", 15,
       core::ErrorKind::kNone, "", false, "text/html", "text/html; charset=utf-8"},
  };
  platform::ScopedTempDir dir("dovrik-stream");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Downloader d;
    // Captures the row by reference, which holds because the requester lives no longer than this
    // pass of the loop.
    auto rq = MemoryRequester(d, [&](const core::HTTPRequest&) {
      core::HTTPResponse r = testing::Reply(row.status);
      r.content_length = row.length;
      if (!row.type.empty()) r.header.Set("Content-Type", row.type);
      r.body = std::make_unique<testing::StringBody>(row.body);
      return core::Result<core::HTTPResponse>(std::move(r));
    });
    ASSERT_TRUE(rq);
    auto src = rq->NewSource(core::Context::Background(), 0, {.url = kMemoryURL});
    ASSERT_TRUE(src);
    auto resp = rq->Do(core::Context::Background(), **src, "GET", kMemoryURL);
    ASSERT_TRUE(resp);
    auto pf = segfile::PartFile::Create(dir.Path() + "/x.part", -1, "sparse");
    ASSERT_TRUE(pf);
    auto hasher = integrity::NewMultiHasher({"sha256"});
    ASSERT_TRUE(hasher);
    core::Job job;
    job.temp_dir = dir.Path();
    // The callback does nothing and 30 s is far beyond an in-memory read, so the timer plays no
    // part in these answers.
    core::StallTimer wd(core::SystemClock(), 30s, [](core::Error) {});
    SingleCounters counters;
    auto [read, err] = StreamSingle(d, core::Context::Background(), *rq, job, **src, *resp,
                                    row.first_type, wd, **pf, *hasher, counters);
    if (row.kind == core::ErrorKind::kNone) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(read, row.length);
      EXPECT_EQ(counters.written.load(), row.length);
      // The total starts at -1 and takes the announced length once the answer is accepted.
      EXPECT_EQ(counters.total.load(), row.length);
      EXPECT_EQ(hasher->Sums().at("sha256"), testsupport::SHA256Hex(row.body));
      continue;
    }
    auto te = core::As<core::TaskError>(err);
    ASSERT_TRUE(te) << err.Message();
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->op, "read");
    EXPECT_EQ(te->host, "files.test");
    EXPECT_EQ(te->retryable, row.retryable);
    if (row.kind == core::ErrorKind::kNetwork) {
      EXPECT_TRUE(core::Is(err, core::ErrUnexpectedEOF));
      // The short body is found only at its end, after its bytes were written. The status and
      // web-page errors come before any byte is written, hence the 0 in the other branch.
      EXPECT_EQ(counters.written.load(), 3);  // what came is on the disk
    } else {
      EXPECT_EQ(counters.written.load(), 0);
    }
    // StreamSingle must leave this count as it found it, on success and on error; it is not the
    // one that counts connections.
    EXPECT_EQ(counters.connections.load(), 0);
  }
}

TEST(SingleRetry, Decisions) {
  Downloader d;
  auto rq = MemoryRequester(d, [](const core::HTTPRequest&) {
    return core::Result<core::HTTPResponse>(testing::Reply(200));
  });
  ASSERT_TRUE(rq);
  const RunConfig& cfg = rq->cfg();  // built-in settings: 8 retries, 1 s to 120 s

  // Makes a new error on each call, since the helper below changes the one it gets; a shared one
  // would carry its Retry-After into the other rows.
  auto network = [] {
    auto te = core::NewError(core::ErrorKind::kNetwork, "read", "reset");
    te->retryable = true;
    return te;
  };
  auto after = [&](int64_t ms) {
    auto te = network();
    te->retry_after_ms = ms;
    return core::Error(te);
  };
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto fatal = core::NewError(core::ErrorKind::kNotFound, "read", "404 Not Found");
  // attempt is the number of retries counted before the call, attempt_after the number left in it.
  // The count is raised before the limit of 8 is tested: 7 becomes 8 and retries, 8 becomes 9 and
  // stops. A Retry-After of 121 s is counted as well, though it ends the run. Errors that can't be
  // retried, a cancelled context and ErrRetryNow leave the count alone.
  struct Row {
    std::string name;
    core::Error err;
    int attempt;
    bool retry;
    int attempt_after;
    core::Context ctx = core::Context::Background();
    core::Duration delay{-1};  // -1: a backoff draw
  } rows[] = {
      {"retry now", ErrRetryNow, 8, true, 8, core::Context::Background(), 0ms},
      {"retryable", core::Error(network()), 0, true, 1},
      {"last retry", core::Error(network()), 7, true, 8},
      {"budget spent", core::Error(network()), 8, false, 9},
      {"not retryable", core::Error(fatal), 0, false, 0},
      {"not a task error", core::Error::New("odd"), 0, false, 0},
      {"cancelled", core::Error(network()), 0, false, 0, cancelled},
      {"retry-after within the maximum", after(5000), 0, true, 1, core::Context::Background(),
       5000ms},
      {"retry-after beyond the maximum", after(121000), 0, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, because SingleRetry changes the count through a reference and the row is const.
    int attempt = row.attempt;
    RetryDecision got = SingleRetry(row.ctx, *rq, row.err, attempt);
    EXPECT_EQ(got.retry, row.retry);
    EXPECT_EQ(attempt, row.attempt_after);
    if (!got.retry) {
      // The error ends the transfer as it was given.
      EXPECT_EQ(got.err.Message(), row.err.Message());
      continue;
    }
    if (row.delay >= core::Duration{0}) {
      EXPECT_EQ(got.delay, row.delay);
    } else {
      // The backoff is random, so only its bounds can be checked: from a quarter of the base
      // delay, 250 ms with the built-in 1 s, up to the maximum of 120 s.
      EXPECT_GE(got.delay, cfg.base_delay / 4);
      EXPECT_LE(got.delay, cfg.max_delay);
    }
  }
}

}  // namespace
}  // namespace dovrik::httpdl
