// One segment's ranged request over the real stack (requester, the factory's client, curl, the
// scriptable loopback server) into a real part file: the request sent, the answers that may or
// may not be streamed, re-resolution and re-checks, and streaming's end cases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/classify.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/seg_run_view_testing.h"
#include "protocol/httpdl/segmented.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/httpdl/test_util_testing.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::GeneratedBytes;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;

constexpr char kLM1[] = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr char kLM2[] = "Thu, 22 Oct 2015 07:28:00 GMT";
constexpr int64_t kSize = 100000;

// What every source recorded from its own probe.
struct Recorded {
  std::string etag;
  std::string last_mod;
};

// One segmented run as the run loop builds it; srcs[0] is the reference source.
struct FetchRig {
  std::unique_ptr<Requester> rq;
  core::Job job;
  std::vector<std::shared_ptr<Source>> srcs;
  std::unique_ptr<segfile::PartFile> pf;
  std::unique_ptr<SegRun> run;
  segfile::Segment* seg = nullptr;  // the first segment, held

  // The bytes written and the error, as a pair so a test can tie them anew.
  std::pair<int64_t, core::Error> Fetch(int src) {
    auto [bytes, err] = testing::View(*run).Fetch(srcs[src], seg, [] {});
    return {bytes, err};
  }
};

std::vector<std::string> Statuses(const std::vector<testsupport::LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(fmt::format("{} {}", e.method, e.status));
  return out;
}

class SegFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    srv_ = std::move(*server);
  }

  // A run of size bytes over urls, every source with the validators v; done: bytes already in
  // the part file. No request span.
  // d: the downloader of the run, d_ when null.
  FetchRig& Make(int64_t size, const std::vector<std::string>& urls, const Recorded& v = {},
                 const std::vector<segfile::Range>& done = {}, Downloader* d = nullptr) {
    if (d == nullptr) d = d_.get();
    auto rig = std::make_unique<FetchRig>();
    const std::string id = fmt::format("t{}", rigs_.size());
    rig->job.task.id = id;
    rig->job.task.url = urls[0];
    rig->job.env = stack_.env();
    rig->job.report = report_;
    rig->job.temp_dir = dir_.Path();
    auto rq = d->NewRequester(core::Context::Background(), stack_.env(), rig->job.task, report_);
    EXPECT_TRUE(rq) << rq.error().Message();
    rig->rq = std::move(*rq);
    for (size_t i = 0; i < urls.size(); ++i) {
      auto src = rig->rq->NewSource(core::Context::Background(), static_cast<int>(i),
                                    SourceSpec{.url = urls[i]});
      EXPECT_TRUE(src) << src.error().Message();
      (*src)->SetInfo(urls[i], v.etag, v.last_mod);
      rig->srcs.push_back(*src);
    }
    auto pf = segfile::PartFile::Create(dir_.Path(id + ".part"), size, "sparse");
    EXPECT_TRUE(pf) << pf.error().Message();
    rig->pf = std::move(*pf);
    ProbeFacts info;
    info.final_url = urls[0];
    info.requested = urls[0];
    info.size = size;
    info.segmentable = true;
    info.etag = v.etag;
    info.last_modified = v.last_mod;
    rig->run = std::make_unique<SegRun>(core::Context::Background(), *d, *rig->rq, rig->job,
                                        rig->srcs, rig->srcs[0], info, *rig->pf, done,
                                        dir_.Path(id + ".part.state.json"));
    testing::View(*rig->run).span = 0;
    rig->seg = testing::View(*rig->run).planner->Acquire(false);
    EXPECT_NE(rig->seg, nullptr);
    rigs_.push_back(std::move(rig));
    return *rigs_.back();
  }

  std::string FileBytes(const FetchRig& rig, int64_t offset, int64_t length) {
    auto all = platform::ReadFileLimited(rig.pf->Path(), 64 << 20);
    EXPECT_TRUE(all) << all.error().Message();
    if (!all || static_cast<int64_t>(all->size()) < offset + length) return "";
    return all->substr(offset, length);
  }

  std::unique_ptr<HTTPTestServer> srv_;
  testing::LoopbackStack stack_;
  platform::ScopedTempDir dir_{"dovrik-segfetch"};
  std::unique_ptr<Downloader> d_ = std::make_unique<Downloader>(Options{.probe_timeout = 5s});
  // Its stall timers run on test_clock_.
  core::FakeClock test_clock_;
  Downloader on_test_clock_{Options{.probe_timeout = 5s, .clock = &test_clock_}};
  std::shared_ptr<testing::RecordingReporter> report_ =
      std::make_shared<testing::RecordingReporter>();
  std::vector<std::unique_ptr<FetchRig>> rigs_;
};

