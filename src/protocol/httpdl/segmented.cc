// The supervisor and workers of a segmented transfer, their source choice and error policy.
#include "protocol/httpdl/segmented.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>

#include "core/classify.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/results.h"
#include "segfile/resume_state.h"

namespace dovrik::httpdl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// Works in four steps: start the mirror checks and the workers, loop until the planner has nothing
// left or the context ends, cancel and join every thread, then save the state and choose the
// result.
core::Result<void> SegRun::Run() {
  core::Reporter* rep = job_.report.get();
  const Options& opts = downloader_.options();
  // The floors win over smaller settings: a progress_interval of 100 ms still ticks every 250 ms.
  // The adaptive interval has no floor; only zero or a negative value is replaced, by 2 s.
  tick_every_ = std::max<core::Duration>(opts.progress_interval, 250ms);
  segments_every_ = std::max<core::Duration>(opts.segments_interval, 500ms);
  adapt_every_ = opts.adaptive_interval > core::Duration{0} ? opts.adaptive_interval : 2s;

  if (rep) rep->Phase("downloading");
  int t;
  {
    std::lock_guard lock(mu_);
    t = target_;
  }
  // Called once mu_ is released, because the planner's lock is never taken under it.
  planner_->Split(t);
  // Set before a worker or the ticker can start, as TickAside reads these times without a lock.
  adapt_at_ = Clock::now();
  next_tick_ = Clock::now() + tick_every_;

  // Mirrors are checked on a thread of their own, so that the usable sources start at once. The
  // Notify afterwards matters when no worker is left: Supervise holds back while a source is
  // pending and has to look again when the checks end.
  const bool pending = std::any_of(sources_.begin(), sources_.end(),
                                   [](const auto& s) { return s->state.load() == kStatePending; });
  if (pending) {
    threads_.Go([this] {
      VerifyMirrors();
      Notify();
    });
  }
  if (!planner_->AllDone()) {
    // RunInline returns only when the lone worker leaves, so the loop below may find the transfer
    // already complete.
    if (t == 1) {
      RunInline();
    } else {
      Spawn(t);
    }
  }

  bool finished = planner_->AllDone();
  while (!finished) {
    // An overdue tick gives a wait of zero. Whether a signal, the timeout or a cancel ended the
    // wait makes no difference, since the checks below look at the state itself.
    const auto wait = std::max<Clock::duration>(next_tick_ - Clock::now(), Clock::duration{0});
    (void)wake_.ReceiveFor(ctx_, wait);
    if (ctx_.IsDone()) break;
    const SteadyTime now = Clock::now();
    if (now >= next_tick_) Tick(now, true);
    if (planner_->AllDone()) {
      finished = true;
      break;
    }
    // May last as long as a connection does: with no worker left, Supervise runs one on this
    // thread.
    Supervise(Supervisor::kRunLoop);
  }

  // Cancelling comes before the join, as a mirror check may still be running when the last byte
  // arrives and Wait would otherwise last until it ended by itself.
  cancel_(core::Error::New("transfer finished"));
  threads_.Wait();
  writer_.reset();  // every connection has waited for its last buffer
  if (rep) {
    rep->Progress(planner_->Done(), size_);
    rep->Connections(0);
    rep->Segments(planner_->CoreSegments());
  }
  // Saved after the join, when no worker moves the segments any more. A failed save does not
  // change the result; it is only logged on a pause.
  auto saved = finished ? checkpointer_->SaveFinished() : checkpointer_->Save();

  if (finished) {
    // A mirror's bytes are only as good as the file they end up in.
    if (mirror_bytes_.load() <= 0) return {};
    auto verified = VerifyFinished();
    if (verified) return {};
    // Only a proven mismatch drops the resume state. A check that failed for another reason
    // returns its error and leaves the state in place.
    if (auto te = core::As<core::TaskError>(verified.error());
        te && te->kind == core::ErrorKind::kChecksumMismatch) {
      // The bytes are wrong: a saved state claiming them would have the next run keep them.
      ProbeInfo pi;
      static_cast<ProbeFacts&>(pi) = info_;
      ResetState(requester_, job_, pi, segfile::ControlPath(part_.Path()), true);
    }
    return verified;
  }
  // The parent is asked, not ctx_, which is cancelled by now in every case; only the parent's
  // error tells a pause or stop from the run's own end.
  if (core::Error err = parent_.Err()) {
    if (!saved) {
      requester_.Logf(core::Level::kWarn, "saving resume state on pause failed",
                      {{"error", saved.error().Message()}});
    }
    return core::Fail(std::move(err));
  }
  // The error that aborted the run comes first, then the last one a worker noted; the internal
  // error is left for a run that stopped with neither.
  std::lock_guard lock(mu_);
  if (fatal_) return core::Fail(fatal_);
  if (last_err_) return core::Fail(core::Error(last_err_));
  return core::Fail(
      core::NewError(core::ErrorKind::kInternal, "read", "transfer stopped unexpectedly"));
}

