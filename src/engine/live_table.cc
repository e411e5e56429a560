/*
 * Keeps the live entries by id, with a second index of those that have a run, and reports changes
 * of an entry to changes_. ForEach walks the table in slices and lets the lock go between them,
 * while RequestLock counts callers that found the lock taken, so that the walk knows when to make
 * way.
 */
#include "engine/internal/live_table.h"

#include <iterator>
#include <optional>
#include <thread>

#include "engine/steady.h"

namespace dovrik::engine::internal {

std::shared_ptr<Entry> LiveTable::Find(const core::TaskID& id) const {
  core::MutexLock lock(mu());
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

void LiveTable::MakeLiveLocked(const std::shared_ptr<Entry>& entry) {
  entry->changes = &changes_;
  if (auto replaced = PutOwnKey(tasks_, entry->id, entry)) {
    replaced->live = false;
    changes_.List(*replaced);
  }
  entry->live = true;
  changes_.Raise(*entry);
}

void LiveTable::DropLocked(Map::iterator it) {
  it->second->live = false;
  // Raised before the erase, as the map may hold the last reference to the entry.
  changes_.Raise(*it->second);
  tasks_.erase(it);
}

std::vector<std::shared_ptr<Entry>> LiveTable::TakeTouchedLocked() {
  std::vector<std::shared_ptr<Entry>> out;
  out.swap(changes_.touched);
  for (const auto& entry : out) entry->touched = false;
  return out;
}

void LiveTable::StartRunLocked(const std::shared_ptr<Entry>& entry,
                               const std::shared_ptr<RunCtl>& run) {
  entry->run = run;
  PutOwnKey(running_, entry->id, entry);
  changes_.Raise(*entry);
}

void LiveTable::ClearRunLocked(Entry& entry) {
  changes_.Raise(entry);
  entry.run.reset();
  UnindexRunLocked(entry);
}

void LiveTable::UnindexRunLocked(const Entry& entry) {
  // Another entry may have taken this id since; comparing pointers keeps its index in place.
  if (auto it = running_.find(entry.id); it != running_.end() && it->second.get() == &entry) {
    running_.erase(it);
  }
}

void LiveTable::ForEach(const std::function<void(const std::shared_ptr<Entry>&)>& fn) {
  std::optional<core::TaskID> walked;  // the last id of the previous slice
  for (;;) {
    {
      core::MutexLock lock(mu());
      // Searching by id works even when the entry walked last was removed between slices.
      auto it = walked ? tasks_.upper_bound(*walked) : tasks_.begin();
      for (size_t n = 0; it != tasks_.end() && n < kSlice; ++it, ++n) fn(it->second);
      if (it == tasks_.end()) return;
      walked = std::prev(it)->first;
    }
    auto until = std::chrono::steady_clock::now() + Steady(let_requests_in_);
    // Ends early once no request waits, and at the deadline in any case, so steady requests cannot
    // stall the walk.
    while (requests_waiting_.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

RequestLock::RequestLock(const LiveTable& table) : mu_(table.mu_) {
  if (mu_.TryLock()) return;
  table.requests_waiting_.fetch_add(1);
  mu_.Lock();
  table.requests_waiting_.fetch_sub(1);
}

RequestLock::~RequestLock() { mu_.Unlock(); }

}  // namespace dovrik::engine::internal
