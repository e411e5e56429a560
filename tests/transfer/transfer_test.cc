// Whole downloads through Downloader::Run over the real stack (client factory, curl, part files on
// disk) from the scriptable test server and nginx: the bytes arrive intact, a killed run resumes
// with only the missing ranges, a changing file restarts, a throttling server teaches its limit,
// and a mirror with other bytes never contributes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/stack_testing.h"
#include "segfile/resume_state.h"
#include "support/child_process.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;

// [first, last] of a "bytes=a-b" header.
std::pair<int64_t, int64_t> RangeOf(const std::string& header) {
  int64_t a = -1, b = -1;
  std::sscanf(header.c_str(), "bytes=%ld-%ld", &a, &b);
  return {a, b};
}

// The most a loopback connection can hold in flight: the sender's and the receiver's largest
// buffers.
int64_t LoopbackBufferBound() {
  auto largest = [](const char* file) -> int64_t {
    std::ifstream in(file);
    int64_t min = 0, def = 0, max = 0;
    in >> min >> def >> max;
    return in ? max : int64_t{32} << 20;
  };
  return largest("/proc/sys/net/ipv4/tcp_wmem") + largest("/proc/sys/net/ipv4/tcp_rmem");
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_.Change([](core::Settings& s) { s.downloads.min_segment_size = 1 << 20; });
  }

  core::Job MakeJob(const std::string& url, int connections) {
    core::Job job;
    job.task.id = "task1";
    job.task.kind = core::Kind::kHTTP;
    job.task.url = url;
    job.task.options.connections = connections;
    job.env = stack_.env();
    job.temp_dir = tmp_.Path() + "/task1";
    job.report = report_;
    return job;
  }

  std::unique_ptr<HTTPTestServer> StartServer() {
    auto server = HTTPTestServer::Start();
    EXPECT_TRUE(server) << server.error().Message();
    return server ? std::move(*server) : nullptr;
  }

  platform::ScopedTempDir tmp_;
  httpdl::testing::LoopbackStack stack_;
  httpdl::Downloader d_{httpdl::Options{.probe_timeout = 5s}};
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
};

TEST_F(TransferTest, OneGiBOverEightConnections) {
  constexpr int64_t kSize = int64_t{1} << 30;
  const std::string src = tmp_.Path() + "/source.bin";
  ASSERT_TRUE(testsupport::WriteGeneratedFile(src, 5, kSize));
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute({{"path", "/big.bin"}, {"file", src}, {"etag", "\"big\""}}));

  auto got = d_.Run(core::Context::Background(), MakeJob(srv->Url("/big.bin"), 8));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, kSize);
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), testsupport::GeneratedSHA256(5, 0, kSize));
  EXPECT_FALSE(std::filesystem::exists(got->files[0] + ".state.json"));
  int ranged = 0;
  for (const auto& e : srv->Log("/big.bin")) ranged += e.method == "GET" && e.status == 206;
  EXPECT_GE(ranged, 8);
}

TEST_F(TransferTest, KilledRunResumesWithOnlyTheMissingRanges) {
  constexpr int64_t kSize = 48 << 20;
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // Slow enough that the kill lands mid-way: 4 connections at 2 MB/s each.
  ASSERT_TRUE(srv->SetRoute({{"path", "/f.bin"},
                             {"generate", {{"seed", 9}, {"size", kSize}}},
                             {"etag", "\"v1\""},
                             {"rate", 2000000}}));
  const std::string dir = tmp_.Path() + "/task1";
  const std::string control = dir + "/task1.part.state.json";

  auto child =
      testsupport::ChildProcess::Start({.argv = {testsupport::BuildPath(DOVRIK_TRANSFER_CHILD),
                                                 srv->Url("/f.bin"), dir, "task1", "4"}});
  ASSERT_TRUE(child) << child.error().Message();
  // Kill once a checkpoint holds some progress.
  int64_t saved_done = 0;
  (void)testsupport::WaitUntil(
      [&] {
        if (auto st = segfile::LoadControlFile(control)) saved_done = st->Downloaded();
        return saved_done >= (4 << 20);
      },
      60s);
  ASSERT_GE(saved_done, 4 << 20) << "no checkpoint with progress appeared";
  ::kill(child->Pid(), SIGKILL);
  child->Stop();
  auto st = segfile::LoadControlFile(control);
  ASSERT_TRUE(st) << st.error().Message();
  const auto done = st->DoneRanges();
  ASSERT_FALSE(done.empty());
  ASSERT_TRUE(srv->ClearLog());

  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/f.bin"}, {"generate", {{"seed", 9}, {"size", kSize}}}, {"etag", "\"v1\""}}));
  auto got = d_.Run(core::Context::Background(), MakeJob(srv->Url("/f.bin"), 4));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), testsupport::GeneratedSHA256(9, 0, kSize));
  EXPECT_TRUE(report_->Logged("resuming"));
  // What the server sent of each request, [a, a + bytes_sent), and the requests that begin inside
  // an earlier one's range (a takeover of its tail, or a retry).
  std::vector<segfile::Range> asked, sent;
  int64_t fetched = 0;
  int takeovers = 0;
  for (const auto& e : srv->Log("/f.bin")) {
    if (e.method != "GET" || e.status != 206 || e.range == "bytes=0-0") continue;
    auto [a, b] = RangeOf(e.range);
    if (b < 0) b = kSize - 1;  // "bytes=a-"
    for (const auto& r : done) {
      EXPECT_FALSE(a < r.end && a + e.bytes_sent > r.start)
          << e.range << " carried bytes of the saved range [" << r.start << ", " << r.end << ")";
    }
    takeovers += std::any_of(asked.begin(), asked.end(),
                             [&](const segfile::Range& r) { return r.start <= a && a < r.end; });
    asked.push_back({a, b + 1});
    sent.push_back({a, a + e.bytes_sent});
    fetched += e.bytes_sent;
  }
  int64_t distinct = 0;
  for (const auto& r : segfile::MergeRanges(sent)) distinct += r.Len();
  EXPECT_EQ(distinct, kSize - st->Downloaded());
  // Bytes sent twice lie only where a request took over another's tail, which had carried at
  // most what the two sockets' buffers held (the kernel sizes them by load).
  EXPECT_LE(fetched - distinct, takeovers * LoopbackBufferBound()) << takeovers << " takeovers";
}

