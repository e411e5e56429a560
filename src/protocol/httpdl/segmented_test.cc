// The segmented transfer's rules one by one: the starting connection counts, the error policy,
// the source choice and the supervisor's spawn rules, over the real stack with workers held in
// their host-slot wait where they must not run; checkpoint failures and a resume with nothing left.
#include "protocol/httpdl/segmented.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/classify.h"
#include "core/errors.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/seg_policy.h"
#include "protocol/httpdl/segmented_testing.h"
#include "segfile/resume_state.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testing::HeldSlots;
using testing::kMiB;
using testing::Rig;
using SegRunTest = testing::SegRunFixture;

// Each row builds a run without starting it and reads the numbers it would begin with. Pieces are
// 1 MiB here, so 4 MiB with the first MiB done leaves three pieces and a target of 3, while 100
// missing bytes still need one connection. Two separate holes count as two even when each is only
// 100 bytes long.
TEST_F(SegRunTest, StartingConnectionCounts) {
  struct Row {
    std::string name;
    // Only the fields a row sets differ from the fixture's defaults; empty braces keep them all.
    testing::RunSettings settings;
    int64_t size;
    // Ranges already on disk, as start and end offsets rather than start and length: {kMiB, 2 *
    // kMiB - 100} leaves the last 100 bytes of a 2 MiB file missing.
    std::vector<segfile::Range> done;
    // 0 leaves the host without a learned cap.
    int learned_cap;
    int sources;
    // The target is the count the run starts towards, the budget how far it may grow. With
    // adaptive on, four connections give 4 and 16; with it off both are 4.
    int target, budget;
    // Longest request in bytes; 0 in the rows with a single source, which set no such bound.
    int64_t span;
  } rows[] = {
      {"3 MiB left in 1 MiB pieces", {}, 4 * kMiB, {{0, kMiB}}, 0, 1, 3, 3, 0},
      {"learned cap", {}, 64 * kMiB, {}, 2, 1, 2, 2, 0},
      {"adaptive grows to max", {.connections = 4}, 64 * kMiB, {}, 0, 1, 4, 16, 0},
      {"fixed count", {.connections = 4, .adaptive = false}, 64 * kMiB, {}, 0, 1, 4, 4, 0},
      {"less than one piece left", {}, 4 * kMiB, {{0, 4 * kMiB - 100}}, 0, 1, 1, 1, 0},
      // Two connections interrupted near their ends: both holes go on at once.
      {"two short holes left", {.connections = 2, .adaptive = false}, 2 * kMiB,
       {{0, kMiB - 100}, {kMiB, 2 * kMiB - 100}}, 0, 1, 2, 2, 0},
      {"holes beyond the connections", {.connections = 2, .adaptive = false}, 4 * kMiB,
       {{0, kMiB - 100}, {kMiB, 2 * kMiB - 100}, {2 * kMiB, 3 * kMiB - 100},
        {3 * kMiB, 4 * kMiB - 100}}, 0, 1, 2, 2, 0},
      // Caps are per source: with mirrors the host's cap does not bound the run.
      {"mirrors: span from the size", {}, 64 * kMiB, {}, 2, 2, 8, 16, 2 * kMiB},
      {"mirrors: span at most 64 MiB", {.max_conns = 2}, 1024 * kMiB, {}, 0, 2, 2, 2, 64 * kMiB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.settings);
    std::vector<std::string> urls = {"http://a.example/f", "http://b.example/f"};
    // Keeps the first one or two URLs. A row with more sources than the list holds would be given
    // empty URLs.
    urls.resize(row.sources);
    // The host table outlives a row, so a cap learned in one would lower the counts of the next.
    // Only this host is ever given a cap here.
    hosts_->Forget("a.example");
    // Must come before Build, since the starting counts are read as soon as it returns.
    if (row.learned_cap > 0) hosts_->ObserveThrottle("a.example", row.learned_cap, 503, 0s);
    testing::SegRunView run = *Build(urls, Facts(row.size), row.done).run;
    EXPECT_EQ(run.target, row.target);
    EXPECT_EQ(run.budget, row.budget);
    EXPECT_EQ(run.span, row.span);
    // Building starts no worker; the target is only an aim until the run is supervised.
    EXPECT_EQ(run.alive, 0);
  }
}

