// Queues: the scheduling knobs every task lives under. The cache in queues_ is the engine's view of
// the queue table; only this file changes it once it is loaded. Changes are serialized by
// changes_mu_ and published as queue.updated / queue.removed after the store write.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "bandwidth/manager.h"
#include "core/errors.h"
#include "core/id.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/internal/queue_book.h"
#include "engine/validate.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr auto kQueueOpTimeout = std::chrono::seconds(30);
constexpr size_t kMaxQueueName = 128;
constexpr int64_t kMaxQueueActive = 64;

// Queue and group ids: safe in paths, URLs and log lines without quoting.
bool ValidRecordID(std::string_view id) {
  // The comparison is by byte against ASCII ranges, so accented letters fail. An id of 64 bytes
  // passes and one of 65 does not.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Matching is exact and case-sensitive; the empty value is accepted as well.
bool AfterCompleteValue(std::string_view v) {
  return v.empty() || v == "notify" || v == "shutdown" || v == "sleep" || v == "hibernate" ||
         v == "quit";
}

// Starts from the background context, so only the timeout or the returned cancel function ends the
// operation. Callers run cancel on their early exits too.
std::pair<core::Context, core::CancelFunc> QueueOpContext() {
  return core::WithTimeout(core::Context::Background(), kQueueOpTimeout);
}

}  // namespace

// A blank id gets a generated one, and any other is trimmed before the check: " q1 " becomes "q1",
// while "a b" is refused for its inner space.
core::Result<std::string> SettleRecordID(std::string_view given) {
  std::string id(core::TrimSpace(given));
  if (id.empty()) return core::NewID();
  if (!ValidRecordID(id)) {
    return core::Fail(
        core::InvalidError("id", "letters, digits, '-', '_' and '.' only (at most 64)"));
  }
  return id;
}

// A blank folder is valid and becomes the empty string, without passing through ValidDir.
core::Result<std::string> CleanRecordDir(std::string_view dir) {
  if (core::TrimSpace(dir).empty()) return std::string();
  return ValidDir("dir", dir);
}

internal::QueueBook::QueueBook(const BookParts& parts)
    : table_(parts.table),
      writer_(parts.writer),
      persist_(parts.persist),
      bus_(parts.bus),
      store_(parts.store),
      clock_(parts.clock),
      log_(parts.log),
      bandwidth_(parts.bandwidth),
      stop_timeout_(parts.stop_timeout),
      check_open_(parts.check_open),
      calls_(parts.calls),
      groups_(*this, parts) {}

// The caller holds table_.mu(). The pointer leads into the cache, so it must not be used after
// that lock is released, when a deletion could erase the entry. Before EnsureLoaded has succeeded,
// null does not prove that the queue is missing.
const core::Queue* internal::QueueBook::FindLocked(const std::string& id) const {
  auto it = queues_.find(id);
  return it == queues_.end() ? nullptr : &it->second;
}

// Fills the cache once. The store is read without the table lock, so a slow read does not hold up
// users of the table, and a failed read leaves queues_loaded_ false for the next call to try
// again.
core::Result<void> internal::QueueBook::EnsureLoaded(const core::Context& ctx) {
  {
    core::MutexLock lock(table_.mu());
    if (queues_loaded_) return {};
  }
  auto queues = store_.Queues().ListQueues(ctx);
  if (!queues) return core::Fail(queues.error());
  {
    core::MutexLock lock(table_.mu());
    // Two callers can both get past the first check and read the store. The later one must drop
    // its list here, because the cache may have been changed since that read and old rows would
    // overwrite the change.
    if (queues_loaded_) return {};
    for (const auto& q : *queues) queues_[q.id] = q;
    queues_loaded_ = true;
    table_.QueuesChangedLocked();
  }
  // The manager starts with no queue limits: a restart would otherwise lift every stored one.
  if (bandwidth_) {
    for (const auto& q : *queues) {
      if (q.speed_limit > 0) bandwidth_->SetQueueLimit(q.id, q.speed_limit);
    }
  }
  return {};
}