void SegRun::Tick(SteadyTime now, bool on_run_thread) {
  core::Reporter* rep = job_.report.get();
  // Ticks keep their rhythm when slightly late and restart from now when a whole one was missed.
  // With 250 ms and a tick due at 1000, running at 1100 sets 1250, while running at 1600 sets
  // 1850.
  next_tick_ += tick_every_;
  if (next_tick_ <= now) next_tick_ = now + tick_every_;  // ticks missed while busy are dropped
  if (rep) rep->Progress(planner_->Done(), size_);
  const int c = streaming_.load();
  // last_conns_ starts at -1, so the first tick reports the count even when it is 0.
  if (c != last_conns_ && rep) rep->Connections(c);
  if (!last_segments_ || now - *last_segments_ >= segments_every_) {
    if (rep) rep->Segments(planner_->CoreSegments());
    last_segments_ = now;
  }
  if (on_run_thread) {
    Checkpoint();
  } else {
    checkpoint_due_.store(true);
  }
  if (now - adapt_at_ >= adapt_every_) Adapt(now);
  last_conns_ = c;
}

// Runs on the ticker while Run's thread is inside Worker. It can add threads beside a live
// connection when the target has grown, but a run without workers is left to Run's loop.
void SegRun::TickAside() {
  if (ctx_.IsDone()) return;
  Tick(Clock::now(), false);
  if (!planner_->AllDone()) Supervise(Supervisor::kTicker);
}

void SegRun::RunInline() {
  {
    // Worker lowers alive_ when it leaves, so whoever starts one counts it first; Spawn does the
    // same for its threads.
    std::lock_guard lock(mu_);
    alive_ += 1;
  }
  Ticker::Handle ticks = downloader_.ticker().Every(tick_every_, [this] { TickAside(); });
  Worker();
  // The handle is dropped as soon as the worker returns, since the tick fields belong to Run's
  // thread again from here on.
  ticks.Reset();
}

void SegRun::CheckpointIfDue() {
  // The relaxed load keeps the usual case cheap between writes; the exchange lets just one of
  // several workers take the mark.
  if (checkpoint_due_.load(std::memory_order_relaxed) && checkpoint_due_.exchange(false)) {
    Checkpoint();
  }
}

// A failed save is warned about once. A full disk or an I/O error ends the run; after other
// failures the transfer goes on without that checkpoint.
void SegRun::Checkpoint() {
  if (auto saved = checkpointer_->Maybe(); !saved) {
    const core::Error& err = saved.error();
    requester_.WarnOnceKey("ckpt", "saving resume state failed", {{"error", err.Message()}});
    auto te = core::AsTaskError(err);
    if (te->kind == core::ErrorKind::kDiskFull || te->kind == core::ErrorKind::kIO) Abort(te);
  }
}

