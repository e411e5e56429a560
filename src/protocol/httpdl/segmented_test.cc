// The segmented transfer over the real stack: requester, the factory's client and host slots,
// curl and the scriptable test server on loopback, a real part file and control file in a temp
// dir. Where a test must hold workers still, a factory whose host slots never come keeps them
// waiting in Acquire until the run ends.
#include "protocol/httpdl/segmented.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/stack_testing.h"
#include "segfile/resume_state.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;
constexpr int64_t kMiB = 1 << 20;

// Keeps what a run reports.
class Reports final : public core::Reporter {
 public:
  void Connections(int64_t count) override {
    std::lock_guard lock(mu_);
    conns_.push_back(count);
  }
  void Log(int, std::string_view message, const core::StringMap&) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  void Meta(std::string_view, std::string_view) override {}
  void Name(std::string_view) override {}
  void Phase(std::string_view phase) override {
    std::lock_guard lock(mu_);
    phases_.emplace_back(phase);
  }
  void Progress(int64_t done, int64_t size) override {
    std::lock_guard lock(mu_);
    progress_.emplace_back(done, size);
  }
  core::Result<void> SaveState(const core::Bytes& state) override {
    std::lock_guard lock(mu_);
    ++save_calls_;
    if (save_error_) return core::Fail(save_error_);
    states_.emplace_back(state.begin(), state.end());
    return {};
  }
  void Segments(const std::vector<core::Segment>&) override {
    std::lock_guard lock(mu_);
    ++segment_reports_;
  }
  void Torrent(const core::TorrentStatus&) override {}
  void Uploaded(int64_t, int64_t) override {}
  void Warn(std::string_view) override {}