TEST_F(SegFetchTest, RangedRequestsStreamIntoThePartFile) {
  constexpr int64_t kP = 1 << 20;
  constexpr int64_t kSpan = 8 << 20;
  const int64_t size = kP + (20 << 20);
  ASSERT_TRUE(srv_->SetRoute({{"path", "/big"},
                              {"generate", {{"seed", 3}, {"size", size}}},
                              {"etag", "\"v1\""},
                              {"last_modified", kLM1}}));
  // The reference and a mirror on the same file; the first kP bytes are written already.
  FetchRig& rig = Make(size, {srv_->Url("/big"), srv_->Url("/big")}, {"\"v1\"", kLM1}, {{0, kP}});
  testing::View(*rig.run).span = kSpan;

  auto [n, err] = rig.Fetch(1);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, kSpan);
  auto log = srv_->Log("/big");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, fmt::format("bytes={}-{}", kP, kP + 8388607));
  EXPECT_EQ(log[0].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(rig.seg->Pos(), kP + kSpan);
  EXPECT_EQ(testing::View(*rig.run).mirror_bytes.load(), kSpan);

  std::tie(n, err) = rig.Fetch(0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, kSpan);
  log = srv_->Log("/big");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, fmt::format("bytes={}-{}", kP + kSpan, kP + 2 * kSpan - 1));
  EXPECT_EQ(testing::View(*rig.run).mirror_bytes.load(),
            kSpan);  // the reference's bytes are not counted

  EXPECT_EQ(rig.seg->Pos(), kP + 2 * kSpan);
  EXPECT_TRUE(FileBytes(rig, kP, 2 * kSpan) == GeneratedBytes(3, kP, 2 * kSpan));
  EXPECT_EQ(testing::View(*rig.run).received.load(), 2 * kSpan);
  EXPECT_EQ(testing::View(*rig.run).streaming.load(), 0);
  EXPECT_EQ(rig.srcs[1]->streaming.load(), 0);
  EXPECT_FALSE(testing::View(*rig.run).InflightHas(rig.seg));
  EXPECT_EQ(rig.seg->Source(), rig.srcs[0]->label);
}

TEST(SegFetchValidators, IfRangeAndChanges) {
  EXPECT_EQ(StrongETag("W/\"w\""), "");
  EXPECT_EQ(StrongETag("\"s\""), "\"s\"");
  struct Row {
    const char* name;
    std::string ours_etag, ours_lm, theirs_etag, theirs_lm, want;
  } rows[] = {
      {"same", "\"a\"", kLM1, "\"a\"", kLM1, ""},
      {"etag differs", "\"a\"", kLM1, "\"b\"", kLM1, "ETag differs"},
      {"weak etags compared as text", "W/\"a\"", kLM1, "\"a\"", kLM1, "ETag differs"},
      {"strong etag outweighs the date", "\"a\"", kLM1, "\"a\"", kLM2, ""},
      {"weak etag lets the date decide", "W/\"a\"", kLM1, "W/\"a\"", kLM2, "Last-Modified differs"},
      {"no etag lets the date decide", "", kLM1, "\"b\"", kLM2, "Last-Modified differs"},
      {"missing values prove nothing", "\"a\"", kLM1, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ValidatorChange(row.ours_etag, row.ours_lm, row.theirs_etag, row.theirs_lm),
              row.want);
  }
}