void SegRun::Spawn(int n) {
  if (n <= 0) return;
  int alive;
  {
    std::lock_guard lock(mu_);
    // Counted before the threads exist, so that another Supervise does not see the gap and fill it
    // twice. The new total matters below: one worker joining a lone one gives 2 and switches the
    // writing over.
    alive = alive_ += n;
  }
  // A second connection writes beyond what the first hashes in order: the digest follows the
  // written prefix from then on, and the connections hand their writes to one thread.
  if (alive > 1) {
    if (digest_) digest_->Follow();
    writer_->Start();
  }
  for (int i = 0; i < n; ++i) {
    try {
      threads_.Go([this] { Worker(); });
      downloader_.CountConnectionThread();
    } catch (const std::system_error& e) {
      // Out of threads: the run goes on with the workers it has; the supervisor tries again.
      {
        std::lock_guard lock(mu_);
        // Takes back the workers that never started: with n = 3 and a failure at i = 1, one runs
        // and 2 are subtracted.
        alive_ -= n - i;
      }
      requester_.WarnOnceKey("spawn", "starting a connection failed", {{"error", e.what()}});
      return;
    }
  }
}

// The first error wins. It is stored before the cancel, so whoever sees the context end finds the
// reason in fatal_; the cancel itself runs outside mu_.
void SegRun::Abort(core::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!fatal_) fatal_ = err;
  }
  cancel_(std::move(err));
}

void SegRun::NoteErr(std::shared_ptr<const core::TaskError> te) {
  std::lock_guard lock(mu_);
  last_err_ = std::move(te);
}

// Stamps the moment a worker left without work or without a slot; Supervise waits
// progress_interval from here before it replaces workers.
void SegRun::IdleExit() {
  std::lock_guard lock(mu_);
  idle_exit_at_ = Clock::now();
}

// Compares the workers running with the target and fills the gap. With no usable source left it
// starts nothing, and ends the run once the last worker is gone and no mirror is pending.
void SegRun::Supervise(Supervisor by) {
  int a, t;
  SteadyTime idle;
  {
    std::lock_guard lock(mu_);
    a = alive_;
    t = target_;
    idle = idle_exit_at_;
  }
  if (a >= t) return;
  int pending = 0, usable = 0;
  for (const auto& s : sources_) {
    const int32_t st = s->state.load();
    if (st == kStatePending) ++pending;
    if (st == kStateUsable) ++usable;
  }
  if (usable > 0) {
    // Without a segment to hand out or split, a new worker would leave again at once.
    if (!planner_->CanSteal()) return;
    // With no worker the pause after an idle exit is skipped, or the transfer would stand still.
    // Otherwise, with a target of 6 and 4 running, 2 start, or just 1 if a spare slot was refused
    // since the last time.
    if (a == 0) {
      // One connection runs on Run's own thread: no thread starts for it.
      if (by == Supervisor::kRunLoop) {
        RunInline();
      } else if (by == Supervisor::kAny) {
        Spawn(1);
      }
    } else if (Clock::now() - idle >= downloader_.options().progress_interval) {
      // Workers that just left for lack of work are not replaced at once; while the host had no
      // slot to spare, one tries for the others.
      Spawn(slot_short_.exchange(false) ? 1 : t - a);
    }
    return;
  }
  // While a mirror is still being verified the run waits for it.
  if (a == 0 && pending == 0 && by != Supervisor::kTicker) Abort(BestErr());
}

// A source's permanent error explains best why nothing can go on, so it goes before the last error
// noted, which may be a passing one.
core::Error SegRun::BestErr() {
  for (const auto& s : sources_) {
    auto te = s->Err();
    if (te && !te->retryable) return te;
  }
  {
    std::lock_guard lock(mu_);
    if (last_err_) return last_err_;
  }
  return core::NewError(core::ErrorKind::kNetwork, "read",
                        "no source can serve the remaining data");
}