  void FailSaves(core::Error err) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(err);
  }
  size_t Count(std::string_view message) {
    std::lock_guard lock(mu_);
    return std::count(lines_.begin(), lines_.end(), message);
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  int SaveCalls() {
    std::lock_guard lock(mu_);
    return save_calls_;
  }
  std::vector<std::pair<int64_t, int64_t>> ProgressCalls() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<int64_t> ConnectionCalls() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  int SegmentReports() {
    std::lock_guard lock(mu_);
    return segment_reports_;
  }
  std::vector<std::string> Phases() {
    std::lock_guard lock(mu_);
    return phases_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::vector<std::string> lines_;
  std::vector<std::string> phases_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
  std::vector<int64_t> conns_;
  int segment_reports_ = 0;
  std::vector<std::string> states_;
  int save_calls_ = 0;
  core::Error save_error_;
};

// Host slots that never come: every worker waits in Acquire until the run's context ends, or,
// with refuse set, is refused at once.
class HeldSlots final : public core::HTTPClientFactory {
 public:
  explicit HeldSlots(std::shared_ptr<core::HTTPClientFactory> real, core::Error refuse = {})
      : real_(std::move(real)), refuse_(std::move(refuse)) {}
  core::Result<core::ReleaseFunc> Acquire(const core::Context& ctx, std::string_view) override {
    calls.fetch_add(1);
    if (refuse_) return core::Fail(refuse_);
    ctx.Wait();
    return core::Fail(ctx.Err());
  }
  core::Result<std::shared_ptr<core::HTTPClient>> Client(
      const core::ClientOptions& options) override {
    return real_->Client(options);
  }
  core::Result<std::unique_ptr<core::Conn>> DialContext(const core::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) override {
    return real_->DialContext(ctx, network, address);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<core::HTTPClientFactory> real_;
  core::Error refuse_;
};

struct Settings {
  int connections = 8;
  int max_conns = 16;
  int64_t min_segment = kMiB;
  bool adaptive = true;
  int max_retries = 3;
  int64_t max_delay_ms = 2000;
};

// Everything one SegRun refers to, kept for the test's length.
struct Rig {
  core::Job job;
  std::unique_ptr<Requester> rq;
  std::vector<std::shared_ptr<Source>> srcs;
  std::unique_ptr<segfile::PartFile> pf;
  std::string part_path;
  std::string control_path;
  std::unique_ptr<SegRun> run;  // last: goes first
};

class SegRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    srv_ = std::move(*server);
    Configure({});
  }

  void Configure(const Settings& s) {
    stack_.Change([&](core::Settings& st) {
      st.downloads.default_connections = s.connections;
      st.downloads.max_connections_per_task = s.max_conns;
      st.downloads.min_segment_size = s.min_segment;
      st.downloads.adaptive_connections = s.adaptive;
      st.downloads.retry.max_retries = s.max_retries;
      st.downloads.retry.max_delay_ms = s.max_delay_ms;
    });
  }

  // A run over urls (the first is the reference). With facts the sources are not probed and
  // point at their own URLs; without, each is probed and takes what its probe learned.
  Rig& Build(const std::vector<std::string>& urls, std::optional<ProbeFacts> facts = {},
             const std::vector<segfile::Range>& done = {},
             const core::Context& parent = core::Context::Background(),
             std::shared_ptr<core::HTTPClientFactory> slots = nullptr) {
    auto rig = std::make_unique<Rig>();
    rig->job.task.id = "t" + std::to_string(rigs_.size() + 1);
    rig->job.task.url = urls[0];
    rig->job.env = stack_.env();
    if (slots) rig->job.env.http = slots;
    rig->job.temp_dir = dir_.Path();
    rig->job.report = report_;
    auto rq = d_->NewRequester(core::Context::Background(), stack_.env(), rig->job.task, report_);
    EXPECT_TRUE(rq) << rq.error().Message();
    rig->rq = std::move(*rq);
    ProbeFacts ref_facts;
    for (size_t i = 0; i < urls.size(); ++i) {
      auto src = rig->rq->NewSource(core::Context::Background(), static_cast<int>(i),
                                    SourceSpec{.url = urls[i]});
      EXPECT_TRUE(src) << src.error().Message();
      if (facts) {
        (*src)->SetInfo(urls[i], facts->etag, facts->last_modified);
        if (i == 0) ref_facts = *facts;
      } else {
        auto info = RunProbe(core::Context::Background(), *rig->rq, **src, false);
        EXPECT_TRUE(info) << info.error().Message();
        if (!info) {
          // An empty run, so the failed test ends without touching the network.
          (*src)->SetInfo(urls[i], "", "");
          if (i == 0) ref_facts = Facts(0);
        } else {
          (*src)->SetInfo(info->final_url, info->etag, info->last_modified);
          if (i == 0) ref_facts = static_cast<ProbeFacts&>(*info);
        }
      }
      rig->srcs.push_back(*src);
    }
    std::tie(rig->part_path, rig->control_path) = PartPaths(rig->job);
    auto pf = segfile::PartFile::Create(rig->part_path, ref_facts.size, "sparse");
    EXPECT_TRUE(pf) << pf.error().Message();
    rig->pf = std::move(*pf);
    rig->run = std::make_unique<SegRun>(parent, *d_, *rig->rq, rig->job, rig->srcs, rig->srcs[0],
                                        ref_facts, *rig->pf, done, rig->control_path);
    rigs_.push_back(std::move(rig));
    return *rigs_.back();
  }

  static ProbeFacts Facts(int64_t size) {
    ProbeFacts f;
    f.size = size;
    f.segmentable = true;
    return f;
  }

  std::unique_ptr<HTTPTestServer> srv_;
  testing::LoopbackStack stack_;
  platform::ScopedTempDir dir_{"segrun"};
  std::shared_ptr<HostStats> hosts_ = NewHostStats();
  std::unique_ptr<Downloader> d_ =
      std::make_unique<Downloader>(Options{.hosts = hosts_, .probe_timeout = 2s});
  std::shared_ptr<Reports> report_ = std::make_shared<Reports>();
  std::vector<std::unique_ptr<Rig>> rigs_;
};

TEST_F(SegRunTest, StartingConnectionCounts) {
  struct Row {
    std::string name;
    Settings settings;
    int64_t size;
    std::vector<segfile::Range> done;
    int learned_cap;
    int sources;
    int target, budget;
    int64_t span;
  } rows[] = {
      {"3 MiB left in 1 MiB pieces", {}, 4 * kMiB, {{0, kMiB}}, 0, 1, 3, 3, 0},
      {"learned cap", {}, 64 * kMiB, {}, 2, 1, 2, 2, 0},
      {"adaptive grows to max", {.connections = 4}, 64 * kMiB, {}, 0, 1, 4, 16, 0},
      {"fixed count", {.connections = 4, .adaptive = false}, 64 * kMiB, {}, 0, 1, 4, 4, 0},
      {"less than one piece left", {}, 4 * kMiB, {{0, 4 * kMiB - 100}}, 0, 1, 1, 1, 0},
      // Caps are per source: with mirrors the host's cap does not bound the run.
      {"mirrors: span from the size", {}, 64 * kMiB, {}, 2, 2, 8, 16, 2 * kMiB},
      {"mirrors: span at most 64 MiB", {.max_conns = 2}, 1024 * kMiB, {}, 0, 2, 2, 2, 64 * kMiB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.settings);
    std::vector<std::string> urls = {"http://a.example/f", "http://b.example/f"};
    urls.resize(row.sources);
    hosts_->Forget("a.example");
    if (row.learned_cap > 0) hosts_->ObserveThrottle("a.example", row.learned_cap, 503, 0s);
    SegRun& run = *Build(urls, Facts(row.size), row.done).run;
    EXPECT_EQ(run.target, row.target);
    EXPECT_EQ(run.budget, row.budget);
    EXPECT_EQ(run.span, row.span);
    EXPECT_EQ(run.alive, 0);
  }
}

