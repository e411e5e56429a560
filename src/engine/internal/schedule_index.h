// The scheduler's index of the live tasks its passes act on: the queued ones in the order they are
// considered, the waiting and scheduled ones, and those with dependencies. It follows the table
// through the entries every change lists (LiveTable::TakeTouchedLocked), so that a pass costs what
// it acts on: a table of many finished or running tasks is not walked, nor are the queued ones
// sorted again on every pass. Guarded by the table's mu, like the entries it holds; the scheduler
// alone keeps one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/queues.h"
#include "core/task.h"
#include "engine/internal/live_table.h"

namespace dovrik::engine::internal {

class QueueBook;

class ScheduleIndex {
 public:
  // The order in which queued tasks are considered: forced ones, then reconnecting ones, then the
  // others; then by queue (highest priority, lowest order, id; a queue that does not exist counts
  // as priority 0, order 0 and id ""), then by the task's priority (highest first), its age
  // (oldest first) and its id.
  struct Key {
    int cls = 0;
    core::Priority queue_priority = 0;  // negated
    int64_t queue_order = 0;
    std::string queue_id;
    core::Priority priority = 0;  // negated
    core::Time created{};
    std::string_view id;  // the entry's own
    auto operator<=>(const Key&) const = default;
  };
  using Order = std::map<Key, std::shared_ptr<Entry>>;
  using ById = std::map<core::TaskID, std::shared_ptr<Entry>>;

  // The key of the entry under its queue q (null: none).
  static Key KeyOf(const Entry& entry, const core::Queue* q) REQUIRES(live_lock);
  // Every key of the queue of k sorts before this one and every key of a later queue after it.
  static Key AfterQueueOf(const Key& k);

  // Under the table's mu: takes the entries changed since the last call; every queued key is made
  // again when the queue table changed since.
  void Update(LiveTable& table, const QueueBook& book) REQUIRES(live_lock);

  // Without a run and queued, in the order above.
  const Order& Queued() const { return queued_; }
  // The queued ones that a pass considers past a full limit: forced, reconnecting, with
  // dependencies, or of a queue that does not exist.
  const Order& Special() const { return special_; }
  // Without a run, scheduled or waiting.
  const ById& Waking() const { return waking_; }
  // Live with dependencies.
  const ById& WithDeps() const { return with_deps_; }

 private:
  struct Slot {
    std::optional<Key> key;  // set while queued
    bool special = false;
  };

  void Place(const std::shared_ptr<Entry>& entry, const QueueBook& book) REQUIRES(live_lock);
  void Unkey(Slot& slot, const Entry* entry);

  uint64_t queue_changes_ = ~uint64_t{0};
  std::unordered_map<const Entry*, Slot> slots_;
  Order queued_;
  Order special_;
  ById waking_;
  ById with_deps_;
};

}  // namespace dovrik::engine::internal