// Has three outcomes: an error, an empty optional when no spare slot is free, or the function that
// gives the slot back.
core::Result<std::optional<std::function<void()>>> SegRun::TakeSlot(
    core::HTTPClientFactory& http, const std::string& host, std::shared_ptr<SlotYield>& yield) {
  // exchange returns the old value, so of several workers asking at once exactly one gets the
  // queued slot.
  const bool firm = !firm_held_.exchange(true);
  core::ReleaseFunc fn;
  if (firm) {
    yield = nullptr;
    auto slot = http.Acquire(ctx_, host);
    if (!slot) {
      // Without this reset no later worker could queue, and the run would depend on spare slots
      // alone.
      firm_held_.store(false);
      return core::Fail(slot.error());
    }
    fn = std::move(*slot);
  } else {
    auto spare = http.AcquireSpare(ctx_, host, [yield] { yield->Ask(); });
    if (!spare) return core::Fail(spare.error());
    if (!*spare) return std::optional<std::function<void()>>();
    fn = std::move(**spare);
  }
  // The fetch may give the slot back early; the second call must not free another's slot.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::optional<std::function<void()>>([this, fn = std::move(fn), released, firm] {
    if (released->exchange(true)) return;
    // The slot goes back before firm_held_ is cleared, so the run does not queue for its next firm
    // slot while still holding this one.
    fn();
    if (firm) firm_held_.store(false);
  });
}

// Each round takes a source, a slot and a segment and makes one request, so the target and the
// choice of source are looked at afresh between requests. retired marks the exits where alive_ has
// already been lowered.
void SegRun::Worker() {
  std::shared_ptr<Source> preferred;
  int attempt = 0;
  int progress_mark = 0;  // attempt when bytes last arrived
  double last_speed = 0;
  bool retired = false;
  const auto& http = job_.env.http ? job_.env.http : requester_.env().http;

  while (!ctx_.IsDone()) {
    CheckpointIfDue();
    if (RetireIfOverTarget()) {
      retired = true;
      break;
    }
    std::shared_ptr<Source> src = PickSource(preferred);
    preferred = src;
    // No source is usable, or each usable one is at its host's cap or far slower than the best.
    // The supervisor decides later whether to start a worker again.
    if (!src) {
      IdleExit();
      break;
    }

    std::string host = src->DataHost();
    if (host.empty()) host = src->acquire_host;
    auto yield = std::make_shared<SlotYield>();
    auto slot = TakeSlot(*http, host, yield);
    if (slot && !*slot) {
      // Every slot of the host is taken: the supervisor tries again later.
      slot_short_.store(true);
      IdleExit();
      break;
    }
    if (!slot) {
      if (ctx_.IsDone()) break;
      auto te = core::ClassifyNetError(slot.error(), "connect", host);
      NoteErr(te);
      // With max_retries at 3, the first three failures wait and try again and the fourth aborts
      // the whole run. Failed fetches may raise the same counter.
      if (++attempt > cfg_.max_retries) {
        Abort(te);
        break;
      }
      const core::Duration delay = Backoff(cfg_.base_delay, cfg_.max_delay, attempt);
      requester_.NoteRetry(*te, delay, attempt, host);
      if (!SleepCtx(ctx_, delay)) break;
      continue;
    }
    std::function<void()> release = std::move(**slot);

    // The segment is taken only after the slot, so none lies idle while a worker waits in the
    // host's queue.
    segfile::Segment* seg = planner_->Acquire(MayStealFor(*src));
    if (seg) {
      src->active.fetch_add(1);
      const SteadyTime t0 = Clock::now();
      auto [n, err] = Fetch(src, seg, release, yield.get());
      const std::chrono::duration<double> took = Clock::now() - t0;
      // Short fetches keep the former speed, as connection set-up would dominate them. 1 MiB in
      // 0.5 s gives 2097152 bytes per second.
      if (n >= kSpeedSampleBytes && took.count() > 0) last_speed = n / took.count();
      src->active.fetch_sub(1);
      release();
      planner_->Release(seg);
      // Bytes restart the backoff but not the count: a server that cuts every answer short
      // must not keep a run going without end.
      if (n > 0) progress_mark = attempt;
      if (!err) continue;
      if (ctx_.IsDone()) break;
      // Tested before Handle, so that giving a slot back is not counted as a failed attempt.
      if (core::Is(err, ErrYielded)) {
        // The host's slot went to another caller; the supervisor tries again later.
        requester_.Logf(core::Level::kDebug, "connection given back to another request of the host",
                        {{"host", host}});
        IdleExit();
        break;
      }
      if (core::Is(err, ErrPreempted) && sources_.size() == 1) {
        IdleExit();  // the faster connection takes the remainder
        break;
      }
      auto [action, delay] = Handle(src, err, n, attempt, progress_mark);
      // Keeps attempt minus progress_mark from going negative in a later backoff: attempt set back
      // to 0 with a mark of 3 lowers the mark to 0.
      progress_mark = std::min(progress_mark, attempt);  // a switch of source starts a new count
      if (action == Action::kRetry) {
        if (!SleepCtx(ctx_, delay)) break;
        continue;
      }
      if (action == Action::kSwitch) {
        // With preferred cleared, the source just left loses its exemption from the host cap in
        // PickSource.
        preferred = nullptr;
        continue;
      }
      retired = action == Action::kRetire;
      break;
    }

    // Nothing to acquire: the slot goes back before any waiting. Then the worker tries to take
    // over from a slow source, and failing that the tail of a running request.
    release();
    if (PreemptSlow(*src)) {
      if (!SleepCtx(ctx_, 20ms)) break;
      continue;
    }
    auto [taken, wait] = PreemptTail(last_speed);
    if (!taken) {
      if (wait) {
        if (!SleepCtx(ctx_, 100ms)) break;
        continue;
      }
      IdleExit();
      break;
    }
    // The next Acquire hands over the remainder once the slow request has let go of it.
    const SteadyTime until = Clock::now() + 2s;
    bool live = true;
    while (live && InflightHas(taken) && Clock::now() < until) live = SleepCtx(ctx_, 5ms);
    // The remainder can be acquired only after planner_->Release, which the other worker calls
    // once its Fetch has returned; the short extra wait gives it time to get there.
    if (!live || !SleepCtx(ctx_, 5ms)) break;
  }

  if (!retired) {
    std::lock_guard lock(mu_);
    --alive_;
  }
  // Comes after the count is lowered, so the supervisor it wakes sees that this worker is gone.
  Notify();
}

