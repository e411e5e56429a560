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
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/results.h"
#include "segfile/resume_state.h"

namespace dovrik::httpdl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Kinds no retry can mend: the local disk or our own logic failed.
bool FatalKind(core::ErrorKind kind) {
  return kind == core::ErrorKind::kIO || kind == core::ErrorKind::kInternal ||
         kind == core::ErrorKind::kDiskFull || kind == core::ErrorKind::kPermission;
}

// A server that refuses more connections than it tolerates answers like this.
bool Throttling(const core::TaskError& te, const core::Error& err) {
  return te.code == 429 || te.code == 503 || te.kind == core::ErrorKind::kConnectionRefused ||
         IsResetOrRefused(err);
}

}  // namespace

core::Error SegRun::Run() {
  core::Reporter* rep = job.report.get();
  const Options& opts = d.options();
  const core::Duration tick = std::max<core::Duration>(opts.progress_interval, 250ms);
  const core::Duration seg_every = std::max<core::Duration>(opts.segments_interval, 500ms);
  const core::Duration adapt_every =
      opts.adaptive_interval > core::Duration{0} ? opts.adaptive_interval : 2s;

  if (rep) rep->Phase("downloading");
  int t;
  {
    std::lock_guard lock(mu);
    t = target;
  }
  pl->Split(t);
  adapt_at = Clock::now();
  if (!pl->AllDone()) Spawn(t);
  const bool pending = std::any_of(srcs.begin(), srcs.end(),
                                   [](const auto& s) { return s->state.load() == kStatePending; });
  if (pending) {
    wg.Go([this] {
      VerifyMirrors();
      Notify();
    });
  }

  int last_conns = -1;
  std::optional<SteadyTime> last_segments;
  SteadyTime next_tick = Clock::now() + tick;
  bool finished = pl->AllDone();
  while (!finished) {
    const auto wait = std::max<Clock::duration>(next_tick - Clock::now(), Clock::duration{0});
    (void)wake.ReceiveFor(ctx, wait);
    if (ctx.IsDone()) break;
    const SteadyTime now = Clock::now();
    if (now >= next_tick) {
      next_tick += tick;
      if (next_tick <= now) next_tick = now + tick;  // ticks missed while busy are dropped
      if (rep) rep->Progress(pl->Done(), size);
      const int c = streaming.load();
      if (c != last_conns && rep) rep->Connections(c);
      if (!last_segments || now - *last_segments >= seg_every) {
        if (rep) rep->Segments(pl->CoreSegments());
        last_segments = now;
      }
      if (auto [saved, err] = ckpt->Maybe(); err) {
        rq.WarnOnceKey("ckpt", "saving resume state failed", {{"error", err.Message()}});
        auto te = core::AsTaskError(err);
        if (te->kind == core::ErrorKind::kDiskFull || te->kind == core::ErrorKind::kIO) Abort(te);
      }
      if (now - adapt_at >= adapt_every) Adapt(now);
      last_conns = c;
    }
    if (pl->AllDone()) {
      finished = true;
      break;
    }
    Supervise();
  }

  cancel(core::Error::New("transfer finished"));
  wg.Wait();
  if (rep) {
    rep->Progress(pl->Done(), size);
    rep->Connections(0);
    rep->Segments(pl->CoreSegments());
  }
  auto saved = ckpt->Save();

  if (finished) {
    // A mirror's bytes are only as good as the file they end up in.
    if (mirror_bytes.load() <= 0) return {};
    core::Error bad = VerifyFinished();
    if (auto te = core::As<core::TaskError>(bad);
        te && te->kind == core::ErrorKind::kChecksumMismatch) {
      // The bytes are wrong: a saved state claiming them would have the next run keep them.
      ProbeInfo pi;
      static_cast<ProbeFacts&>(pi) = info;
      ResetState(rq, job, pi, segfile::ControlPath(pf.Path()), true);
    }
    return bad;
  }
  if (core::Error err = parent.Err()) {
    if (!saved) {
      rq.Logf(core::Level::kWarn, "saving resume state on pause failed",
              {{"error", saved.error().Message()}});
    }
    return err;
  }
  std::lock_guard lock(mu);
  if (fatal) return fatal;
  if (last_err) return last_err;
  return core::NewError(core::ErrorKind::kInternal, "read", "transfer stopped unexpectedly");
}

void SegRun::Spawn(int n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(mu);
    alive += n;
  }
  for (int i = 0; i < n; ++i) {
    try {
      wg.Go([this] { Worker(); });
    } catch (const std::system_error& e) {
      // Out of threads: the run goes on with the workers it has; the supervisor tries again.
      {
        std::lock_guard lock(mu);
        alive -= n - i;
      }
      rq.WarnOnceKey("spawn", "starting a connection failed", {{"error", e.what()}});
      return;
    }
  }
}