// The whole 2 MiB is marked done before the run is built, so Run has to succeed through its
// reports alone: one phase, one progress pair, one connection count of zero and one saved state.
TEST_F(SegRunTest, AllDoneResumeStartsNoWorker) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 3}, {"size", 2 * kMiB}}}}));
  // Counts the workers that ask for a host slot. A worker started by mistake would show in the
  // count even if it never sent a request.
  auto slots = std::make_shared<HeldSlots>(stack_.env().http);
  Rig& rig = Build({srv_->Url("/f")}, {}, {{0, 2 * kMiB}}, core::Context::Background(), slots);
  // Taken after Build, so that requests made while building are in the baseline and only those of
  // Run would raise the number.
  const size_t probed = srv_->RequestCount("/f");

  EXPECT_TRUE(rig.run->Run());
  EXPECT_EQ(slots->calls.load(), 0);
  EXPECT_EQ(srv_->RequestCount("/f"), probed);
  EXPECT_EQ(report_->Phases(), std::vector<std::string>{"downloading"});
  // Exactly one report, with done equal to total. A resumed run starts from the bytes it already
  // has, not from zero.
  EXPECT_EQ(report_->ProgressCalls(),
            (std::vector<std::pair<int64_t, int64_t>>{{2 * kMiB, 2 * kMiB}}));
  EXPECT_EQ(report_->ConnectionCalls(), std::vector<int64_t>{0});
  EXPECT_EQ(report_->SegmentReports(), 1);
  // The engine holds the finished state; the control file, removed next by the caller, is not
  // written for it.
  ASSERT_EQ(report_->States().size(), 1u);
  auto st = segfile::DecodeState(report_->States()[0]);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Downloaded(), 2 * kMiB);
  EXPECT_FALSE(std::filesystem::exists(rig.control_path));
}

// Without a wait the error keeps the retryable flag its status code gives it: the table expects
// 503 to be retried and 404 not. A wait sets the flag explicitly, as for an answer that carried
// Retry-After.
core::Error StatusErr(int code, int64_t retry_after_ms = 0) {
  auto te = core::HTTPStatusError(code, "", "a.example", "read");
  if (retry_after_ms > 0) {
    te->retry_after_ms = retry_after_ms;
    te->retryable = true;
  }
  return te;
}

core::Error KindErr(core::ErrorKind k) { return core::NewError(k, "read", "boom"); }