// Every answer that must not be streamed: nothing is written and the error says why.
TEST_F(SegFetchTest, AnswersThatDoNotServeTheAskedBytes) {
  const RouteValue file = {{"seed", 4}, {"size", kSize}};
  const RouteValue longer = {{"seed", 4}, {"size", kSize + 1}};
  struct Row {
    const char* name;
    RouteValue route;
    Recorded recorded;
    int src;               // 0 the reference, 1 a mirror
    core::ErrorKind kind;  // kNone: a plain error, compared by its text
    std::string text;
    std::string if_range = "";  // the If-Range sent
  } rows[] = {
      {"unsatisfied Content-Range form",
       {{"status", 206}, {"generate", file}, {"headers", {{"Content-Range", "bytes */100000"}}}},
       {},
       0,
       core::ErrorKind::kNone,
       "server does not honour byte ranges"},
      {"unsatisfied Content-Range form from a mirror",
       {{"status", 206}, {"generate", file}, {"headers", {{"Content-Range", "bytes */100000"}}}},
       {},
       1,
       core::ErrorKind::kNotResumable,
       "mirror sent an incoherent Content-Range"},
      {"another start",
       {{"status", 206},
        {"generate", file},
        {"headers", {{"Content-Range", "bytes 5-99999/100000"}}}},
       {},
       0,
       core::ErrorKind::kNone,
       "server does not honour byte ranges"},
      {"no Content-Range from a mirror",
       {{"status", 206}, {"generate", file}},
       {},
       1,
       core::ErrorKind::kNotResumable,
       "mirror sent an incoherent Content-Range"},
      {"206 of another size",
       {{"generate", longer}},
       {},
       0,
       core::ErrorKind::kNone,
       "remote file changed: size 100000 -> 100001"},
      {"206 of another size from a mirror",
       {{"generate", longer}},
       {},
       1,
       core::ErrorKind::kFileChanged,
       "mirror content changed: size 100000 -> 100001"},
      {"206 with another ETag",
       {{"generate", file}, {"etag", "\"v2\""}, {"if_range", false}},
       {"\"v1\"", ""},
       0,
       core::ErrorKind::kNone,
       "remote file changed: ETag differs",
       "\"v1\""},
      {"206 with a weak ETag and another date",
       {{"generate", file}, {"etag", "W/\"w\""}, {"last_modified", kLM2}, {"if_range", false}},
       {"W/\"w\"", kLM1},
       0,
       core::ErrorKind::kNone,
       "remote file changed: Last-Modified differs",
       kLM1},
      {"200 with a weak ETag and another date",
       {{"generate", file}, {"etag", "W/\"w\""}, {"last_modified", kLM2}},
       {"W/\"w\"", kLM1},
       1,
       core::ErrorKind::kFileChanged,
       "mirror content changed: Last-Modified differs",
       kLM1},
      {"200 of another length",
       {{"generate", longer}, {"ranges", false}},
       {},
       0,
       core::ErrorKind::kNone,
       "remote file changed: size 100000 -> 100001"},
      {"200 of the whole file",
       {{"generate", file}, {"ranges", false}},
       {},
       0,
       core::ErrorKind::kNone,
       "server does not honour byte ranges"},
      {"200 of the whole file from a mirror",
       {{"generate", file}, {"ranges", false}},
       {},
       1,
       core::ErrorKind::kNotResumable,
       "mirror ignored the byte range"},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = fmt::format("/r{}", i++);
    RouteValue route = row.route;
    route["path"] = path;
    ASSERT_TRUE(srv_->SetRoute(route));
    FetchRig& rig = Make(kSize, {srv_->Url(path), srv_->Url(path)}, row.recorded);

    auto [n, err] = rig.Fetch(row.src);
    ASSERT_TRUE(err);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rig.seg->Pos(), 0);
    if (row.kind == core::ErrorKind::kNone) {
      EXPECT_EQ(err.Message(), row.text);
    } else {
      auto te = core::As<core::TaskError>(err);
      ASSERT_TRUE(te) << err.Message();
      EXPECT_EQ(te->kind, row.kind);
      EXPECT_EQ(te->message, row.text);
      EXPECT_EQ(te->op, "read");
      EXPECT_EQ(te->host, "127.0.0.1");
      EXPECT_FALSE(te->retryable);
    }
    auto log = srv_->Log(path);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=0-99999");
    EXPECT_EQ(log[0].Header("If-Range").value_or(""), row.if_range);
    EXPECT_FALSE(testing::View(*rig.run).InflightHas(rig.seg));
  }
}