// Zero means that no usable source has a measured speed yet.
double SegRun::BestSpeed() {
  double best = 0;
  for (const auto& s : sources_) {
    if (s->state.load() == kStateUsable) best = std::max(best, s->PerConnSpeed());
  }
  return best;
}

// Picks the highest speed / (active + 1). With 8 MB/s and 3 active (score 2) against 3 MB/s and
// none active (score 3), the slower source is chosen. On equal scores the earlier one in the list
// stays.
std::shared_ptr<Source> SegRun::PickSource(const std::shared_ptr<Source>& preferred) {
  if (sources_.size() == 1)
    return sources_[0]->state.load() == kStateUsable ? sources_[0] : nullptr;
  const double best = BestSpeed();
  std::shared_ptr<Source> chosen;
  double chosen_score = 0;
  for (const auto& s : sources_) {
    if (s->state.load() != kStateUsable) continue;
    const int cap = downloader_.hosts()->Cap(s->label);
    const int active = s->active.load();
    // A worker may stay with the source it used last even at the cap; that source gets no bonus in
    // the score.
    if (cap > 0 && active >= cap && s != preferred) continue;
    double speed = s->PerConnSpeed();
    if (speed > 0 && best > 4 * speed) continue;
    // An unmeasured source counts as fast as the best, so that it gets tried. The floor of 1.0
    // lets the load alone decide while nothing is measured.
    if (speed == 0) speed = std::max(best, 1.0);
    const double score = speed / (active + 1);
    if (!chosen || score > chosen_score) {
      chosen = s;
      chosen_score = score;
    }
  }
  return chosen;
}