void SegRun::Abort(core::Error err) {
  {
    std::lock_guard lock(mu);
    if (!fatal) fatal = err;
  }
  cancel(std::move(err));
}

void SegRun::NoteErr(std::shared_ptr<core::TaskError> te) {
  std::lock_guard lock(mu);
  last_err = std::move(te);
}

void SegRun::IdleExit() {
  std::lock_guard lock(mu);
  idle_exit_at = Clock::now();
}

void SegRun::Supervise() {
  int a, t;
  SteadyTime idle;
  {
    std::lock_guard lock(mu);
    a = alive;
    t = target;
    idle = idle_exit_at;
  }
  if (a >= t) return;
  int pending = 0, usable = 0;
  for (const auto& s : srcs) {
    const int32_t st = s->state.load();
    if (st == kStatePending) ++pending;
    if (st == kStateUsable) ++usable;
  }
  if (usable > 0) {
    if (!pl->CanSteal()) return;
    if (a == 0) {
      Spawn(1);
    } else if (Clock::now() - idle >= d.options().progress_interval) {
      // Workers that just left for lack of work are not replaced at once.
      Spawn(t - a);
    }
    return;
  }
  // While a mirror is still being verified the run waits for it.
  if (a == 0 && pending == 0) Abort(BestErr());
}

core::Error SegRun::BestErr() {
  for (const auto& s : srcs) {
    auto te = s->Err();
    if (te && !te->retryable) return te;
  }
  {
    std::lock_guard lock(mu);
    if (last_err) return last_err;
  }
  return core::NewError(core::ErrorKind::kNetwork, "read",
                        "no source can serve the remaining data");
}

void SegRun::Worker() {
  std::shared_ptr<Source> preferred;
  int attempt = 0;
  double last_speed = 0;
  bool retired = false;
  const auto& http = job.env.http ? job.env.http : rq.env().http;

  while (!ctx.IsDone()) {
    if (RetireIfOverTarget()) {
      retired = true;
      break;
    }
    std::shared_ptr<Source> src = PickSource(preferred);
    preferred = src;
    if (!src) {
      IdleExit();
      break;
    }

    std::string host = src->DataHost();
    if (host.empty()) host = src->acquire_host;
    auto slot = http->Acquire(ctx, host);
    if (!slot) {
      if (ctx.IsDone()) break;
      auto te = core::ClassifyNetError(slot.error(), "connect", host);
      NoteErr(te);
      if (++attempt > cfg.max_retries) {
        Abort(te);
        break;
      }
      if (!SleepCtx(ctx, Backoff(cfg.base_delay, cfg.max_delay, attempt))) break;
      continue;
    }
    // The fetch may give the slot back early; the second call must not free another's slot.
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> release = [fn = std::move(*slot), released] {
      if (!released->exchange(true)) fn();
    };

    segfile::Segment* seg = pl->Acquire(MayStealFor(*src));
    if (seg) {
      src->active.fetch_add(1);
      const SteadyTime t0 = Clock::now();
      auto [n, err] = Fetch(src, seg, release);
      const std::chrono::duration<double> took = Clock::now() - t0;
      if (n >= kSpeedSampleBytes && took.count() > 0) last_speed = n / took.count();
      src->active.fetch_sub(1);
      release();
      pl->Release(seg);
      if (n > 0) attempt = 0;
      if (!err) continue;
      if (ctx.IsDone()) break;
      if (core::Is(err, ErrPreempted) && srcs.size() == 1) {
        IdleExit();  // the faster connection takes the remainder
        break;
      }
      auto [action, delay] = Handle(src, err, n, attempt);
      if (action == Action::kRetry) {
        if (!SleepCtx(ctx, delay)) break;
        continue;
      }
      if (action == Action::kSwitch) {
        preferred = nullptr;
        continue;
      }
      retired = action == Action::kRetire;
      break;
    }

    release();
    if (PreemptSlow(*src)) {
      if (!SleepCtx(ctx, 20ms)) break;
      continue;
    }
    auto [taken, wait] = PreemptTail(last_speed);
    if (!taken) {
      if (wait) {
        if (!SleepCtx(ctx, 100ms)) break;
        continue;
      }
      IdleExit();
      break;
    }
    // The next Acquire hands over the remainder once the slow request has let go of it.
    const SteadyTime until = Clock::now() + 2s;
    bool live = true;
    while (live && InflightHas(taken) && Clock::now() < until) live = SleepCtx(ctx, 5ms);
    if (!live || !SleepCtx(ctx, 5ms)) break;
  }

  if (!retired) {
    std::lock_guard lock(mu);
    --alive;
  }
  Notify();
}

double SegRun::BestSpeed() {
  double best = 0;
  for (const auto& s : srcs) {
    if (s->state.load() == kStateUsable) best = std::max(best, s->PerConnSpeed());
  }
  return best;
}

