/*
 * Keeps the sets that scheduling draws on in step with the live table: queued entries in start
 * order, the special ones among them, entries that are scheduled or waiting, and entries with
 * dependencies. Update takes the entries touched since the last call and hands each to Place,
 * which removes the old key and files the entry again by its present state. The slot remembers the
 * key an entry was filed under, because the entry's own fields may have changed since. The table
 * and the queue book are read through their Locked calls, so the caller must hold the lock.
 */
#include "engine/internal/schedule_index.h"

#include <vector>

#include "engine/internal/queue_book.h"

namespace dovrik::engine::internal {

// Priorities are negated so that higher ones come first in ascending order: 3 becomes -3, before
// 0. A missing queue counts as priority 0, order 0 and an empty id.
ScheduleIndex::Key ScheduleIndex::KeyOf(const Entry& entry, const core::Queue* q) {
  return Key{.cls = entry.force       ? 0
                    : entry.reconnect ? 1
                                      : 2,
             .queue_priority = q != nullptr ? -q->priority : 0,
             .queue_order = q != nullptr ? q->order : 0,
             .queue_id = q != nullptr ? q->id : std::string(),
             .priority = -entry.t->priority,
             .created = entry.t->created_at,
             .id = entry.id};
}

ScheduleIndex::Key ScheduleIndex::AfterQueueOf(const Key& k) {
  // No queue id lies between an id and the same id with a NUL appended.
  return Key{.cls = k.cls,
             .queue_priority = k.queue_priority,
             .queue_order = k.queue_order,
             .queue_id = k.queue_id + '\0'};
}

void ScheduleIndex::Update(LiveTable& table, const QueueBook& book) {
  std::vector<std::shared_ptr<Entry>> touched = table.TakeTouchedLocked();
  if (queue_changes_ != table.QueueChangesLocked()) {
    // Queue priorities and orders are part of the keys: each queued entry is placed again.
    queue_changes_ = table.QueueChangesLocked();
    for (const auto& [key, entry] : queued_) touched.push_back(entry);
  }
  for (const auto& entry : touched) Place(entry, book);
}

void ScheduleIndex::Unkey(Slot& slot, const Entry* entry) {
  if (!slot.key) return;
  // A newer entry of the same id may hold the same key already.
  auto drop = [&](Order& order) {
    if (auto it = order.find(*slot.key); it != order.end() && it->second.get() == entry) {
      order.erase(it);
    }
  };
  drop(queued_);
  if (slot.special) drop(special_);
  slot.key.reset();
  slot.special = false;
}

// An entry that is no longer live fails all three tests, so placing it only takes it out.
void ScheduleIndex::Place(const std::shared_ptr<Entry>& entry, const QueueBook& book) {
  const core::Task& t = *entry->t;
  const bool idle = entry->live && !entry->run;
  const bool queued = idle && t.status == core::Status::kQueued;
  const bool waking =
      idle && (t.status == core::Status::kScheduled || t.status == core::Status::kWaiting);
  const bool deps = entry->live && !t.depends_on.empty();

  auto it = slots_.find(entry.get());
  if (it == slots_.end()) {
    if (!queued && !waking && !deps) return;
    it = slots_.emplace(entry.get(), Slot{}).first;
  }
  Slot& slot = it->second;
  Unkey(slot, entry.get());
  if (queued) {
    const core::Queue* q = book.FindLocked(t.queue_id);
    slot.key = KeyOf(*entry, q);
    // Forced and reconnecting entries, those of a missing queue and those with dependencies are
    // also filed in special_, apart from the plain ones.
    slot.special = slot.key->cls != 2 || q == nullptr || !t.depends_on.empty();
    PutOwnKey(queued_, *slot.key, entry);
    if (slot.special) PutOwnKey(special_, *slot.key, entry);
  }
  // This map and with_deps_ are keyed by id, so an old entry must compare pointers before erasing,
  // or it would remove its replacement.
  if (waking) {
    waking_[entry->id] = entry;
  } else if (auto w = waking_.find(entry->id); w != waking_.end() && w->second == entry) {
    waking_.erase(w);
  }
  if (deps) {
    with_deps_[entry->id] = entry;
  } else if (auto d = with_deps_.find(entry->id); d != with_deps_.end() && d->second == entry) {
    with_deps_.erase(d);
  }
  if (!queued && !waking && !deps) slots_.erase(it);
}

}  // namespace dovrik::engine::internal