namespace {

// Checks and cleans the members of a queue (name, folder) in place.
core::Result<void> ValidateQueue(core::Queue& q) {
  // Returns at the first failure, when q may already hold a cleaned name or folder. Callers
  // therefore validate a private copy, not the cached queue.
  auto name = CleanName("name", q.name, kMaxQueueName);
  if (!name) return core::Fail(name.error());
  if (name->empty()) return core::Fail(core::InvalidError("name", "a queue name is required"));
  q.name = std::move(*name);
  // Both bounds are inclusive: 0 and 64 pass, -1 and 65 fail.
  if (q.max_active < 0 || q.max_active > kMaxQueueActive) {
    return core::Fail(core::InvalidError("maxActive", "must be between 0 and {}", kMaxQueueActive));
  }
  if (auto checked = core::CheckPriority("priority", q.priority); !checked) {
    return core::Fail(checked.error());
  }
  if (q.speed_limit < 0)
    return core::Fail(core::InvalidError("speedLimit", "must not be negative"));
  auto dir = CleanRecordDir(q.dir);
  if (!dir) return core::Fail(dir.error());
  q.dir = std::move(*dir);
  if (!AfterCompleteValue(q.after_complete)) {
    return core::Fail(core::InvalidError(
        "afterComplete", "must be notify, shutdown, sleep, hibernate, quit or empty"));
  }
  return {};
}

}  // namespace

// Takes the store's counts and corrects them with the live entries: each is subtracted under the
// queue and status last stored for it, then added under its present ones. If main has 3 paused
// rows and one of those tasks is now active, the answer is 2 paused and 1 active.
core::Result<std::vector<core::Queue>> internal::QueueBook::ListQueues() {
  auto [ctx, cancel] = QueueOpContext();
  if (auto r = EnsureLoaded(ctx); !r) {
    cancel();
    return core::Fail(r.error());
  }
  // No persistence batch may run while the store's counts are compared with the live entries.
  core::MutexLock persist(writer_.persist_mu());
  auto queues = store_.Queues().ListQueues(ctx);
  cancel();
  if (!queues) return core::Fail(queues.error());
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < queues->size(); ++i) at[(*queues)[i].id] = i;
  {
    core::MutexLock lock(table_.mu());
    for (const auto& [id, entry] : table_.tasks()) {
      // An entry without a stored view has nothing to subtract and is only added.
      if (auto view = entry->stored.load()) {
        if (auto it = at.find(view->queue); it != at.end()) {
          --(*queues)[it->second].counts[view->status];
        }
      }
      if (auto it = at.find(entry->t->queue_id); it != at.end()) {
        ++(*queues)[it->second].counts[entry->t->status];
      }
    }
  }
  // The correction can bring a count down to 0, as when the only paused task becomes active; such
  // statuses are left out of the answer.
  for (auto& q : *queues) std::erase_if(q.counts, [](const auto& kv) { return kv.second <= 0; });
  return std::move(*queues);
}

// Answers from the cache, without the task counts that ListQueues has to work out. The store is
// read only if the cache is not loaded yet.
core::Result<std::vector<core::Queue>> internal::QueueBook::QueueRecords() {
  auto [ctx, cancel] = QueueOpContext();
  auto loaded = EnsureLoaded(ctx);
  cancel();
  if (!loaded) return core::Fail(loaded.error());
  std::vector<core::Queue> out;
  {
    core::MutexLock lock(table_.mu());
    out.reserve(queues_.size());
    for (const auto& [id, q] : queues_) out.push_back(q);
  }
  // The store's order: by order, then name without regard to ASCII case, then id.
  auto key = [](const core::Queue& q) {
    // The tuple holds a view of q.id, not a copy, so it must not outlive the comparison it is
    // built for. With equal order, "Alpha" and "alpha" tie on the name and the id decides.
    return std::make_tuple(q.order, core::AsciiLower(q.name), std::string_view(q.id));
  };
  std::sort(out.begin(), out.end(),
            [&](const core::Queue& a, const core::Queue& b) { return key(a) < key(b); });
  // Rows cached by EnsureLoaded may still carry the counts the store listed, which go stale as
  // tasks change.
  for (auto& q : out) q.counts.clear();
  return out;
}