TEST_F(SegRunTest, AllDoneResumeStartsNoWorker) {
  srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 3}, {"size", 2 * kMiB}}}});
  auto slots = std::make_shared<HeldSlots>(stack_.env().http);
  Rig& rig = Build({srv_->Url("/f")}, {}, {{0, 2 * kMiB}}, core::Context::Background(), slots);
  const size_t probed = srv_->RequestCount("/f");

  EXPECT_FALSE(rig.run->Run());
  EXPECT_EQ(slots->calls.load(), 0);
  EXPECT_EQ(srv_->RequestCount("/f"), probed);
  EXPECT_EQ(report_->Phases(), std::vector<std::string>{"downloading"});
  EXPECT_EQ(report_->ProgressCalls(),
            (std::vector<std::pair<int64_t, int64_t>>{{2 * kMiB, 2 * kMiB}}));
  EXPECT_EQ(report_->ConnectionCalls(), std::vector<int64_t>{0});
  EXPECT_EQ(report_->SegmentReports(), 1);
  ASSERT_EQ(report_->States().size(), 1u);
  auto st = segfile::LoadControlFile(rig.control_path);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Downloaded(), 2 * kMiB);
}

TEST_F(SegRunTest, ErrorPolicy) {
  auto status = [](int code, int64_t retry_after_ms = 0) {
    auto te = core::HTTPStatusError(code, "", "a.example", "read");
    if (retry_after_ms > 0) {
      te->retry_after_ms = retry_after_ms;
      te->retryable = true;
    }
    return te;
  };
  auto kind = [](core::ErrorKind k) { return core::NewError(k, "read", "boom"); };
  struct Row {
    std::string name;
    core::Error err;
    int64_t n = 0;
    int sources = 1;
    int alive = 4, target = 4, budget = 8;
    int streaming = 0;  // the source's other connections
    int attempt = 0;
    int64_t max_delay_ms = 2000;
    Action action;
    int attempt_after;
    int alive_after, target_after, budget_after;
    bool aborted;
    int32_t state_after = kStateUsable;
    bool recorded = true;
    std::string log;
  } rows[] = {
      {"retry now is free", ErrRetryNow, 0, 1, 4, 4, 8, 0, 2, 2000, Action::kRetry, 2, 4, 4, 8,
       false, kStateUsable, false},
      {"preempted switches", ErrPreempted, 0, 2, 4, 4, 8, 0, 1, 2000, Action::kSwitch, 1, 4, 4, 8,
       false, kStateUsable, false},
      {"remote changed aborts", Changed("size 1 -> 2"), 0, 1, 4, 4, 8, 0, 0, 2000, Action::kStop, 0,
       4, 4, 8, true, kStateUsable, false},
      {"no ranges aborts", core::Wrap(ErrNoRanges, "fetch"), 0, 1, 4, 4, 8, 0, 0, 2000,
       Action::kStop, 0, 4, 4, 8, true, kStateUsable, false},
      {"canceled stops quietly", kind(core::ErrorKind::kCanceled), 0, 1, 4, 4, 8, 0, 0, 2000,
       Action::kStop, 0, 4, 4, 8, false, kStateUsable, false},
      {"disk full aborts", kind(core::ErrorKind::kDiskFull), 0, 1, 4, 4, 8, 0, 0, 2000,
       Action::kStop, 0, 4, 4, 8, true},
      {"throttle while others stream retires", status(503), 0, 1, 4, 4, 8, 3, 0, 2000,
       Action::kRetire, 0, 3, 3, 3, false, kStateUsable, true,
       "server limits connections, reducing"},
      {"throttle with mirrors keeps the budget", status(429, 500), 0, 2, 4, 4, 8, 3, 0, 2000,
       Action::kRetire, 0, 3, 3, 8, false},
      {"throttle with nobody streaming retries", status(503), 0, 1, 4, 4, 8, 0, 0, 2000,
       Action::kRetry, 1, 4, 4, 8, false, kStateUsable, true, "retrying"},
      {"throttle after bytes retries", status(503), 100, 1, 4, 4, 8, 3, 0, 2000, Action::kRetry, 1,
       4, 4, 8, false},
      {"retry-after beyond max among several", status(503, 300000), 0, 1, 3, 3, 8, 0, 0, 120000,
       Action::kRetire, 1, 2, 2, 8, false},
      {"retry-after beyond max alone", status(503, 300000), 0, 1, 1, 1, 8, 0, 0, 120000,
       Action::kStop, 1, 1, 1, 8, true},
      {"retries exhausted alone", kind(core::ErrorKind::kNetwork), 0, 1, 1, 1, 8, 0, 3, 2000,
       Action::kStop, 4, 1, 1, 8, true, kStateFailed, true, "source failed after retries"},
      {"retries exhausted while the source serves others", kind(core::ErrorKind::kNetwork), 0, 1, 4,
       4, 8, 2, 3, 2000, Action::kRetire, 4, 3, 3, 8, false},
      {"retries exhausted, a mirror takes over", kind(core::ErrorKind::kNetwork), 0, 2, 4, 4, 8, 0,
       3, 2000, Action::kSwitch, 0, 4, 4, 8, false, kStateFailed},
      {"not retryable, a mirror takes over", status(404), 0, 2, 4, 4, 8, 0, 2, 2000,
       Action::kSwitch, 0, 4, 4, 8, false, kStateFailed, true, "source failed"},
      {"not retryable alone", status(404), 0, 1, 4, 4, 8, 0, 0, 2000, Action::kStop, 0, 4, 4, 8,
       true, kStateFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configure({.max_retries = 3, .max_delay_ms = row.max_delay_ms});
    hosts_->Forget("a.example");
    std::vector<std::string> urls = {"http://a.example/f", "http://b.example/f"};
    urls.resize(row.sources);
    const size_t lines = row.log.empty() ? 0 : report_->Count(row.log);
    SegRun& run = *Build(urls, Facts(64 * kMiB)).run;
    run.alive = row.alive;
    run.target = row.target;
    run.budget = row.budget;
    auto src = run.srcs[0];
    src->streaming = row.streaming;
    int attempt = row.attempt;

    auto [action, delay] = run.Handle(src, row.err, row.n, attempt);
    EXPECT_EQ(action, row.action);
    EXPECT_EQ(attempt, row.attempt_after);
    EXPECT_EQ(run.alive, row.alive_after);
    EXPECT_EQ(run.target, row.target_after);
    EXPECT_EQ(run.budget, row.budget_after);
    EXPECT_EQ(run.ctx.IsDone(), row.aborted);
    if (row.aborted) {
      EXPECT_TRUE(core::Is(run.fatal, row.err) || run.fatal == row.err);
    }
    EXPECT_EQ(src->state.load(), row.state_after);
    EXPECT_EQ(run.last_err != nullptr, row.recorded);
    EXPECT_EQ(src->Err() != nullptr, row.recorded);
    if (!row.log.empty()) {
      EXPECT_EQ(report_->Count(row.log), lines + 1);
    }
    if (action == Action::kRetry && attempt > row.attempt) {
      EXPECT_GT(delay, 0ns);
      EXPECT_LE(delay, std::chrono::milliseconds(row.max_delay_ms));
    } else {
      EXPECT_EQ(delay, 0ns);
    }
  }
}

TEST_F(SegRunTest, ThrottleTeachesTheHostCap) {
  SegRun& run = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
  run.alive = 4;
  auto src = run.srcs[0];
  src->streaming = 3;
  int attempt = 0;
  auto refused = core::NewError(core::ErrorKind::kConnectionRefused, "connect", "refused");
  EXPECT_EQ(run.Handle(src, refused, 0, attempt).first, Action::kRetire);
  EXPECT_EQ(hosts_->Cap("a.example"), 3);
  auto info = hosts_->Get("a.example");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->last_status, 0);
  EXPECT_EQ(info->throttles, 1);
  EXPECT_NE(run.throttled_at, SteadyTime{});
}

