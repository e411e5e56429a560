// The segmented transfer's rules one by one: the starting connection counts, the error policy,
// the source choice and the supervisor's spawn rules, over the real stack with workers held in
// their host-slot wait where they must not run; checkpoint failures and a resume with nothing left.
#include "protocol/httpdl/segmented.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/classify.h"
#include "core/errors.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/segmented_testing.h"
#include "segfile/resume_state.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testing::HeldSlots;
using testing::kMiB;
using testing::Rig;
using SegRunTest = testing::SegRunFixture;

TEST_F(SegRunTest, StartingConnectionCounts) {
  struct Row {
    std::string name;
    testing::RunSettings settings;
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

}  // namespace
}  // namespace dovrik::httpdl