// A 200 to a request with If-Range: either the file changed or the server ignores If-Range. Only
// a fresh probe that finds the file unchanged lets plain ranges go on; otherwise a new version
// would be stitched onto the old bytes.
TEST_F(SegFetchTest, RefusedIfRangeIsRecheckedBeforePlainRanges) {
  const std::string kLine = "server refuses If-Range, using plain ranges";
  // The server sends the ETag but cannot match it, so every If-Range request gets the whole file.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/same"},
                              {"generate", {{"seed", 5}, {"size", kSize}}},
                              {"headers", {{"ETag", "\"v1\""}}}}));
  FetchRig& rig = Make(kSize, {srv_->Url("/same")}, {"\"v1\"", ""});
  auto [n, err] = rig.Fetch(0);
  EXPECT_TRUE(core::Is(err, ErrRetryNow)) << err.Message();
  EXPECT_TRUE(rig.srcs[0]->no_if_range.load());
  EXPECT_EQ(Statuses(srv_->Log("/same")),
            (std::vector<std::string>{"GET 200", "HEAD 200", "GET 206"}));

  std::tie(n, err) = rig.Fetch(0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, kSize);
  auto log = srv_->Log("/same");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].status, 206);
  EXPECT_FALSE(log[3].HasHeader("If-Range"));
  EXPECT_TRUE(FileBytes(rig, 0, kSize) == GeneratedBytes(5, 0, kSize));
  EXPECT_EQ(report_->Count(kLine), 1u);

  // A new version without validators: the 200 itself shows no change, the probe does.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/moved"}, {"generate", {{"seed", 6}, {"size", kSize}}}}));
  FetchRig& moved = Make(kSize, {srv_->Url("/moved")}, {"\"v1\"", ""});
  std::tie(n, err) = moved.Fetch(0);
  EXPECT_TRUE(core::Is(err, ErrRemoteChanged)) << err.Message();
  EXPECT_EQ(err.Message(), "remote file changed: ETag differs");
  EXPECT_FALSE(moved.srcs[0]->no_if_range.load());
  EXPECT_EQ(moved.seg->Pos(), 0);
  EXPECT_EQ(Statuses(srv_->Log("/moved")),
            (std::vector<std::string>{"GET 200", "HEAD 200", "GET 206"}));
  EXPECT_EQ(report_->Count(kLine), 1u);
}

TEST_F(SegFetchTest, BodyEndingEarlyIsRetryable) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/cut"},
                              {"generate", {{"seed", 7}, {"size", kSize}}},
                              {"truncate_after", kSize - 100}}));
  FetchRig& rig = Make(kSize, {srv_->Url("/cut")});
  auto [n, err] = rig.Fetch(0);
  auto te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te) << err.Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kNetwork);
  EXPECT_EQ(te->message, "connection closed after 99900 of 100000 bytes");
  EXPECT_EQ(te->op, "read");
  EXPECT_EQ(te->host, "127.0.0.1");
  EXPECT_TRUE(te->retryable);
  EXPECT_TRUE(core::Is(err, core::ErrUnexpectedEOF));
  EXPECT_EQ(n, kSize - 100);
  // What arrived stays committed.
  EXPECT_EQ(rig.seg->Pos(), kSize - 100);
  EXPECT_TRUE(FileBytes(rig, 0, kSize - 100) == GeneratedBytes(7, 0, kSize - 100));
}

// A body that lets the planner split its segment before handing out a chosen read. Like a
// network, it hands out at most 32 KiB a read, less than the reader's buffer holds.
class SplittingBody final : public core::HTTPBody {
 public:
  SplittingBody(std::string text, int split_before_read, std::function<void()> split)
      : inner_(std::move(text)), left_(split_before_read), split_(std::move(split)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (left_-- == 0) split_();
    return inner_.Read(buf.first(std::min<size_t>(buf.size(), 32768)));
  }
  void Close() override {}

 private:
  testing::StringBody inner_;
  int left_;
  std::function<void()> split_;
};

TEST_F(SegFetchTest, SplitWhileStreamingEndsAtTheNewEnd) {
  constexpr int64_t k64 = 65536;
  stack_.Change([](core::Settings& s) { s.downloads.min_segment_size = k64; });
  constexpr int64_t k32 = 32768;
  // The first 32 KiB are in the part file already, so the buffer, which starts at 64 KiB,
  // reaches across the 64 KiB mark where a split cuts the segment.
  FetchRig& rig = Make(3 * k64, {srv_->Url("/unused")}, {}, {{0, k32}});
  ASSERT_EQ(rig.seg->Pos(), k32);
  ASSERT_EQ(rig.seg->End(), 3 * k64);
  // One read of 32 KiB is buffered when a free worker cuts the back of the segment off: the
  // segment now ends at 64 KiB, inside the buffer, and the second read fills it further.
  segfile::Segment* cut = nullptr;
  SplittingBody body(GeneratedBytes(8, k32, 3 * k64 - k32), 1,
                     [&] { cut = testing::View(*rig.run).planner->Acquire(true); });
  core::StallTimer wd(core::SystemClock(), 30s, [](core::Error) {});
  auto [n, err] = testing::View(*rig.run).Stream(core::Context::Background(), wd, body, rig.seg,
                                                 *rig.srcs[0], k32, 3 * k64 - k32);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(rig.seg->End(), k64);
  EXPECT_EQ(n, 2 * k32);
  EXPECT_EQ(rig.seg->Pos(), k64);
  EXPECT_EQ(cut->Pos(), k64);  // nothing went into the other segment
  EXPECT_TRUE(FileBytes(rig, k32, k32) == GeneratedBytes(8, k32, k32));
  EXPECT_EQ(FileBytes(rig, k64, k64), std::string(k64, '\0'));
}