TEST_F(SegRunTest, RetryAfterWithinMaxIsTheDelay) {
  SegRun& run = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
  run.alive = 1;
  int attempt = 0;
  auto te = core::HTTPStatusError(429, "", "a.example", "read");
  te->retryable = true;
  te->retry_after_ms = 1500;
  auto [action, delay] = run.Handle(run.srcs[0], te, 0, attempt);
  EXPECT_EQ(action, Action::kRetry);
  EXPECT_EQ(delay, 1500ms);
}

TEST_F(SegRunTest, SourceChoice) {
  struct Src {
    int32_t state = kStateUsable;
    double speed = 0;
    int active = 0;
    int cap = 0;
  };
  struct Row {
    std::string name;
    std::vector<Src> srcs;
    int preferred;  // -1: none
    int want;       // -1: none
  } rows[] = {
      {"unmeasured: the first", {{}, {}, {}}, -1, 0},
      {"fewest active", {{.active = 2}, {}, {.active = 1}}, -1, 1},
      {"more than 4x slower is skipped", {{.speed = 100, .active = 5}, {.speed = 20}}, 1, 0},
      {"4x slower is scored", {{.speed = 100, .active = 5}, {.speed = 25}}, -1, 1},
      {"unmeasured scored as the best", {{.speed = 100, .active = 1}, {}}, -1, 1},
      {"capped host is skipped", {{.active = 1, .cap = 1}, {.active = 3}}, -1, 1},
      {"capped host kept when preferred", {{.active = 1, .cap = 1}, {.active = 3}}, 0, 0},
      {"only usable sources",
       {{.state = kStatePending}, {.state = kStateRejected}, {.state = kStateFailed}, {}},
       -1,
       3},
      {"none usable", {{.state = kStatePending}, {.state = kStateFailed}}, -1, -1},
      {"one source usable", {{.speed = 5, .active = 9, .cap = 1}}, -1, 0},
      {"one source failed", {{.state = kStateFailed}}, 0, -1},
  };
  const std::vector<std::string> hosts = {"a.example", "b.example", "c.example", "d.example"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> urls;
    for (size_t i = 0; i < row.srcs.size(); ++i) {
      urls.push_back("http://" + hosts[i] + "/f");
      hosts_->Forget(hosts[i]);
      if (row.srcs[i].cap > 0) hosts_->ObserveThrottle(hosts[i], row.srcs[i].cap, 503, 0s);
    }
    SegRun& run = *Build(urls, Facts(64 * kMiB)).run;
    for (size_t i = 0; i < row.srcs.size(); ++i) {
      run.srcs[i]->state = row.srcs[i].state;
      run.srcs[i]->active = row.srcs[i].active;
      if (row.srcs[i].speed > 0) run.srcs[i]->ObserveSpeed(row.srcs[i].speed);
    }
    auto got = run.PickSource(row.preferred < 0 ? nullptr : run.srcs[row.preferred]);
    if (row.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, run.srcs[row.want]);
    }
  }
}

