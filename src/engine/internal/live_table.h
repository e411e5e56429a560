// The live task table: every task that may still change, by id, the index of those that have a
// run, the count of changes that lets periodic work skip a table that did not move, and the locks
// that guard them: mu_, held only briefly, and the per-task locks held through each operation on
// one task (taken before mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/task.h"
#include "core/thread_annotations.h"
#include "engine/entry.h"
#include "engine/keyed_mutex.h"

namespace dovrik::engine {
struct EngineTesting;
}

namespace dovrik::engine::internal {

// Makes value the map's value under key, which takes the held key's place: a key that refers into
// its value (an entry's own id) moves with the entry that replaces another of the same id, so the
// replaced one may go. A key past every one held (the recovery's, in order) goes in at the end in
// constant time. Returns the value replaced, if any.
template <class Map>
typename Map::mapped_type PutOwnKey(Map& map, const typename Map::key_type& key,
                                    const typename Map::mapped_type& value) {
  if (map.empty() || map.key_comp()(map.rbegin()->first, key)) {
    map.emplace_hint(map.end(), key, value);
    return {};
  }
  auto [it, fresh] = map.try_emplace(key, value);
  if (fresh) return {};
  auto node = map.extract(it);
  typename Map::mapped_type replaced = std::move(node.mapped());
  node.key() = key;
  node.mapped() = value;
  map.insert(std::move(node));
  return replaced;
}

class LiveTable {
 public:
  // Keyed by the entry's own id: a task's id is held once however many tables list it.
  using Map = std::map<std::string_view, std::shared_ptr<Entry>, std::less<>>;
  // Live entries walked per hold of mu_ by the walks over all of them.
  static constexpr size_t kSlice = 128;

  // Guards the table, every live Entry and RunCtl (see entry.h) and the engine's live state.
  core::Mutex& mu() const RETURN_CAPABILITY(live_lock) { return mu_; }
  // One task's lock, held through each operation on that task.
  KeyedMutex& id_locks() { return id_locks_; }

  Map& tasks() REQUIRES(live_lock) { return tasks_; }
  const Map& tasks() const REQUIRES(live_lock) { return tasks_; }
  const Map& running() const REQUIRES(live_lock) { return running_; }
  // Raised by every change of a live entry, its run, and the table itself.
  uint64_t ChangesLocked() const REQUIRES(live_lock) { return changes_.count; }
  // The entries changed since the last call (each once, the dropped ones too): the scheduler's
  // index takes them.
  std::vector<std::shared_ptr<Entry>> TakeTouchedLocked() REQUIRES(live_lock);
  // Raised by every change of the queue table, whose queues order the queued tasks.
  void QueuesChangedLocked() REQUIRES(live_lock) { ++queue_changes_; }
  uint64_t QueueChangesLocked() const REQUIRES(live_lock) { return queue_changes_; }

  // The live entry of the id (null: none).
  std::shared_ptr<Entry> Find(const core::TaskID& id) const EXCLUDES(live_lock);
  // The entry becomes the live one of its id; Drop lets it leave the table.
  void MakeLiveLocked(const std::shared_ptr<Entry>& entry) REQUIRES(live_lock);
  void DropLocked(Map::iterator it) REQUIRES(live_lock);
  // The entry's run begins (run set, indexed as running) or ends (cleared, out of the index).
  void StartRunLocked(const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run)
      REQUIRES(live_lock);
  void ClearRunLocked(Entry& entry) REQUIRES(live_lock);
  // The entry leaves the running index, its run left as it is (a removal that took it over).
  void UnindexRunLocked(const Entry& entry) REQUIRES(live_lock);

  // Calls fn under mu_ on every live entry, kSlice at a time, letting the lock go between slices so
  // that requests are not held up by a walk over a large table.
  void ForEach(const std::function<void(const std::shared_ptr<Entry>&)>& fn) EXCLUDES(live_lock);

 private:
  friend class RequestLock;
  friend struct engine::EngineTesting;

  mutable core::Mutex mu_;
  KeyedMutex id_locks_;  // taken before mu_, never under it
  Map tasks_ GUARDED_BY(live_lock);
  Map running_ GUARDED_BY(live_lock);
  LiveChanges changes_ GUARDED_BY(live_lock);
  uint64_t queue_changes_ GUARDED_BY(live_lock) = 0;
  // Requests waiting for mu_ (RequestLock), and how long a walk waits between two slices for
  // them at most.
  mutable std::atomic<int> requests_waiting_{0};
  core::Duration let_requests_in_ = std::chrono::milliseconds(5);
};

// Holds the table's mu_ for a request that reads live tasks. A request that has to wait is
// counted, so that a walk over every live task lets it in between slices: a plain lock let the
// walking thread take it straight back, and a request waited for the whole walk.
class SCOPED_CAPABILITY RequestLock {
 public:
  explicit RequestLock(const LiveTable& table) ACQUIRE(live_lock);
  ~RequestLock() RELEASE();
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;

 private:
  core::Mutex& mu_;
};

}  // namespace dovrik::engine::internal