// Builds the whole list to answer for one queue. It takes the persistence and table locks through
// ListQueues, so a caller may hold changes_mu_ but neither of those.
core::Result<core::Queue> internal::QueueBook::QueueWithCounts(const std::string& id) {
  auto all = ListQueues();
  if (!all) return core::Fail(all.error());
  for (auto& q : *all) {
    if (q.id == id) return std::move(q);
  }
  return core::Fail(core::Annotate(core::ErrQueueNotFound, id));
}

core::Queue internal::QueueBook::SavedQueueAnswer(core::Queue queue, const core::Error& err) {
  // The write succeeded: failing the call would make a client retry a change that was made.
  log_.Warn("cannot read queue counts after a change",
            {core::Attr("queue", core::Value(queue.id)),
             core::Attr("error", core::Value(err.Message()))});
  // Empty counts mean here that they could not be read, not that the queue has no tasks.
  queue.counts.clear();
  return queue;
}

// Both callers still hold changes_mu_, so updates are published in the order in which they were
// saved.
void internal::QueueBook::PublishQueue(const core::Queue& queue) {
  core::Event ev;
  ev.type = core::kEventQueueUpdated;
  ev.data = std::make_shared<const core::Json>(core::ToJson(queue));
  bus_.Publish(std::move(ev));
}

core::Result<core::Queue> internal::QueueBook::CreateQueue(const core::Queue& queue) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto [ctx, cancel] = QueueOpContext();
  auto loaded = EnsureLoaded(ctx);
  cancel();
  if (!loaded) return core::Fail(loaded.error());
  core::Queue q = queue;
  auto id = SettleRecordID(q.id);
  if (!id) return core::Fail(id.error());
  q.id = std::move(*id);
  if (auto r = ValidateQueue(q); !r) return core::Fail(r.error());
  // Counts and creation time given by the caller are ignored.
  q.counts.clear();
  q.created_at = clock_.Now();

  // Held from the duplicate check until the event is out, so two creations with the same id cannot
  // both pass the check. The table lock is taken only for short steps inside it, never across the
  // store write.
  core::MutexLock changes(changes_mu_);
  {
    core::MutexLock lock(table_.mu());
    if (queues_.contains(q.id)) {
      return core::Fail(
          core::Annotate(core::ErrConflict, fmt::format("queue {} already exists", q.id)));
    }
  }
  // The first context is already cancelled, and a new one also keeps time spent waiting for
  // changes_mu_ from using up the deadline of the save.
  auto [save_ctx, save_cancel] = QueueOpContext();
  auto saved = store_.Queues().SaveQueue(save_ctx, q);
  save_cancel();
  if (!saved) return core::Fail(saved.error());
  {
    core::MutexLock lock(table_.mu());
    // The cache changes only after the save succeeded, so a failed write leaves it as it was.
    queues_[q.id] = q;
    table_.QueuesChangedLocked();
  }
  if (bandwidth_ && q.speed_limit > 0) bandwidth_->SetQueueLimit(q.id, q.speed_limit);
  auto with = QueueWithCounts(q.id);
  core::Queue out = with ? std::move(*with) : SavedQueueAnswer(q, with.error());
  PublishQueue(out);
  calls_.Kick();
  return out;
}