TEST_F(SegRunTest, StealingNeedsAFairSpeed) {
  SegRun& one = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
  one.srcs[0]->ObserveSpeed(1);
  EXPECT_TRUE(one.MayStealFor(*one.srcs[0]));

  SegRun& run =
      *Build({"http://a.example/f", "http://b.example/f", "http://c.example/f"}, Facts(64 * kMiB))
           .run;
  EXPECT_TRUE(run.MayStealFor(*run.srcs[1]));  // nothing measured
  run.srcs[0]->ObserveSpeed(100);
  EXPECT_TRUE(run.MayStealFor(*run.srcs[1]));  // its own speed unknown
  run.srcs[1]->ObserveSpeed(25);
  run.srcs[2]->ObserveSpeed(24);
  EXPECT_DOUBLE_EQ(run.BestSpeed(), 100);
  EXPECT_TRUE(run.MayStealFor(*run.srcs[1]));
  EXPECT_FALSE(run.MayStealFor(*run.srcs[2]));
  // A failed source's speed no longer counts as the best.
  run.srcs[0]->state = kStateFailed;
  EXPECT_DOUBLE_EQ(run.BestSpeed(), 25);
  EXPECT_TRUE(run.MayStealFor(*run.srcs[2]));
}

TEST_F(SegRunTest, SuperviseReplacesIdleWorkersLate) {
  auto slots = std::make_shared<HeldSlots>(stack_.env().http);
  SegRun& run =
      *Build({"http://a.example/f"}, Facts(64 * kMiB), {}, core::Context::Background(), slots).run;
  auto alive = [&] {
    std::lock_guard lock(run.mu);
    return run.alive;
  };
  auto started = [&](int n) {
    for (int i = 0; i < 500 && slots->calls.load() < n; ++i) std::this_thread::sleep_for(2ms);
    return slots->calls.load();
  };
  run.pl->Split(3);
  run.target = 3;

  // Nobody alive: one at once, however recent the last idle exit.
  run.IdleExit();
  run.Supervise();
  EXPECT_EQ(alive(), 1);
  EXPECT_EQ(started(1), 1);
  // A worker just left for lack of work: not replaced yet.
  run.Supervise();
  EXPECT_EQ(alive(), 1);
  // A progress interval later the run fills up to its target.
  run.idle_exit_at -= d_->options().progress_interval;
  run.Supervise();
  EXPECT_EQ(alive(), 3);
  EXPECT_EQ(started(3), 3);
  run.Supervise();
  EXPECT_EQ(alive(), 3);

  run.cancel(core::Error::New("test over"));
  run.wg.Wait();
  EXPECT_EQ(alive(), 0);
  EXPECT_EQ(slots->calls.load(), 3);
}