// Uses the same factor of four as PickSource: with a best of 8 MB/s, a source at 2 may split
// another's segment and one at 1.9 may not. Unmeasured sources may.
bool SegRun::MayStealFor(const Source& src) {
  if (sources_.size() == 1) return true;
  const double speed = src.PerConnSpeed();
  const double best = BestSpeed();
  return speed == 0 || best == 0 || 4 * speed >= best;
}

std::pair<Action, core::Duration> SegRun::Handle(const std::shared_ptr<Source>& src,
                                                 const core::Error& err, int64_t written,
                                                 int& attempt, int progress_mark) {
  auto te = core::AsTaskError(err);
  const bool other_usable = std::any_of(sources_.begin(), sources_.end(), [&](const auto& s) {
    return s != src && s->state.load() == kStateUsable;
  });
  PolicyInput in{.err = err,
                 .task = te.get(),
                 .written = written,
                 .attempt = attempt,
                 .max_retries = cfg_.max_retries,
                 .max_delay = cfg_.max_delay,
                 .source_streaming = src->streaming.load(),
                 .single_source = sources_.size() == 1,
                 .other_usable = other_usable};
  PolicyDecision decision;
  {
    // Reading the counts, deciding and writing them back happen under one lock; otherwise two
    // workers failing together would decide from the same numbers and one change would be lost.
    std::lock_guard lock(mu_);
    in.alive = alive_;
    in.target = target_;
    in.budget = budget_;
    decision = Decide(in);
    alive_ = decision.alive;
    target_ = decision.target;
    budget_ = decision.budget;
    if (decision.record) last_err_ = te;
    if (decision.throttled) {
      downloader_.hosts()->ObserveThrottle(src->label, in.source_streaming,
                                           static_cast<int>(te->code), te->RetryAfter());
      throttled_at_ = Clock::now();
    }
  }
  // Done after the block, because a source's lock is never taken while mu_ is held.
  if (decision.record) src->RecordErr(te);
  // Takes the source away from every worker, since PickSource accepts only usable ones.
  if (decision.fail_source) src->state.store(kStateFailed);
  attempt = decision.attempt;
  // Bytes received shorten the wait: at attempt 5 with a mark of 3, the backoff is that of a
  // second attempt.
  const core::Duration delay =
      decision.backoff ? Backoff(cfg_.base_delay, cfg_.max_delay, decision.attempt - progress_mark)
                       : decision.delay;

  if (!decision.log.empty()) {
    core::StringMap attrs = {{"host", src->label}};
    if (decision.throttled) {
      attrs["connections"] = std::to_string(in.source_streaming);
      attrs["status"] = std::to_string(te->code);
    } else if (decision.action == Action::kRetry) {
      attrs["attempt"] = std::to_string(decision.attempt);
      attrs["delay"] = core::FormatDuration(delay);
      attrs["delayMs"] = core::DelayMsText(delay);
      attrs["error"] = te->Message();
    } else {
      attrs["error"] = te->Message();
    }
    requester_.Logf(decision.log_level, decision.log, attrs);
  }
  // An immediate retry after a changed request (an answered challenge, a recheck) is no failure.
  if (decision.action == Action::kRetry && job_.report && !core::Is(err, ErrRetryNow)) {
    job_.report->Retrying(*te, delay);
  }
  // The sentinels end the run as they are; every other failure as its task error.
  if (decision.abort) Abort(decision.record ? core::Error(te) : err);
  return {decision.action, delay};
}

// The channel holds one signal. A send that finds it full can be dropped, since the one already
// waiting makes Run's loop check everything anyway.
void SegRun::Notify() { wake_.TrySend(true); }

}  // namespace dovrik::httpdl