// Runs a read, change and save cycle under changes_mu_, so concurrent edits cannot overwrite each
// other's fields. The callback edits a copy, and a refused value or failed save leaves the cache
// untouched. It must not call an operation that takes changes_mu_ itself.
core::Result<core::Queue> internal::QueueBook::ModifyQueue(
    const std::string& id, const std::function<void(core::Queue&)>& change) {
  auto [ctx, cancel] = QueueOpContext();
  auto loaded = EnsureLoaded(ctx);
  cancel();
  if (!loaded) return core::Fail(loaded.error());
  core::MutexLock changes(changes_mu_);
  core::Queue q;
  {
    core::MutexLock lock(table_.mu());
    auto it = queues_.find(id);
    if (it == queues_.end()) return core::Fail(core::Annotate(core::ErrQueueNotFound, id));
    q = it->second;
  }
  int64_t old_limit = q.speed_limit;
  change(q);
  // The id is the key of the cache and the store row, so whatever the callback did to it is
  // undone.
  q.id = id;
  q.counts.clear();
  if (auto r = ValidateQueue(q); !r) return core::Fail(r.error());
  auto [save_ctx, save_cancel] = QueueOpContext();
  auto saved = store_.Queues().SaveQueue(save_ctx, q);
  save_cancel();
  if (!saved) return core::Fail(saved.error());
  {
    core::MutexLock lock(table_.mu());
    queues_[id] = q;
    table_.QueuesChangedLocked();
  }
  // A limit of 0 drops the queue's bucket, releasing the transfers it held.
  if (bandwidth_ && q.speed_limit != old_limit) bandwidth_->SetQueueLimit(id, q.speed_limit);
  auto with = QueueWithCounts(id);
  core::Queue out = with ? std::move(*with) : SavedQueueAnswer(q, with.error());
  PublishQueue(out);
  calls_.Kick();
  return out;
}

// Only members present in the patch are applied, and a present 0, false or empty string counts as
// a change: a speed limit of 0 lifts the limit. Stopping transfers comes after ModifyQueue has
// returned and released changes_mu_, so the wait does not block other queue changes.
core::Result<core::Queue> internal::QueueBook::UpdateQueue(const std::string& id,
                                                           const core::QueuePatch& patch) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto out = ModifyQueue(id, [&](core::Queue& q) {
    if (patch.name) q.name = *patch.name;
    if (patch.max_active) q.max_active = *patch.max_active;
    if (patch.sequential) q.sequential = *patch.sequential;
    if (patch.priority) q.priority = *patch.priority;
    if (patch.speed_limit) q.speed_limit = *patch.speed_limit;
    if (patch.dir) q.dir = *patch.dir;
    if (patch.stopped) q.stopped = *patch.stopped;
    if (patch.after_complete) q.after_complete = *patch.after_complete;
    if (patch.order) q.order = *patch.order;
  });
  // Clearing stopped here leaves an automation hold in place: only StartQueue releases it.
  if (out && patch.stopped && out->stopped) RequeueRunning(id);
  return out;
}

core::Result<void> internal::QueueBook::StartQueue(const std::string& id) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto out = ModifyQueue(id, [](core::Queue& q) { q.stopped = false; });
  if (!out) return core::Fail(out.error());
  // Reached only once the cleared flag is saved; a failed change leaves the hold in place.
  ReleaseQueueHold(id);
  return {};
}

// The flag is saved and cached before transfers are stopped, so the queue is already marked as
// stopped when they end. The call succeeds even if some do not end in time.
core::Result<void> internal::QueueBook::StopQueue(const std::string& id) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto out = ModifyQueue(id, [](core::Queue& q) { q.stopped = true; });
  if (!out) return core::Fail(out.error());
  RequeueRunning(id);
  return {};
}