TEST_F(SegRunTest, SuperviseWaitsForPendingMirrorsThenAborts) {
  auto slots = std::make_shared<HeldSlots>(stack_.env().http);
  SegRun& run = *Build({"http://a.example/f", "http://b.example/f", "http://c.example/f"},
                       Facts(64 * kMiB), {}, core::Context::Background(), slots)
                     .run;
  run.target = 2;
  auto retryable = core::NewError(core::ErrorKind::kNetwork, "read", "reset");
  auto refused = core::HTTPStatusError(404, "", "b.example", "read");
  run.srcs[0]->state = kStateFailed;
  run.srcs[0]->RecordErr(retryable);
  run.srcs[1]->state = kStateFailed;
  run.srcs[1]->RecordErr(refused);
  run.srcs[2]->state = kStatePending;
  run.NoteErr(retryable);

  run.Supervise();
  EXPECT_FALSE(run.ctx.IsDone());
  EXPECT_EQ(slots->calls.load(), 0);

  run.srcs[2]->state = kStateRejected;
  run.Supervise();
  ASSERT_TRUE(run.ctx.IsDone());
  // The first source error no retry can mend, not the last one seen.
  EXPECT_EQ(run.fatal, core::Error(refused));
}

TEST_F(SegRunTest, BestErrFallsBack) {
  SegRun& run = *Build({"http://a.example/f", "http://b.example/f"}, Facts(64 * kMiB)).run;
  auto none = core::AsTaskError(run.BestErr());
  EXPECT_EQ(none->kind, core::ErrorKind::kNetwork);
  EXPECT_EQ(none->op, "read");
  EXPECT_EQ(none->message, "no source can serve the remaining data");
  auto last = core::NewError(core::ErrorKind::kTimeout, "read", "slow");
  run.srcs[0]->RecordErr(core::NewError(core::ErrorKind::kNetwork, "read", "reset"));
  run.NoteErr(last);
  EXPECT_EQ(run.BestErr(), core::Error(last));
}

// A host slot refused more often than the retries allow ends the run with the refusal,
// classified as a connect failure of the source's host.
TEST_F(SegRunTest, RefusedHostSlotsEndTheRun) {
  srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 5}, {"size", kMiB}}}});
  Configure({.max_retries = 2});
  auto slots = std::make_shared<HeldSlots>(
      stack_.env().http, core::Errorf("request rate of {} exceeded", "127.0.0.1"));
  Rig& rig = Build({srv_->Url("/f")}, {}, {}, core::Context::Background(), slots);
  ASSERT_EQ(rig.run->target, 1);
  core::Error err = rig.run->Run();
  auto te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te) << err.Message();
  EXPECT_EQ(te->op, "connect");
  EXPECT_EQ(te->host, "127.0.0.1");
  EXPECT_EQ(slots->calls.load(), 3);
}