std::shared_ptr<Source> SegRun::PickSource(const std::shared_ptr<Source>& preferred) {
  if (srcs.size() == 1) return srcs[0]->state.load() == kStateUsable ? srcs[0] : nullptr;
  const double best = BestSpeed();
  std::shared_ptr<Source> chosen;
  double chosen_score = 0;
  for (const auto& s : srcs) {
    if (s->state.load() != kStateUsable) continue;
    const int cap = d.hosts()->Cap(s->label);
    const int active = s->active.load();
    if (cap > 0 && active >= cap && s != preferred) continue;
    double speed = s->PerConnSpeed();
    if (speed > 0 && best > 4 * speed) continue;
    if (speed == 0) speed = std::max(best, 1.0);
    const double score = speed / (active + 1);
    if (!chosen || score > chosen_score) {
      chosen = s;
      chosen_score = score;
    }
  }
  return chosen;
}

bool SegRun::MayStealFor(const Source& src) {
  if (srcs.size() == 1) return true;
  const double speed = src.PerConnSpeed();
  const double best = BestSpeed();
  return speed == 0 || best == 0 || 4 * speed >= best;
}

std::pair<Action, core::Duration> SegRun::Handle(const std::shared_ptr<Source>& src,
                                                 const core::Error& err, int64_t n, int& attempt) {
  constexpr core::Duration kNow{0};
  if (core::Is(err, ErrRetryNow)) return {Action::kRetry, kNow};
  if (core::Is(err, ErrPreempted)) return {Action::kSwitch, kNow};
  if (core::Is(err, ErrRemoteChanged) || core::Is(err, ErrNoRanges)) {
    Abort(err);
    return {Action::kStop, kNow};
  }
  auto te = core::AsTaskError(err);
  if (te->kind == core::ErrorKind::kCanceled) return {Action::kStop, kNow};
  src->RecordErr(te);
  NoteErr(te);
  if (FatalKind(te->kind)) {
    Abort(te);
    return {Action::kStop, kNow};
  }

  // Leaves the run to the other connections: alive and target fall. Caller holds mu.
  auto shed_locked = [this] {
    --alive;
    target = std::max(std::min(target, alive), 1);
  };
  // Gives the source up; the run goes on with another one, or ends with te.
  auto give_up = [&](std::string_view message) -> std::pair<Action, core::Duration> {
    src->state.store(kStateFailed);
    rq.Logf(core::Level::kWarn, message, {{"host", src->label}, {"error", te->Message()}});
    if (AnyUsable()) {
      attempt = 0;
      return {Action::kSwitch, kNow};
    }
    Abort(te);
    return {Action::kStop, kNow};
  };

  if (!te->retryable) return give_up("source failed");

  if (n == 0 && Throttling(*te, err)) {
    int c = 0;
    bool reduced = false;
    {
      std::lock_guard lock(mu);
      c = src->streaming.load();
      if (alive > 1 && c > 0) {
        d.hosts()->ObserveThrottle(src->label, c, static_cast<int>(te->code), te->RetryAfter());
        shed_locked();
        if (srcs.size() == 1) budget = std::max(std::min(budget, c), 1);
        throttled_at = Clock::now();
        reduced = true;
      }
    }
    if (reduced) {
      rq.Logf(core::Level::kInfo, "server limits connections, reducing",
              {{"host", src->label},
               {"connections", std::to_string(c)},
               {"status", std::to_string(te->code)}});
      return {Action::kRetire, kNow};
    }
  }

  if (++attempt <= cfg.max_retries) {
    core::Duration delay = Backoff(cfg.base_delay, cfg.max_delay, attempt);
    if (te->retry_after_ms > 0) {
      const core::Duration after = te->RetryAfter();
      if (after > cfg.max_delay) {
        {
          std::lock_guard lock(mu);
          if (alive > 1) {
            shed_locked();
            return {Action::kRetire, kNow};
          }
        }
        Abort(te);  // alone: the engine may wait that long, a worker may not
        return {Action::kStop, kNow};
      }
      delay = after;
    }
    rq.Logf(core::Level::kDebug, "retrying",
            {{"host", src->label},
             {"attempt", std::to_string(attempt)},
             {"delay", core::FormatDuration(delay)},
             {"error", te->Message()}});
    return {Action::kRetry, delay};
  }
  {
    std::lock_guard lock(mu);
    if (src->streaming.load() > 0 && alive > 1) {
      shed_locked();  // the source keeps serving the other connections
      return {Action::kRetire, kNow};
    }
  }
  return give_up("source failed after retries");
}

void SegRun::Notify() { wake.TrySend(true); }

bool SegRun::AnyUsable() {
  return std::any_of(srcs.begin(), srcs.end(),
                     [](const auto& s) { return s->state.load() == kStateUsable; });
}

}  // namespace dovrik::httpdl