// Signals the runs under the table lock but waits after releasing it, since waiting inside would
// block any run that needs the lock to finish.
void internal::QueueBook::RequeueRunning(const std::string& id) {
  std::vector<std::shared_ptr<DoneSignal>> done;
  {
    core::MutexLock lock(table_.mu());
    for (auto& [task_id, entry] : table_.running()) {
      RunCtl* run = entry->run.get();
      // Forced runs and those already in processing carry on although their queue is stopped.
      if (run == nullptr || run->processing || run->forced) continue;
      if (entry->t->queue_id != id || entry->t->status != core::Status::kActive) continue;
      run->Stop(StopReason::kQueueStopped);
      // Keeps a shared reference to the signal, so it can be waited on even after the run itself
      // is gone.
      done.push_back(run->done);
    }
  }
  if (!WaitDone(done, stop_timeout_)) {
    log_.Warn("downloads of a stopped queue did not stop in time",
              {core::Attr("queue", core::Value(id))});
  }
}

namespace {

// Moves a running transfer under the bucket of its task's (new) queue.
void UpdateRunLimiter(const Entry& entry) REQUIRES(live_lock) {
  if (!entry.run) return;
  // A limiter of another type, or an empty handle, is left as it is.
  auto handle = std::dynamic_pointer_cast<bandwidth::TaskLimiterHandle>(entry.run->limiter);
  if (!handle || handle->get() == nullptr) return;
  const core::Task& t = *entry.t;
  (*handle)->Update(bandwidth::TaskInfo{.task_id = entry.id,
                                        .host = entry.run->host,
                                        .queue_id = t.queue_id,
                                        .source = t.source,
                                        .priority = t.priority,
                                        .limit = t.options.speed_limit});
}

}  // namespace

core::Result<void> internal::QueueBook::DeleteQueue(const std::string& id) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  // Main takes over the tasks of every deleted queue, so it has to exist.
  if (id == core::kMainQueueID) {
    return core::Fail(core::Annotate(core::ErrConflict, "the default queue cannot be deleted"));
  }
  // One context serves loading, deletion and the final commit, so it must stay uncancelled until
  // the commit is done.
  auto [ctx, cancel] = QueueOpContext();
  auto loaded = EnsureLoaded(ctx);
  if (!loaded) {
    cancel();
    return core::Fail(loaded.error());
  }
  core::MutexLock changes(changes_mu_);
  auto deleted = store_.Queues().DeleteQueue(ctx, id);
  if (!deleted) {
    cancel();
    return core::Fail(deleted.error());
  }
  internal::ChangeBatch pass = persist_.Batch(clock_.Now());
  const std::string main(core::kMainQueueID);
  {
    // The store moved the rows in its transaction: the stored views follow, so that counts read
    // before the live tasks are persisted again count each task once.
    core::MutexLock persist(writer_.persist_mu());
    // ListQueues takes these two locks in the same order; reversing them in one place could
    // deadlock.
    core::MutexLock lock(table_.mu());
    queues_.erase(id);
    table_.QueuesChangedLocked();
    for (auto& [task_id, entry] : table_.tasks()) {
      // The stored view and the live task are checked separately, as they can name different
      // queues. Were the view left on the deleted queue, ListQueues would find nothing to subtract
      // there: a moved task would count once from its row in main and once from its live entry,
      // giving 2.
      if (auto view = entry->stored.load(); view && view->queue == id) {
        // A new view replaces the old one instead of editing it, because a reader may still hold
        // the pointer it loaded.
        auto moved = std::make_shared<StoredView>(*view);
        moved->queue = main;
        entry->stored.store(std::move(moved));
      }
      if (entry->t->queue_id != id) continue;
      entry->t->queue_id = main;
      pass.Changed(entry);
      UpdateRunLimiter(*entry);
    }
  }
  // Running transfers were given their new queue above, before the limit of the old one is
  // dropped.
  if (bandwidth_) bandwidth_->SetQueueLimit(id, 0);
  pass.Commit(ctx);
  cancel();
  core::Event ev;
  ev.type = core::kEventQueueRemoved;
  ev.data = core::RemovedData(id);
  bus_.Publish(std::move(ev));
  calls_.Kick();
  return {};
}

}  // namespace dovrik::engine