TEST_F(TransferTest, ChangedFileRestartsFromZeroOnce) {
  constexpr int64_t kSize = 8 << 20;
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // After the probe and a few ranges the file is replaced by another version.
  RouteValue v2 = {{"generate", {{"seed", 2}, {"size", kSize}}}, {"etag", "\"v2\""}};
  ASSERT_TRUE(srv->SetRoute({{"path", "/c.bin"},
                             {"generate", {{"seed", 1}, {"size", kSize}}},
                             {"etag", "\"v1\""},
                             {"next_after", 4},
                             {"next", v2}}));
  auto got = d_.Run(core::Context::Background(), MakeJob(srv->Url("/c.bin"), 4));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), testsupport::GeneratedSHA256(2, 0, kSize));
  EXPECT_EQ(report_->WarningCount("file_changed"), 1u);
}

// A login or captive-portal page in place of the later answers ends the run with an error and
// is never saved as the file, whether the page answers a ranged request, the single stream's
// retry, or the probe of a restart after a real change.
TEST_F(TransferTest, WebPageInsteadOfTheFileEndsTheRun) {
  constexpr int64_t kSize = 8 << 20;
  const std::string page =
      "<!DOCTYPE html><html><head><title>Sign in</title></head><body><form method=post>"
      "<input name=user><input name=password type=password></form></body></html>\n";
  const RouteValue portal = {
      {"body", page}, {"content_type", "text/html; charset=utf-8"}, {"ranges", false}};
  struct Row {
    std::string name;
    RouteValue route;
    int connections;
    bool file_changed;  // the run restarted once for a real change before the page came
  } rows[] = {
      {.name = "segmented: ranged requests answered with the page",
       .route = {{"generate", {{"seed", 11}, {"size", kSize}}},
                 {"next_after", 4},
                 {"next", portal}},
       .connections = 4,
       .file_changed = false},
      {.name = "single stream: the retry answered with the page",
       .route = {{"generate", {{"seed", 12}, {"size", kSize}}},
                 {"ranges", false},
                 {"truncate_after", 1 << 20},
                 {"next_after", 2},
                 {"next", portal}},
       .connections = 4,
       .file_changed = false},
      {.name = "restart after a new version finds the page",
       .route = {{"generate", {{"seed", 13}, {"size", kSize}}},
                 {"etag", "\"v1\""},
                 {"next_after", 2},
                 {"next",
                  {{"generate", {{"seed", 14}, {"size", kSize / 2}}},
                   {"etag", "\"v2\""},
                   {"next_after", 1},
                   {"next", portal}}}},
       .connections = 1,
       .file_changed = true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto srv = StartServer();
    ASSERT_TRUE(srv);
    RouteValue route = row.route;
    route["path"] = "/f.bin";
    ASSERT_TRUE(srv->SetRoute(route));
    report_ = std::make_shared<testsupport::RecordingReporter>();
    core::Job job = MakeJob(srv->Url("/f.bin"), row.connections);
    job.task.id = "page" + std::to_string(++n);

    auto got = d_.Run(core::Context::Background(), job);
    ASSERT_FALSE(got) << "the page was saved as " << got->files.at(0);
    auto te = core::As<core::TaskError>(got.error());
    ASSERT_TRUE(te) << got.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kHTTP);
    EXPECT_EQ(te->message, "the server answered with a web page instead of the file");
    EXPECT_FALSE(te->retryable);
    EXPECT_TRUE(core::Is(got.error(), httpdl::ErrWebPage));
    EXPECT_EQ(report_->WarningCount("file_changed"), row.file_changed ? 1u : 0u);
    // Whatever part file is left holds none of the page.
    const std::string part = job.temp_dir + "/" + job.task.id + ".part";
    if (std::filesystem::exists(part)) {
      std::ifstream in(part, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(bytes.find("<!DOCTYPE html>"), std::string::npos);
    }
    // The page went out: the run ended on it, not before the server changed.
    int pages = 0;
    for (const auto& e : srv->Log("/f.bin")) {
      pages += e.method == "GET" && e.bytes_sent == static_cast<int64_t>(page.size());
    }
    EXPECT_GE(pages, 1);
  }
}

TEST_F(TransferTest, ThrottlingServerTeachesItsLimit) {
  constexpr int64_t kSize = 16 << 20;
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // Refusals come only once the three accepted answers stream, and those stream far longer than
  // a refusal waits.
  ASSERT_TRUE(srv->SetRoute({{"path", "/t.bin"},
                             {"generate", {{"seed", 3}, {"size", kSize}}},
                             {"max_concurrent", 3},
                             {"over_delay", 0.3},
                             {"rate", 2000000}}));
  auto got = d_.Run(core::Context::Background(), MakeJob(srv->Url("/t.bin"), 8));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), testsupport::GeneratedSHA256(3, 0, kSize));
  const std::string label = srv->Url("").substr(std::string("http://").size());
  // The cap is what was streaming when the last refusal arrived, 0.3 s after the server counted
  // three; streams ending in between (the tail of the file, a loaded machine) leave it lower. What
  // streamed at once never exceeded what the server allows.
  auto info = d_.Hosts()->Get(label.substr(0, label.find('/')));
  ASSERT_TRUE(info);
  EXPECT_GE(info->throttles, 1);
  EXPECT_GE(info->max_connections, 1);
  EXPECT_LE(info->max_connections, 3);
  EXPECT_GE(info->peak_connections, 2);
  EXPECT_LE(info->peak_connections, 3);
}