// Decide is called directly with plain values, without a run, server or thread. The defaults
// describe a healthy situation and an unchanged outcome, so a row names just what differs, and
// every field of the decision is still compared.
TEST(SegmentedPolicy, Decide) {
  struct Row {
    std::string name;
    // Bytes this request delivered before it failed. A throttling status after some bytes is an
    // ordinary retry, not a sign that the server limits connections.
    core::Error err;
    // The situation: by default 4 workers aim at 4 of at most 8, one source, 3 retries allowed.
    int64_t written = 0;
    // Failures counted before this one. With three retries allowed, a row starting at 3 makes the
    // fourth failure and is exhausted.
    int attempt = 0;
    int alive = 4;  // also the target
    int budget = 8;
    // Tells a server that limits connections from one that is busy: a 503 while three others
    // receive data retires this worker, but with nobody streaming it is retried.
    int streaming = 0;     // the source's connections receiving data
    bool mirrors = false;  // several sources, another one usable
    // The longest Retry-After a worker will sit out. 1500 ms is within 2 s and becomes the delay;
    // 300000 ms is beyond 120 s, so the worker retires, or ends the run if it is the last one.
    core::Duration max_delay = 2s;
    // The decision.
    Action action;
    // Moving to a mirror after the source is given up starts again at 0, whereas a preempted
    // worker that switches keeps its count.
    int attempt_after = 0;
    int alive_after = 4;
    // A retiring worker lowers the target together with the alive count. If only the alive count
    // fell, Supervise would fill the place again.
    int target_after = 4;
    // Falls to the number still streaming when the only source throttles, here from 8 to 3. With
    // mirrors it stays, because the limit belongs to one host and not to the run.
    int budget_after = 8;
    // Separate from the action: a canceled worker stops without aborting, since the run is already
    // ending for another reason.
    bool abort = false;
    // Off for results that say nothing about a source's health, such as a preemption, a
    // cancellation or one of the sentinels.
    bool record = true;
    bool fail_source = false;
    bool throttled = false;
    // Asks the caller to work out the wait itself, so the delay stays zero in these rows. A usable
    // Retry-After does the opposite and fills in the delay.
    bool backoff = false;
    core::Duration delay{0};
    // Empty means that no line may be logged, which is checked like any other value.
    std::string log;
  } rows[] = {
      {.name = "retry now is free",
       .err = ErrRetryNow,
       .attempt = 2,
       .action = Action::kRetry,
       .attempt_after = 2,
       .record = false},
      {.name = "preempted switches",
       .err = ErrPreempted,
       .attempt = 1,
       .mirrors = true,
       .action = Action::kSwitch,
       .attempt_after = 1,
       .record = false},
      {.name = "remote changed ends the run",
       .err = ChangedError("size 1 -> 2"),
       .action = Action::kStop,
       .abort = true,
       .record = false},
      {.name = "no ranges ends the run",
       .err = core::Wrap(ErrNoRanges, "fetch"),
       .action = Action::kStop,
       .abort = true,
       .record = false},
      {.name = "a web page ends the run, even with a mirror",
       .err = WebPageError("a.example"),
       .mirrors = true,
       .action = Action::kStop,
       .abort = true,
       .record = false},
      {.name = "canceled stops quietly",
       .err = KindErr(core::ErrorKind::kCanceled),
       .action = Action::kStop,
       .record = false},
      {.name = "disk full ends the run",
       .err = KindErr(core::ErrorKind::kDiskFull),
       .mirrors = true,
       .action = Action::kStop,
       .abort = true},
      {.name = "an error of our own is internal and ends the run",
       .err = core::Error::New("boom"),
       .action = Action::kStop,
       .abort = true},
      {.name = "throttle while others stream retires",
       .err = StatusErr(503),
       .streaming = 3,
       .action = Action::kRetire,
       .alive_after = 3,
       .target_after = 3,
       .budget_after = 3,
       .throttled = true,
       .log = "server limits connections, reducing"},
      {.name = "throttle with mirrors keeps the budget",
       .err = StatusErr(429, 500),
       .streaming = 3,
       .mirrors = true,
       .action = Action::kRetire,
       .alive_after = 3,
       .target_after = 3,
       .throttled = true,
       .log = "server limits connections, reducing"},
      {.name = "throttle with nobody streaming retries",
       .err = StatusErr(503),
       .action = Action::kRetry,
       .attempt_after = 1,
       .backoff = true,
       .log = "retrying"},
      {.name = "throttle after bytes retries",
       .err = StatusErr(503),
       .written = 100,
       .streaming = 3,
       .action = Action::kRetry,
       .attempt_after = 1,
       .backoff = true,
       .log = "retrying"},
      {.name = "retry-after within the maximum is the wait",
       .err = StatusErr(429, 1500),
       .alive = 1,
       .action = Action::kRetry,
       .attempt_after = 1,
       .alive_after = 1,
       .target_after = 1,
       .delay = 1500ms,
       .log = "retrying"},
      {.name = "retry-after beyond the maximum among several",
       .err = StatusErr(503, 300000),
       .alive = 3,
       .max_delay = 120s,
       .action = Action::kRetire,
       .attempt_after = 1,
       .alive_after = 2,
       .target_after = 2},
      {.name = "retry-after beyond the maximum alone",
       .err = StatusErr(503, 300000),
       .alive = 1,
       .max_delay = 120s,
       .action = Action::kStop,
       .attempt_after = 1,
       .alive_after = 1,
       .target_after = 1,
       .abort = true},
      {.name = "retries exhausted alone",
       .err = KindErr(core::ErrorKind::kNetwork),
       .attempt = 3,
       .alive = 1,
       .action = Action::kStop,
       .attempt_after = 4,
       .alive_after = 1,
       .target_after = 1,
       .abort = true,
       .fail_source = true,
       .log = "source failed after retries"},
      {.name = "retries exhausted while the source serves others",
       .err = KindErr(core::ErrorKind::kNetwork),
       .attempt = 3,
       .streaming = 2,
       .action = Action::kRetire,
       .attempt_after = 4,
       .alive_after = 3,
       .target_after = 3},
      {.name = "retries exhausted, a mirror takes over",
       .err = KindErr(core::ErrorKind::kNetwork),
       .attempt = 3,
       .mirrors = true,
       .action = Action::kSwitch,
       .fail_source = true,
       .log = "source failed after retries"},
      {.name = "not retryable, a mirror takes over",
       .err = StatusErr(404),
       .attempt = 2,
       .mirrors = true,
       .action = Action::kSwitch,
       .fail_source = true,
       .log = "source failed"},
      {.name = "not retryable alone",
       .err = StatusErr(404),
       .action = Action::kStop,
       .abort = true,
       .fail_source = true,
       .log = "source failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Decide is handed a raw pointer to this task error, so the owner has to stay in scope for the
    // call.
    auto te = core::AsTaskError(row.err);
    // Target is set equal to alive, as in a run that has reached its aim. The mirrors flag drives
    // two inputs at once: there is more than one source, and another of them is usable.
    const PolicyDecision got = Decide({.err = row.err,
                                       .task = te.get(),
                                       .written = row.written,
                                       .attempt = row.attempt,
                                       .max_retries = 3,
                                       .max_delay = row.max_delay,
                                       .alive = row.alive,
                                       .target = row.alive,
                                       .budget = row.budget,
                                       .source_streaming = row.streaming,
                                       .single_source = !row.mirrors,
                                       .other_usable = row.mirrors});
    EXPECT_EQ(got.action, row.action);
    EXPECT_EQ(got.attempt, row.attempt_after);
    EXPECT_EQ(got.alive, row.alive_after);
    EXPECT_EQ(got.target, row.target_after);
    EXPECT_EQ(got.budget, row.budget_after);
    EXPECT_EQ(got.abort, row.abort);
    EXPECT_EQ(got.record, row.record);
    EXPECT_EQ(got.fail_source, row.fail_source);
    EXPECT_EQ(got.throttled, row.throttled);
    EXPECT_EQ(got.backoff, row.backoff);
    EXPECT_EQ(got.delay, row.delay);
    EXPECT_EQ(got.log, row.log);
  }
}

// What the run makes of a decision: the source's state and error, the run's last error, the log
// line, the abort (a sentinel as itself, any other failure as its task error) and the wait.
TEST_F(SegRunTest, HandleAppliesTheDecision) {
  struct Row {
    std::string name;
    core::Error err;
    // Used for both alive and target. At 1 the failing worker is the last one; the retry row has a
    // second.
    int alive = 1;
    Action action;
    bool aborted;
    int32_t state_after = kStateUsable;
    // Covers the source's own error and the run's last error, which are expected to be set or left
    // empty together.
    bool recorded = true;
    std::string log;
  } rows[] = {
      {.name = "the source given up ends the run",
       .err = StatusErr(404),
       .action = Action::kStop,
       .aborted = true,
       .state_after = kStateFailed,
       .log = "source failed"},
      {.name = "a sentinel aborts as itself",
       .err = core::Wrap(ErrNoRanges, "fetch"),
       .action = Action::kStop,
       .aborted = true,
       .recorded = false},
      {.name = "a retry waits a backoff",
       .err = KindErr(core::ErrorKind::kNetwork),
       .alive = 2,
       .action = Action::kRetry,
       .aborted = false,
       .log = "retrying"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configure({.max_retries = 3, .max_delay_ms = 2000});
    // The report collects lines across rows, so a row checks that its line came once more rather
    // than once in all.
    const size_t lines = row.log.empty() ? 0 : report_->Count(row.log);
    testing::SegRunView run = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
    // Set by hand because no worker is started; Handle reads these as if the workers were running.
    run.alive = row.alive;
    run.target = row.alive;
    auto src = run.sources[0];
    int attempt = 0;

    // Zero is the number of bytes written. The attempt count is updated in place, so a worker
    // passes the same variable for each failure in a row.
    auto [action, delay] = run.Handle(src, row.err, 0, attempt);
    EXPECT_EQ(action, row.action);
    EXPECT_EQ(run.ctx.IsDone(), row.aborted);
    if (row.aborted) {
      // Is looks through wrapping, so the check holds both for the wrapped sentinel and for a
      // failure stored as a task error.
      EXPECT_TRUE(core::Is(run.fatal, row.err));
    }
    EXPECT_EQ(src->state.load(), row.state_after);
    EXPECT_EQ(run.last_err != nullptr, row.recorded);
    EXPECT_EQ(src->Err() != nullptr, row.recorded);
    if (!row.log.empty()) {
      EXPECT_EQ(report_->Count(row.log), lines + 1);
    }
    if (action == Action::kRetry) {
      EXPECT_EQ(attempt, 1);
      // Only the bounds of the backoff are checked: some wait, but no longer than the 2000 ms
      // configured above.
      EXPECT_GT(delay, 0ns);
      EXPECT_LE(delay, 2s);
    } else {
      EXPECT_EQ(delay, 0ns);
    }
  }
}

// Four workers are alive and three receive data when the fourth is refused before any byte. It
// retires, and the host's cap becomes the three that were being served.
TEST_F(SegRunTest, ThrottleTeachesTheHostCap) {
  testing::SegRunView run = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
  run.alive = 4;
  auto src = run.sources[0];
  src->streaming = 3;
  int attempt = 0;
  // A refused connection teaches a cap just as a 503 does. There is no HTTP answer to remember, so
  // the recorded status is 0.
  auto refused = core::NewError(core::ErrorKind::kConnectionRefused, "connect", "refused");
  EXPECT_EQ(run.Handle(src, refused, 0, attempt).first, Action::kRetire);
  EXPECT_EQ(hosts_->Cap("a.example"), 3);
  auto info = hosts_->Get("a.example");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->last_status, 0);
  EXPECT_EQ(info->throttles, 1);
  // The default time value stands for never throttled.
  EXPECT_NE(run.throttled_at, SteadyTime{});
}

// The server's 1500 ms is used exactly, with no backoff added or put in its place, even though
// this is the only worker.
TEST_F(SegRunTest, RetryAfterWithinMaxIsTheDelay) {
  testing::SegRunView run = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
  run.alive = 1;
  int attempt = 0;
  auto te = core::HTTPStatusError(429, "", "a.example", "read");
  te->retryable = true;
  te->retry_after_ms = 1500;
  auto [action, delay] = run.Handle(run.sources[0], te, 0, attempt);
  EXPECT_EQ(action, Action::kRetry);
  EXPECT_EQ(delay, 1500ms);
}

// PickSource first leaves out sources that are not usable, that are at their host's cap or that
// are more than four times slower than the best, then weighs speed against active connections.
// Against a best of 100, a source at 20 is skipped even when preferred, while an idle one at 25
// beats the fast one already shared by five.
TEST_F(SegRunTest, SourceChoice) {
  struct Src {
    int32_t state = kStateUsable;
    // 0 means not measured. Such a source is scored as if it were as fast as the best, so a new
    // mirror gets its chance.
    double speed = 0;
    int active = 0;
    // 0 means no learned cap. A full host is passed over unless it is the preferred source or the
    // only one: the single source row is picked with nine active and a cap of 1.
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
  // One host per source, so that caps stay apart. A row with more than four sources needs another
  // name here.
  const std::vector<std::string> hosts = {"a.example", "b.example", "c.example", "d.example"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> urls;
    for (size_t i = 0; i < row.srcs.size(); ++i) {
      urls.push_back("http://" + hosts[i] + "/f");
      // Clears what an earlier row taught this host before the row's own cap is set.
      hosts_->Forget(hosts[i]);
      if (row.srcs[i].cap > 0) hosts_->ObserveThrottle(hosts[i], row.srcs[i].cap, 503, 0s);
    }
    testing::SegRunView run = *Build(urls, Facts(64 * kMiB)).run;
    for (size_t i = 0; i < row.srcs.size(); ++i) {
      // State and load are set after Build, directly on the sources, because no worker runs to
      // produce them.
      run.sources[i]->state = row.srcs[i].state;
      run.sources[i]->active = row.srcs[i].active;
      if (row.srcs[i].speed > 0) run.sources[i]->ObserveSpeed(row.srcs[i].speed);
    }
    auto got = run.PickSource(row.preferred < 0 ? nullptr : run.sources[row.preferred]);
    if (row.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, run.sources[row.want]);
    }
  }
}

// Stealing is refused only when both speeds are known and the source is more than four times
// slower than the best. With a best of 100 the limit is 25, so 25 may steal and 24 may not. A lone
// source always may, however slow, as nobody else could do the work.
TEST_F(SegRunTest, StealingNeedsAFairSpeed) {
  testing::SegRunView one = *Build({"http://a.example/f"}, Facts(64 * kMiB)).run;
  one.sources[0]->ObserveSpeed(1);
  EXPECT_TRUE(one.MayStealFor(*one.sources[0]));

  testing::SegRunView run =
      *Build({"http://a.example/f", "http://b.example/f", "http://c.example/f"}, Facts(64 * kMiB))
           .run;
  EXPECT_TRUE(run.MayStealFor(*run.sources[1]));  // nothing measured
  run.sources[0]->ObserveSpeed(100);
  EXPECT_TRUE(run.MayStealFor(*run.sources[1]));  // its own speed unknown
  run.sources[1]->ObserveSpeed(25);
  run.sources[2]->ObserveSpeed(24);
  EXPECT_DOUBLE_EQ(run.BestSpeed(), 100);
  EXPECT_TRUE(run.MayStealFor(*run.sources[1]));
  EXPECT_FALSE(run.MayStealFor(*run.sources[2]));
  // A failed source's speed no longer counts as the best.
  run.sources[0]->state = kStateFailed;
  // With the fast source failed the best drops to 25, and 24 is well within a quarter of that.
  EXPECT_DOUBLE_EQ(run.BestSpeed(), 25);
  EXPECT_TRUE(run.MayStealFor(*run.sources[2]));
}

// The workers wait for a host slot and never finish, so the alive count changes only through
// Supervise until the run is canceled.
TEST_F(SegRunTest, SuperviseReplacesIdleWorkersLate) {
  auto slots = std::make_shared<HeldSlots>(stack_.env().http);
  testing::SegRunView run =
      *Build({"http://a.example/f"}, Facts(64 * kMiB), {}, core::Context::Background(), slots).run;
  auto alive = [&] {
    // Worker threads change the count under the same mutex when they leave.
    std::lock_guard lock(run.mu);
    return run.alive;
  };
  // Waits until at least n workers have asked for a slot and returns the real count. The wait's
  // own result can be dropped, because a timeout shows as a count that is too low.
  auto started = [&](int n) {
    (void)testsupport::WaitUntil([&] { return slots->calls.load() >= n; },
                                 std::chrono::seconds(60));
    return slots->calls.load();
  };
  run.planner->Split(3);
  run.target = 3;

  // Nobody alive: one at once, however recent the last idle exit.
  run.IdleExit();
  // One worker is started although the target is 3: the recent idle exit holds back the others,
  // but a run with nobody alive must not stand still.
  run.Supervise();
  EXPECT_EQ(alive(), 1);
  EXPECT_EQ(started(1), 1);
  // A worker just left for lack of work: not replaced yet. The exit is dated a minute ahead so
  // that no pause of a loaded machine lets the interval pass before the check.
  run.idle_exit_at = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  run.Supervise();
  EXPECT_EQ(alive(), 1);
  // A progress interval later the run fills up to its target.
  run.idle_exit_at = std::chrono::steady_clock::now() - d_->options().progress_interval;
  run.Supervise();
  EXPECT_EQ(alive(), 3);
  EXPECT_EQ(started(3), 3);
  // At the target a further call starts nobody, so Supervise can be called as often as needed.
  run.Supervise();
  EXPECT_EQ(alive(), 3);

  // The cancel has to come before the wait: the workers sit in their slot wait until the context
  // ends, and Wait would not return.
  run.cancel(core::Error::New("test over"));
  run.threads.Wait();
  EXPECT_EQ(alive(), 0);
  // Checked again after all threads have ended, so a worker started late or in excess would show.
  EXPECT_EQ(slots->calls.load(), 3);
}

// Two sources have failed and the third is still being verified. The run may neither start a
// worker, having no usable source, nor give up, since the pending one may yet serve.
TEST_F(SegRunTest, SuperviseWaitsForPendingMirrorsThenAborts) {
  auto slots = std::make_shared<HeldSlots>(stack_.env().http);
  testing::SegRunView run =
      *Build({"http://a.example/f", "http://b.example/f", "http://c.example/f"}, Facts(64 * kMiB),
             {}, core::Context::Background(), slots)
           .run;
  run.target = 2;
  auto retryable = core::NewError(core::ErrorKind::kNetwork, "read", "reset");
  auto refused = core::HTTPStatusError(404, "", "b.example", "read");
  run.sources[0]->state = kStateFailed;
  run.sources[0]->RecordErr(retryable);
  run.sources[1]->state = kStateFailed;
  run.sources[1]->RecordErr(refused);
  run.sources[2]->state = kStatePending;
  // Makes the retryable error the last one seen, so that the check at the end can tell it from the
  // 404 expected there.
  run.NoteErr(retryable);

  run.Supervise();
  EXPECT_FALSE(run.ctx.IsDone());
  EXPECT_EQ(slots->calls.load(), 0);

  // With the last pending source rejected nothing can become usable any more, and the next
  // Supervise aborts the run.
  run.sources[2]->state = kStateRejected;
  run.Supervise();
  ASSERT_TRUE(run.ctx.IsDone());
  // The first source error no retry can mend, not the last one seen.
  EXPECT_EQ(run.fatal, core::Error(refused));
}

// With no error recorded at all, BestErr makes up a network error. A source error that a retry
// could mend does not win over the last error noted, so the timeout is returned and not the reset.
TEST_F(SegRunTest, BestErrFallsBack) {
  testing::SegRunView run =
      *Build({"http://a.example/f", "http://b.example/f"}, Facts(64 * kMiB)).run;
  auto none = core::AsTaskError(run.BestErr());
  EXPECT_EQ(none->kind, core::ErrorKind::kNetwork);
  EXPECT_EQ(none->op, "read");
  EXPECT_EQ(none->message, "no source can serve the remaining data");
  auto last = core::NewError(core::ErrorKind::kTimeout, "read", "slow");
  run.sources[0]->RecordErr(core::NewError(core::ErrorKind::kNetwork, "read", "reset"));
  run.NoteErr(last);
  EXPECT_EQ(run.BestErr(), core::Error(last));
}

// A host slot refused more often than the retries allow ends the run with the refusal,
// classified as a connect failure of the source's host.
TEST_F(SegRunTest, RefusedHostSlotsEndTheRun) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 5}, {"size", kMiB}}}}));
  // Two retries after the first try make the three slot requests counted at the end.
  Configure({.max_retries = 2});
  // Given an error, the slots refuse each request with it instead of holding the worker.
  auto slots = std::make_shared<HeldSlots>(
      stack_.env().http, core::Errorf("request rate of {} exceeded", "127.0.0.1"));
  Rig& rig = Build({srv_->Url("/f")}, {}, {}, core::Context::Background(), slots);
  // With a single worker the number of slot requests is exactly its number of tries.
  ASSERT_EQ(testing::View(*rig.run).target, 1);
  auto ran = rig.run->Run();
  ASSERT_FALSE(ran);
  auto te = core::As<core::TaskError>(ran.error());
  ASSERT_TRUE(te) << ran.error().Message();
  EXPECT_EQ(te->op, "connect");
  EXPECT_EQ(te->host, "127.0.0.1");
  EXPECT_EQ(slots->calls.load(), 3);
}