TEST_F(SegFetchTest, FlushRefusesBytesAwayFromTheFrontier) {
  FetchRig& rig = Make(kSize, {srv_->Url("/unused")});
  PartWriter::Ticket ticket;
  auto refused = testing::View(*rig.run).Flush(rig.seg, "abc", 5, ticket);
  ASSERT_FALSE(refused);
  auto te = core::As<core::TaskError>(refused.error());
  ASSERT_TRUE(te) << refused.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kInternal);
  EXPECT_EQ(te->message, "segment frontier 0 does not match stream offset 5");
  // The claim was given back: the right offset is accepted at once.
  auto stop = testing::View(*rig.run).Flush(rig.seg, "abc", 0, ticket);
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_FALSE(*stop);
  EXPECT_TRUE(ticket.Wait());  // committed once written
  EXPECT_EQ(rig.seg->Pos(), 3);
  EXPECT_EQ(FileBytes(rig, 0, 3), "abc");
}

TEST_F(SegFetchTest, ExpiredRedirectedURLIsResolvedOnce) {
  // The data URL the source was redirected to has expired; its own URL now leads to /d2, which
  // serves the probe and then refuses too.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/start"}, {"redirect", srv_->Url("/d2")}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/d1"}, {"status", 403}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/d2"},
                              {"generate", {{"seed", 9}, {"size", kSize}}},
                              {"etag", "\"v1\""},
                              {"next_after", 2},
                              {"next", {{"status", 403}}}}));
  FetchRig& rig = Make(kSize, {srv_->Url("/start")}, {"\"v1\"", ""});
  rig.srcs[0]->SetInfo(srv_->Url("/d1"), "\"v1\"", "");

  auto [n, err] = rig.Fetch(0);
  EXPECT_TRUE(core::Is(err, ErrRetryNow)) << err.Message();
  EXPECT_EQ(rig.srcs[0]->DataURL(), std::make_pair(srv_->Url("/d2"), 1));
  EXPECT_EQ(report_->Count("re-resolved expired URL"), 1u);

  // No valid 206 came in between: the second refusal is not re-resolved.
  std::tie(n, err) = rig.Fetch(0);
  auto te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te) << err.Message();
  EXPECT_EQ(te->code, 403);
  EXPECT_EQ(te->op, "read");
  EXPECT_EQ(Statuses(srv_->Log("/start")), (std::vector<std::string>{"HEAD 302", "GET 302"}));
  EXPECT_EQ(Statuses(srv_->Log("/d2")),
            (std::vector<std::string>{"HEAD 200", "GET 206", "GET 403"}));

  // A URL nobody redirected to is not re-resolved at all.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/own"}, {"status", 410}}));
  FetchRig& own = Make(kSize, {srv_->Url("/own")});
  std::tie(n, err) = own.Fetch(0);
  te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te) << err.Message();
  EXPECT_EQ(te->code, 410);
  EXPECT_EQ(Statuses(srv_->Log("/own")), (std::vector<std::string>{"GET 410"}));
}

TEST_F(SegFetchTest, RangeNotSatisfiableRechecksTheSource) {
  struct Row {
    const char* name;
    RouteValue after;      // the route once the 416 was sent
    std::string want;      // "": the retryable status error
  } rows[] = {
      {"ETag gone", {{"status", 200}}, "remote file changed: ETag differs"},
      {"size changed",
       {{"status", 200}, {"etag", "\"v1\""}, {"generate", {{"seed", 10}, {"size", kSize + 5}}}},
       "remote file changed: size 100000 -> 100005"},
      {"unchanged", {{"status", 200}, {"etag", "\"v1\""}}, ""},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = fmt::format("/n{}", i++);
    ASSERT_TRUE(srv_->SetRoute({{"path", path},
                                {"status", 416},
                                {"generate", {{"seed", 10}, {"size", kSize}}},
                                {"next_after", 1},
                                {"next", row.after}}));
    FetchRig& rig = Make(kSize, {srv_->Url(path)}, {"\"v1\"", ""});
    auto [n, err] = rig.Fetch(0);
    ASSERT_TRUE(err);
    if (row.want.empty()) {
      auto te = core::As<core::TaskError>(err);
      ASSERT_TRUE(te) << err.Message();
      EXPECT_EQ(te->code, 416);
      EXPECT_TRUE(te->retryable);
    } else {
      EXPECT_TRUE(core::Is(err, ErrRemoteChanged));
      EXPECT_EQ(err.Message(), row.want);
    }
    EXPECT_EQ(Statuses(srv_->Log(path)),
              (std::vector<std::string>{"GET 416", "HEAD 200", "GET 206"}));
  }
}