// A checkpoint that cannot be saved: warned about once; disk_full and io end the run with that
// error, other failures let it go on, and a pause then still returns the pause.
TEST_F(SegRunTest, CheckpointFailures) {
  srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 4}, {"size", 4 * kMiB}}}});
  {
    SCOPED_TRACE("disk full");
    auto slots = std::make_shared<HeldSlots>(stack_.env().http);
    Rig& rig = Build({srv_->Url("/f")}, {}, {}, core::Context::Background(), slots);
    report_->FailSaves(core::NewError(core::ErrorKind::kDiskFull, "write", "no space"));
    core::Error err = rig.run->Run();
    auto te = core::As<core::TaskError>(err);
    ASSERT_TRUE(te) << err.Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kDiskFull);
    EXPECT_EQ(report_->Count("saving resume state failed"), 1u);
    EXPECT_LE(slots->calls.load(), 4);  // 4 MiB in 1 MiB pieces
  }
  {
    SCOPED_TRACE("other failure, then a pause");
    auto slots = std::make_shared<HeldSlots>(stack_.env().http);
    auto [parent, pause] = core::WithCancel(core::Context::Background());
    Rig& rig = Build({srv_->Url("/f")}, {}, {{0, kMiB}}, parent, slots);
    report_->FailSaves(core::Error::New("store unavailable"));
    std::thread pauser([&, pause = pause] {
      // Several ticks, so a repeated warning would show.
      std::this_thread::sleep_for(900ms);
      pause();
    });
    core::Error err = rig.run->Run();
    pauser.join();
    EXPECT_EQ(err, core::ErrCanceled);
    EXPECT_GE(report_->SaveCalls(), 3);
    EXPECT_EQ(report_->Count("saving resume state failed"), 2u);  // once per run
    EXPECT_EQ(report_->Count("saving resume state on pause failed"), 1u);
    // The control file is still written and keeps the bytes done before.
    auto st = segfile::LoadControlFile(rig.control_path);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Downloaded(), kMiB);
  }
}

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

TEST_F(SegRunTest, WholeFileOverEightConnections) {
  constexpr int64_t kSize = 64 * kMiB;
  srv_->SetRoute(
      {{"path", "/big"}, {"generate", {{"seed", 7}, {"size", kSize}}}, {"etag", "\"v1\""}});
  Configure({.adaptive = false});
  Rig& rig = Build({srv_->Url("/big")});
  ASSERT_EQ(rig.run->target, 8);

  core::Error err = rig.run->Run();
  ASSERT_FALSE(err) << err.Message();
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
  std::lock_guard lock(rig.run->mu);
  EXPECT_EQ(rig.run->alive, 0);
}

// Two sources of the same file: both serve, no request is longer than the span, and the
// mirror's bytes are counted for the check of the finished file.
TEST_F(SegRunTest, TwoSourcesShareTheFile) {
  constexpr int64_t kSize = 16 * kMiB;
  auto mirror = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(mirror) << mirror.error().Message();
  for (HTTPTestServer* s : {srv_.get(), mirror->get()}) {
    s->SetRoute({{"path", "/f"},
                 {"generate", {{"seed", 13}, {"size", kSize}}},
                 {"etag", "\"v1\""},
                 {"rate", 8 * kMiB}});
  }
  Rig& rig = Build({srv_->Url("/f"), (*mirror)->Url("/f")});
  ASSERT_EQ(rig.run->span, 2 * kMiB);

  core::Error err = rig.run->Run();
  ASSERT_FALSE(err) << err.Message();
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
  EXPECT_GT(rig.run->mirror_bytes.load(), 0);
}

// Mirrors wait for their verification: the one serving the same bytes is taken on, the one
// serving other bytes is rejected and never asked for more than a sample. The reference is slow
// so that the checks end long before the transfer.
TEST_F(SegRunTest, PendingMirrorsAreVerifiedFirst) {
  constexpr int64_t kSize = 8 * kMiB;
  auto good = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(good) << good.error().Message();
  auto bad = HTTPTestServer::Start({.host = "127.0.0.3"});
  ASSERT_TRUE(bad) << bad.error().Message();
  srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 14}, {"size", kSize}}}, {"rate", kMiB}});
  (*good)->SetRoute({{"path", "/f"}, {"generate", {{"seed", 14}, {"size", kSize}}}});
  (*bad)->SetRoute({{"path", "/f"}, {"generate", {{"seed", 15}, {"size", kSize}}}});
  ProbeFacts facts = Facts(kSize);
  Rig& rig = Build({srv_->Url("/f"), (*good)->Url("/f"), (*bad)->Url("/f")}, facts);
  rig.srcs[1]->state = kStatePending;
  rig.srcs[2]->state = kStatePending;

  core::Error err = rig.run->Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(14, 0, kSize));
  EXPECT_EQ(rig.srcs[1]->state.load(), kStateUsable);
  EXPECT_EQ(rig.srcs[2]->state.load(), kStateRejected);
  for (const auto& e : (*bad)->Log("/f")) {
    SCOPED_TRACE(e.range);
    EXPECT_LE(e.bytes_sent, d_->options().mirror_sample_size);
  }
}

