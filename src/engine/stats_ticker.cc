// The once-a-second loop of the engine: the global statistics and their event, the trailing
// progress events, the slow-server check and the periodic flush.

#include <algorithm>

#include "bandwidth/manager.h"
#include "engine/internal/scheduler.h"
#include "engine/internal/stats_ticker.h"
#include "engine/steady.h"
#include "store/store.h"

namespace dovrik::engine::internal {

// runs_ isn't among the parts; Flush and TrailingProgress go through it, so it must be set before
// either runs.
StatsTicker::StatsTicker(Parts parts, Durations durations)
    : table_(parts.table),
      writer_(parts.writer),
      persist_(parts.persist),
      store_(parts.store),
      bus_(parts.bus),
      stats_(parts.stats),
      logs_(parts.logs),
      book_(parts.book),
      scheduler_(parts.scheduler),
      cfg_(parts.cfg),
      clock_(parts.clock),
      bw_(std::move(parts.bandwidth)),
      durations_(durations) {}

// Needs the table's lock, under which RefreshTermCounts reads and clears the flag. The counts
// themselves are read from the store on a later pass.
void StatsTicker::TermsChangedLocked() { term_dirty_ = true; }

// Runs until SleepUntil reports false. Deadlines are counted from started and not from the time of
// waking, so a late wake-up is made good: with a one-second tick, a 20-second jump of the clock
// gives 20 passes.
void StatsTicker::StatsLoop(core::Context ctx, std::chrono::steady_clock::time_point started) {
  auto last_flush = started;
  auto next = started + Steady(durations_.tick);
  while (clock_.SleepUntil(ctx, next)) {
    next += Steady(durations_.tick);
    // Comes before ComputeStats so that the picture published in this pass already uses the fresh
    // stored counts.
    RefreshTermCounts(ctx);
    core::GlobalStats stats = ComputeStats();
    // The sample is taken from stats before it is moved into the event below.
    stats_.PushSample(core::SpeedSample{
        .t = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
                 .count(),
        .down = stats.download_speed,
        .up = stats.upload_speed});
    core::Event ev;
    ev.type = core::kEventStats;
    ev.stats = std::move(stats);
    bus_.Publish(std::move(ev));
    TrailingProgress();
    CheckSlowServers();
    auto now = clock_.Steady();
    if (now - last_flush >= Steady(durations_.flush_every)) {
      (void)Flush(ctx);
      // Set whether or not the flush succeeded, so a failing store is tried again after a full
      // interval and not on every tick.
      last_flush = now;
    }
    // Raised last: whoever sees the count reach n knows that n passes have finished, slow-server
    // check included.
    passes_.fetch_add(1);
  }
}

core::Result<void> StatsTicker::Flush(const core::Context& ctx, bool closing) {
  auto r = persist_.Flush(
      ctx, closing, [this](const std::shared_ptr<Entry>& entry) { runs_->RetireUnlocked(entry); });
  // The day counters are flushed even when the task records failed; if both fail, the error of the
  // records is returned.
  auto days = stats_.FlushDays(ctx);
  if (!r) return r;
  return days;
}

void StatsTicker::TrailingProgress() {
  std::vector<core::Event> events;
  {
    // Events are collected under the table's lock and published after it is released, so the bus
    // is never called with the lock held here.
    core::MutexLock lock(table_.mu());
    // The progress event names the state's own reference to the same table.
    core::Time now = clock_.Now();
    for (auto& [id, entry] : table_.running()) {
      if (!entry->prog_dirty) continue;
      if (auto ev = runs_->ProgressEventLocked(*entry, now, false)) events.push_back(std::move(*ev));
    }
  }
  for (auto& ev : events) bus_.Publish(std::move(ev));
}

void StatsTicker::RefreshTermCounts(const core::Context& ctx) {
  {
    core::MutexLock lock(table_.mu());
    if (!term_dirty_) return;
    // Cleared before the store is read: a change that arrives during the read sets it again, and
    // the next pass reads once more. Clearing it afterwards would lose that change.
    term_dirty_ = false;
  }
  core::Result<std::vector<core::Queue>> queues = core::Fail(core::Error::New("unset"));
  {
    // The store is read under the writer's persist lock, without the table's lock, so the live
    // table stays usable meanwhile.
    core::MutexLock persist(writer_.persist_mu());
    queues = store_.Queues().ListQueues(ctx);
  }
  if (!queues) {
    core::MutexLock lock(table_.mu());
    // The old counts stay in use after a failed read, and the flag makes the next pass try again.
    term_dirty_ = true;
    return;
  }
  int64_t completed = 0, failed = 0;
  for (const auto& q : *queues) {
    if (auto it = q.counts.find(core::Status::kCompleted); it != q.counts.end())
      completed += it->second;
    if (auto it = q.counts.find(core::Status::kFailed); it != q.counts.end()) failed += it->second;
  }
  core::MutexLock lock(table_.mu());
  for (const auto& [id, entry] : table_.tasks()) {
    // The stored status decides here, not the live one, because the store counted the task by it.
    // With 10 stored as completed and one of them queued again, 9 remain here and the live entry
    // counts as queued.
    auto view = entry->stored.load();
    if (view->status == core::Status::kCompleted) --completed;
    if (view->status == core::Status::kFailed) --failed;
  }
  term_counts_[core::Status::kCompleted] = completed;
  term_counts_[core::Status::kFailed] = failed;
}

core::GlobalStats StatsTicker::ComputeStats() {
  core::GlobalStats s;
  core::Time now = clock_.Now();
  {
    core::MutexLock lock(table_.mu());
    // The change number is compared and saved under the same lock as the count, so no change can
    // slip in between.
    if (counted_at_ != table_.ChangesLocked()) {
      // Some live entry changed since the last count: only then are they all counted again.
      counted_ = core::GlobalStats();
      core::GlobalStats& c = counted_;
      for (const auto& [id, entry] : table_.tasks()) {
        ++c.total;
        switch (entry->t->status) {
          case core::Status::kPaused:
            ++c.paused;
            break;
          case core::Status::kQueued:
            ++c.queued;
            break;
          case core::Status::kActive:
          case core::Status::kProcessing:
            ++c.active;
            break;
          case core::Status::kFailed:
            ++c.failed;
            break;
          case core::Status::kSeeding:
            ++c.seeding;
            break;
          case core::Status::kWaiting:
          case core::Status::kScheduled:
            ++c.waiting;
            break;
          case core::Status::kCompleted:
            ++c.completed;
            break;
        }
      }
      counted_at_ = table_.ChangesLocked();
    }
    // Works on a copy: speeds, connections and stored counts are added to s alone, and the cached
    // live counts can be reused on the next tick.
    s = counted_;
    for (const auto& [id, entry] : table_.running()) {
      const RunCtl* run = entry->run.get();
      // A closed run, or one without a meter, adds no download speed, but its upload speed and
      // connections still count.
      if (!run->closed.load() && run->meter) s.download_speed += run->meter->Rate();
      s.upload_speed += run->up_speed;
      s.connections += entry->t->connections;
    }
    auto term = [&](core::Status st) REQUIRES(live_lock) {
      auto it = term_counts_.find(st);
      // The subtraction of live entries can go below zero when the table moved on after the store
      // was read; such a count is taken as 0.
      return it == term_counts_.end() ? 0 : std::max<int64_t>(0, it->second);
    };
    s.completed += term(core::Status::kCompleted);
    s.failed += term(core::Status::kFailed);
    s.total += term(core::Status::kCompleted) + term(core::Status::kFailed);
    s.online = scheduler_.OnlineLocked();
    s.metered = scheduler_.MeteredLocked();
  }
  // Called after the table's lock is released; the statistics take their own.
  stats_.FillTotals(now, s);
  if (bw_) s.effective_limit = bw_->EffectiveLimit();
  return s;
}

}  // namespace dovrik::engine::internal