// Holds the first bytes for a while, as a tight bandwidth limit would.
// Holds its first wait back for first_wait of a test clock's time, and returns once the clock's
// timers have seen that time.
class ClockLimiter final : public core::Limiter {
 public:
  ClockLimiter(core::FakeClock& clock, core::Duration first_wait)
      : clock_(clock), first_wait_(first_wait) {}
  core::Result<void> WaitN(const core::Context& ctx, int64_t) override {
    if (!waited_.exchange(true)) {
      clock_.Advance(first_wait_);
      if (!clock_.Timers().WaitIdle(10s)) return core::Fail(core::Error::New("timers stuck"));
    }
    if (core::Error err = ctx.Err()) return core::Fail(err);
    return {};
  }
  bool waited() const { return waited_.load(); }

 private:
  core::FakeClock& clock_;
  const core::Duration first_wait_;
  std::atomic<bool> waited_{false};
};

TEST_F(SegFetchTest, StallTimerIgnoresBandwidthWaits) {
  stack_.Change([](core::Settings& s) { s.downloads.stall_timeout_sec = 1; });
  ASSERT_TRUE(srv_->SetRoute({{"path", "/stall"},
                              {"generate", {{"seed", 12}, {"size", kSize}}},
                              {"stall_after", 1000},
                              {"stall_seconds", 30}}));
  FetchRig& stalled = Make(kSize, {srv_->Url("/stall")});
  auto [n, err] = stalled.Fetch(0);
  auto te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te) << err.Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
  EXPECT_EQ(te->message, "transfer stalled: no data received for 1s");
  EXPECT_EQ(te->op, "read");
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(stalled.seg->Pos(), 1000);

  // Waiting for bandwidth longer than the stall time is no stall.
  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/limited"}, {"generate", {{"seed", 12}, {"size", kSize}}}}));
  FetchRig& limited = Make(kSize, {srv_->Url("/limited")}, {}, {}, &on_test_clock_);
  auto limiter = std::make_shared<ClockLimiter>(test_clock_, 1500ms);
  testing::View(*limited.run).limiter = limiter;
  std::tie(n, err) = limited.Fetch(0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, kSize);
  EXPECT_TRUE(limiter->waited());
}

TEST_F(SegFetchTest, PreemptedRequestEndsWithItsBytes) {
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/slow"}, {"generate", {{"seed", 11}, {"size", kSize}}}, {"rate", 100000}}));
  FetchRig& rig = Make(kSize, {srv_->Url("/slow")});
  std::pair<int64_t, core::Error> got;
  std::thread worker([&] { got = rig.Fetch(0); });
  // The take-over finds the request through its in-flight entry once bytes flow.
  std::shared_ptr<InflightReq> req;
  (void)testsupport::WaitUntil(
      [&] {
        auto snap = testing::View(*rig.run).InflightSnapshot();
        if (!snap.empty()) req = snap[0].second;
        return req && testing::View(*rig.run).received.load() > 0;
      },
      60s);
  if (!req) {
    testing::View(*rig.run).cancel(core::ErrCanceled);
    worker.join();
    FAIL() << "no request in flight";
  }
  EXPECT_EQ(req->src, rig.srcs[0]);
  req->cancel(ErrPreempted);
  worker.join();
  EXPECT_TRUE(core::Is(got.second, ErrPreempted)) << got.second.Message();
  EXPECT_GT(got.first, 0);
  EXPECT_LT(got.first, kSize);
  EXPECT_FALSE(testing::View(*rig.run).InflightHas(rig.seg));
  EXPECT_EQ(testing::View(*rig.run).streaming.load(), 0);
}

}  // namespace
}  // namespace dovrik::httpdl