TEST_F(TransferTest, MirrorWithOtherBytesIsRejected) {
  constexpr int64_t kSize = 16 << 20;
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/ref.bin"}, {"generate", {{"seed", 4}, {"size", kSize}}}, {"rate", 16000000}}));
  ASSERT_TRUE(
      srv->SetRoute({{"path", "/mirror.bin"}, {"generate", {{"seed", 40}, {"size", kSize}}}}));
  core::Job job = MakeJob(srv->Url("/ref.bin"), 4);
  job.task.mirrors = {srv->Url("/mirror.bin")};
  auto got = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), testsupport::GeneratedSHA256(4, 0, kSize));
  EXPECT_TRUE(report_->Logged("mirror rejected"));
  // The mirror saw its probe and samples, never a data request beyond the sample length.
  for (const auto& e : srv->Log("/mirror.bin")) {
    if (e.range.empty()) continue;
    auto [a, b] = RangeOf(e.range);
    EXPECT_LE(b - a + 1, 16384) << e.range;
  }
}

TEST_F(TransferTest, FromNginxSegmentedAndSingle) {
  constexpr int64_t kSize = 24 << 20;
  platform::ScopedTempDir root;
  ASSERT_TRUE(testsupport::WriteGeneratedFile(root.Path() + "/n.bin", 6, kSize));
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  if (!nginx) GTEST_SKIP() << nginx.error().Message();
  auto got = d_.Run(core::Context::Background(), MakeJob((*nginx)->Url("/n.bin"), 8));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(got->files[0]), testsupport::GeneratedSHA256(6, 0, kSize));

  // The same file from a server without ranges: one GET carries the whole body.
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(
      srv->SetRoute({{"path", "/plain.bin"}, {"file", root.Path() + "/n.bin"}, {"ranges", false}}));
  core::Job job = MakeJob(srv->Url("/plain.bin"), 8);
  job.task.id = "task2";
  auto single = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(single->files[0]),
            testsupport::GeneratedSHA256(6, 0, kSize));
  int gets = 0;
  for (const auto& e : srv->Log("/plain.bin")) gets += e.method == "GET";
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(single->checksums.at("sha256"), testsupport::GeneratedSHA256(6, 0, kSize));
}

}  // namespace
}  // namespace dovrik
