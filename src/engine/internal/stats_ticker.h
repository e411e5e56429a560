// The engine's once-a-second loop: the global statistics (counted again only when the live table
// changed, with the finished tasks that are no longer live counted from the store), their speed
// samples and stats event, the trailing progress events, the slow-server check, and the periodic
// flush of dirty entries and day counters. No lock of its own: its counts are guarded by the
// table's mu, and the stored counts are read under the writer's persist_mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/internal/persistence.h"
#include "engine/stats.h"
#include "engine/task_log_writer.h"

namespace dovrik::bandwidth {
class Manager;
}

namespace dovrik::config {
class Manager;
}

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {
struct EngineTesting;
}

namespace dovrik::engine::internal {

class QueueBook;
class Scheduler;

// What a tick asks of the runs. The runs are made after the ticker, which they need, so they hand
// themselves over once both exist.
class TickedRuns {
 public:
  // A task.progress event of the entry unless one went out lately (forced: always); the table's
  // mu is held.
  virtual std::optional<core::Event> ProgressEventLocked(Entry& entry, core::Time at, bool forced)
      REQUIRES(live_lock) = 0;
  // Drops a finished, stored entry from memory once its id's lock is free.
  virtual void RetireUnlocked(const std::shared_ptr<Entry>& entry) = 0;

 protected:
  ~TickedRuns() = default;
};

class StatsTicker {
 public:
  struct Durations {
    core::Duration tick;         // between two ticks
    core::Duration flush_every;  // between two flushes
  };
  // The parts the ticker reads, all outliving it; bandwidth may be null.
  struct Parts {
    LiveTable& table;
    TaskWriter& writer;
    Persistence& persist;
    store::Store& store;
    core::Bus& bus;
    Statistics& stats;
    TaskLogWriter& logs;
    QueueBook& book;
    Scheduler& scheduler;
    config::Manager& cfg;
    const core::Clock& clock;
    std::shared_ptr<bandwidth::Manager> bandwidth;
  };

  StatsTicker(Parts parts, Durations durations);
  StatsTicker(const StatsTicker&) = delete;
  StatsTicker& operator=(const StatsTicker&) = delete;
  // The runs whose progress and retiring the ticks see; once, before Start.
  void Attach(TickedRuns& runs) { runs_ = &runs; }

  // Ticks count from started, the engine's start, so that time that passes before the loop's
  // thread runs is still ticked through.
  void StatsLoop(core::Context ctx, std::chrono::steady_clock::time_point started)
      EXCLUDES(live_lock);
  // The periodic flush (Persistence::Flush) and the statistics' days after it.
  core::Result<void> Flush(const core::Context& ctx, bool closing = false) EXCLUDES(live_lock);
  core::GlobalStats ComputeStats() EXCLUDES(live_lock);

  // For the rest of the engine, under the table's mu (asserted, as the analysis cannot tie the
  // caller's table to this one's). Whether the run's transfer is slow, its warning now added.
  bool SlowServerLocked(Entry& entry, RunCtl& run, const core::Settings& settings)
      REQUIRES(live_lock);
  // A task became finished or left the live table: the next tick counts the stored ones again.
  void TermsChangedLocked() REQUIRES(live_lock);

 private:
  friend struct engine::EngineTesting;

  void RefreshTermCounts(const core::Context& ctx) EXCLUDES(live_lock);
  void TrailingProgress() EXCLUDES(live_lock);
  void CheckSlowServers() EXCLUDES(live_lock);
  bool LimitExplainsLocked(const Entry& entry, const RunCtl& run, const core::Settings& settings,
                           int64_t threshold) const REQUIRES(live_lock);

  LiveTable& table_;
  TaskWriter& writer_;
  Persistence& persist_;
  store::Store& store_;
  core::Bus& bus_;
  Statistics& stats_;
  TaskLogWriter& logs_;
  QueueBook& book_;
  Scheduler& scheduler_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  std::shared_ptr<bandwidth::Manager> bw_;
  const Durations durations_;
  // The runs, for their progress events and the retiring of finished entries: made after the
  // ticker, which they need, and attached by the wiring before the engine starts.
  TickedRuns* runs_ = nullptr;

  // The counts of the live tasks as of counted_at_ (the table's count of changes).
  uint64_t counted_at_ GUARDED_BY(live_lock) = ~uint64_t{0};
  core::GlobalStats counted_ GUARDED_BY(live_lock);
  // The stored finished tasks that are not live, counted again when term_dirty_.
  bool term_dirty_ GUARDED_BY(live_lock) = true;
  std::map<core::Status, int64_t> term_counts_ GUARDED_BY(live_lock);
  // Ticks completed, for tests that must know a tick is over.
  std::atomic<uint64_t> passes_ = 0;
};

}  // namespace dovrik::engine::internal
