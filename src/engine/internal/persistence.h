// The live table's side of persistence: the change batch every status change goes through (its
// copies saved first, its events published after, in order), a batch handed to a write already
// under way, retries of failed writes, and the periodic flush of dirty entries.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_bus.h"
#include "core/events.h"
#include "core/thread_annotations.h"
#include "engine/internal/live_table.h"
#include "engine/internal/task_writer.h"

namespace dovrik::engine {
struct EngineTesting;
}

namespace dovrik::engine::internal {

class Persistence;

// One batch of task changes made under the table's mu: the changed copies are saved first and
// their events published after, in order, once the table's mu is released (Commit). Deques, since
// a pass may change thousands of tasks under the mu, and a growing vector moved every earlier copy
// there each time.
struct ChangeBatch {
  Persistence* persist = nullptr;
  core::Time now{};
  std::deque<PersistItem> items;
  std::deque<core::Event> events;
  // Events whose public task copy Commit makes from a saved item: (event, item) positions.
  std::vector<std::pair<size_t, size_t>> shown;

  // Under the table's lock: a new version stamped now, a persist item and a task.updated event.
  void Changed(const std::shared_ptr<Entry>& entry) REQUIRES(live_lock);
  // Appends a persist item of the entry's current version without changing it; the periodic
  // flush then leaves that version alone.
  void Save(const std::shared_ptr<Entry>& entry) REQUIRES(live_lock);
  // Under the mu, after Save: an event of the entry whose task is the saved copy made public.
  void Announce(std::string_view type, const std::shared_ptr<Entry>& entry) REQUIRES(live_lock);
  // Makes the public copies of the announced events from the saved items; without the mu.
  void ShowSaved();
  // Without the mu.
  void Commit(const core::Context& ctx);
};

class Persistence {
 public:
  // table, writer and bus outlive it.
  Persistence(LiveTable& table, TaskWriter& writer, core::Bus& bus)
      : table_(table), writer_(writer), bus_(bus) {}

  ChangeBatch Batch(core::Time now) { return ChangeBatch{.persist = this, .now = now}; }
  core::Bus& Bus() { return bus_; }

  // Hands the items to the writer; where that fails, their versions count as not flushed, so that
  // the periodic flush writes them again.
  core::Result<void> PersistOrRetry(const core::Context& ctx, std::vector<PersistItem> items)
      EXCLUDES(live_lock);
  // When a write is under way, hands the batch's items to the group queue and returns true at
  // once: that write's caller writes them next and then publishes the batch's events, in queue
  // order, as Commit would. False, with the batch untouched, when no write is under way.
  bool CommitWithRunningWrite(ChangeBatch& batch);
  // Writes every dirty entry; entries whose write failed are collected again next time. The last
  // flush (closing) also writes versions a change batch took but has not stored yet. retire drops
  // a finished entry whose final state is stored from memory.
  core::Result<void> Flush(const core::Context& ctx, bool closing,
                           const std::function<void(const std::shared_ptr<Entry>&)>& retire)
      EXCLUDES(live_lock);

 private:
  friend struct engine::EngineTesting;

  // The versions of the items count as not flushed: the next flush writes them again.
  void Unflushed(const std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>>& tried)
      EXCLUDES(live_lock);

  LiveTable& table_;
  TaskWriter& writer_;
  core::Bus& bus_;
  // What the periodic flush saw last: the count of changes, and whether a finished entry was
  // left in memory (its final state not stored yet).
  uint64_t flushed_at_changes_ GUARDED_BY(live_lock) = ~uint64_t{0};
  bool finished_left_ GUARDED_BY(live_lock) = false;
};

}  // namespace dovrik::engine::internal