// A checkpoint that cannot be saved: warned about once; disk_full and io end the run with that
// error, other failures let it go on, and a pause then still returns the pause.
TEST_F(SegRunTest, CheckpointFailures) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/f"}, {"generate", {{"seed", 4}, {"size", 4 * kMiB}}}}));
  {
    SCOPED_TRACE("disk full");
    // Held workers fetch nothing, so the run can end here only through the failing checkpoint.
    auto slots = std::make_shared<HeldSlots>(stack_.env().http);
    Rig& rig = Build({srv_->Url("/f")}, {}, {}, core::Context::Background(), slots);
    report_->FailSaves(core::NewError(core::ErrorKind::kDiskFull, "write", "no space"));
    auto ran = rig.run->Run();
    ASSERT_FALSE(ran);
    auto te = core::As<core::TaskError>(ran.error());
    ASSERT_TRUE(te) << ran.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kDiskFull);
    EXPECT_EQ(report_->Count("saving resume state failed"), 1u);
    // An upper bound only, as the abort may come before every worker has asked for its slot.
    EXPECT_LE(slots->calls.load(), 4);  // 4 MiB in 1 MiB pieces
  }
  {
    SCOPED_TRACE("other failure, then a pause");
    auto slots = std::make_shared<HeldSlots>(stack_.env().http);
    auto [parent, pause] = core::WithCancel(core::Context::Background());
    // The first MiB counts as done. The held workers add nothing to it, so the state saved at the
    // pause must show exactly that much.
    Rig& rig = Build({srv_->Url("/f")}, {}, {{0, kMiB}}, parent, slots);
    // A plain error without a disk or io kind, which the run has to survive.
    report_->FailSaves(core::Error::New("store unavailable"));
    // Run blocks this thread until it ends, so the pause has to come from another one.
    std::thread pauser([&, pause = pause] {
      // Several ticks, so a repeated warning would show.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return report_->SaveCalls() >= 3; }));
      pause();
    });
    auto ran = rig.run->Run();
    // Joined before the first ASSERT, which may leave the test early: destroying a thread that is
    // still joinable ends the whole program.
    pauser.join();
    ASSERT_FALSE(ran);
    // The caller sees the pause and not the failed saves, so a paused transfer is not taken for a
    // broken one.
    EXPECT_EQ(ran.error(), core::ErrCanceled);
    EXPECT_GE(report_->SaveCalls(), 3);
    // The count includes the line from the disk full block above, as both runs write to the same
    // report.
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