TEST_F(SegRunTest, ResumeFetchesOnlyTheMissingBytes) {
  constexpr int64_t kSize = 8 * kMiB;
  srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 8}, {"size", kSize}}}});
  Rig& rig = Build({srv_->Url("/f")}, {}, {{0, 5 * kMiB}});
  // What an earlier run wrote.
  ASSERT_TRUE(rig.pf->WriteAt(testsupport::GeneratedBytes(8, 0, 5 * kMiB), 0));
  srv_->ClearLog();

  core::Error err = rig.run->Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(8, 0, kSize));
  for (const auto& e : srv_->Log("/f")) {
    SCOPED_TRACE(e.range);
    ASSERT_EQ(e.range.rfind("bytes=", 0), 0u);
    EXPECT_GE(std::stoll(e.range.substr(6)), 5 * kMiB);
  }
}

TEST_F(SegRunTest, PauseKeepsWhatWasWritten) {
  constexpr int64_t kSize = 16 * kMiB;
  srv_->SetRoute(
      {{"path", "/slow"}, {"generate", {{"seed", 9}, {"size", kSize}}}, {"rate", 2 * kMiB}});
  Configure({.connections = 4});
  auto [parent, pause] = core::WithCancel(core::Context::Background());
  Rig& rig = Build({srv_->Url("/slow")}, {}, {}, parent);
  std::thread pauser([&, pause = pause] {
    std::this_thread::sleep_for(800ms);
    pause();
  });
  core::Error err = rig.run->Run();
  pauser.join();
  EXPECT_EQ(err, core::ErrCanceled);
  auto st = segfile::LoadControlFile(rig.control_path);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GT(st->Downloaded(), 0);
  EXPECT_LT(st->Downloaded(), kSize);
  EXPECT_EQ(st->Downloaded(), rig.run->pl->Done());
  ExpectStateMatchesFile(rig.control_path, rig.part_path, 9);
}

// A server that serves at most three connections and refuses the others with 503: the refused
// workers retire, the host learns the cap of 3 and the file still arrives whole.
TEST_F(SegRunTest, ThrottlingServerTeachesItsCap) {
  constexpr int64_t kSize = 12 * kMiB;
  srv_->SetRoute({{"path", "/limited"},
                  {"generate", {{"seed", 10}, {"size", kSize}}},
                  {"rate", 4 * kMiB},
                  {"max_concurrent", 3},
                  {"over_status", 503}});
  Configure({.connections = 8, .adaptive = false, .max_retries = 10});
  Rig& rig = Build({srv_->Url("/limited")});
  ASSERT_EQ(rig.run->target, 8);

  core::Error err = rig.run->Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(10, 0, kSize));
  EXPECT_EQ(hosts_->Cap(rig.srcs[0]->label), 3);
  EXPECT_GE(report_->Count("server limits connections, reducing"), 1u);
  EXPECT_LE(rig.run->target, 3);
  EXPECT_LE(rig.run->budget, 3);
}

TEST_F(SegRunTest, LongRetryAfterAloneEndsTheRun) {
  srv_->SetRoute({{"path", "/busy"},
                  {"generate", {{"seed", 11}, {"size", 4 * kMiB}}},
                  {"next_after", 2},  // the probe's HEAD and GET
                  {"next", {{"status", 503}, {"retry_after", 300}}}});
  Configure({.connections = 1, .max_delay_ms = 120000});
  Rig& rig = Build({srv_->Url("/busy")});
  const auto t0 = std::chrono::steady_clock::now();
  core::Error err = rig.run->Run();
  auto te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te) << err.Message();
  EXPECT_EQ(te->code, 503);
  EXPECT_EQ(te->retry_after_ms, 300000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // it did not wait the 300 s
}

// Bytes received reset the attempt counter: more failures in a row than max_retries allows, each
// after delivering some bytes, do not fail the run.
TEST_F(SegRunTest, ProgressResetsTheAttempts) {
  constexpr int64_t kSize = 2 * kMiB;
  nlohmann::json route = {{"path", "/flaky"}, {"generate", {{"seed", 12}, {"size", kSize}}}};
  nlohmann::json cut = {
      {"truncate_after", 256 * 1024}, {"next_after", 3}, {"next", nlohmann::json::object()}};
  route["next_after"] = 2;
  route["next"] = cut;
  srv_->SetRoute(route);
  Configure({.connections = 1, .max_retries = 1});
  Rig& rig = Build({srv_->Url("/flaky")});
  core::Error err = rig.run->Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*testsupport::FileSHA256(rig.part_path), testsupport::GeneratedSHA256(12, 0, kSize));
  EXPECT_GE(srv_->RequestCount("/flaky"), 2u + 4u);
}

}  // namespace
}  // namespace dovrik::httpdl
