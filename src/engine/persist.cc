// Writing task records: the one path through which live tasks reach the store, with its version
// rules, and the periodic flush of dirty entries.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/internal/state.h"
#include "store/store.h"

namespace dovrik::engine {

struct internal::EngineState::PersistWaiter {
  std::vector<PersistItem>* items;
  core::Result<void> result;
  bool done = false;
  // A caller that went on (CommitWithRunningWrite): the waiter owns its items, and the writer
  // runs then with the write's result, outside group_mu_, and deletes the waiter.
  std::vector<PersistItem> own;
  std::function<void(const core::Result<void>&)> then;
};

core::Result<void> internal::EngineState::PersistBatch(const core::Context& ctx,
                                                       std::vector<PersistItem> items) {
  if (items.empty()) return {};
  if (ctx.IsDone()) {
    core::Error err = core::Wrap(ctx.Err(), "store: begin");
    log_.Error("cannot persist tasks",
               {core::Attr("count", core::Value(static_cast<int64_t>(items.size()))),
                core::Attr("error", core::Value(err.Message()))});
    return core::Fail(err);
  }
  // Tasks finishing together write in one transaction: a caller that finds a write under way
  // queues its items, and the first of the queued callers writes them all once it ends.
  PersistWaiter me{.items = &items};
  std::unique_lock group(group_mu_);
  group_queue_.push_back(&me);
  while (!me.done) {
    if (group_writing_) {
      group_cv_.wait(group);
      continue;
    }
    group_writing_ = true;
    // Batches whose callers went on have no one else to write them: the writer goes on until the
    // queue is empty or holds a caller that waits, which then writes next.
    for (;;) {
      std::vector<PersistWaiter*> batch = std::exchange(group_queue_, {});
      group.unlock();
      std::vector<PersistItem*> all;
      for (PersistWaiter* w : batch) {
        for (PersistItem& item : *w->items) all.push_back(&item);
      }
      core::Result<void> r;
      {
        std::lock_guard persist(persist_mu_);
        // The others' items are written too: not under this caller's cancellation.
        r = batch.size() == 1 && batch.front() == &me
                ? WriteItems(ctx, std::move(all))
                : WriteItems(
                      core::WithTimeout(core::Context::Background(), std::chrono::seconds(30))
                          .first,
                      std::move(all));
      }
      std::vector<std::unique_ptr<PersistWaiter>> went_on;
      group.lock();
      for (PersistWaiter* w : batch) {
        w->result = r;
        w->done = true;
        if (w->then) went_on.emplace_back(w);
      }
      if (!went_on.empty()) {
        group.unlock();
        for (auto& w : went_on) w->then(w->result);
        group.lock();
      }
      bool orphans = !group_queue_.empty() &&
                     std::all_of(group_queue_.begin(), group_queue_.end(),
                                 [](const PersistWaiter* w) { return w->then != nullptr; });
      if (!orphans) break;
    }
    group_writing_ = false;
    group_cv_.notify_all();
  }
  return me.result;
}

bool internal::EngineState::CommitWithRunningWrite(Pass& pass) {
  std::lock_guard group(group_mu_);
  if (!group_writing_ || pass.items.empty()) return false;
  for (auto [ev, item] : pass.shown) pass.events[ev].task = Public(pass.items[item].t, false);
  pass.shown.clear();
  auto w = std::make_unique<PersistWaiter>();
  w->own.assign(std::make_move_iterator(pass.items.begin()),
                std::make_move_iterator(pass.items.end()));
  w->items = &w->own;
  pass.items.clear();
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> tried;
  for (const auto& item : w->own) {
    if (item.entry) tried.emplace_back(item.entry, item.ver);
  }
  w->then = [this, tried = std::move(tried), events = std::move(pass.events)](
                const core::Result<void>& r) mutable {
    if (!r) {
      std::lock_guard lock(mu_);
      for (auto& [entry, ver] : tried) {
        if (entry->flushed == ver) entry->flushed = 0;
      }
      flushed_at_changes_ = ~uint64_t{0};
    }
    for (auto& ev : events) bus_->Publish(std::move(ev));
  };
  pass.events.clear();
  group_queue_.push_back(w.release());
  return true;
}

core::Result<void> internal::EngineState::WriteItems(const core::Context& ctx,
                                                     std::vector<PersistItem*> items) {
  std::vector<PersistItem*> kept;
  std::vector<core::TaskID> drops;
  // Of several copies of one entry only the newest is written.
  std::map<Entry*, PersistItem*> newest;
  for (PersistItem* item : items) {
    if (item->drop_state && item->entry && !item->entry->removed.load() &&
        std::find(drops.begin(), drops.end(), item->entry->id) == drops.end()) {
      drops.push_back(item->entry->id);
    }
    // A removed task stays gone; an older copy never replaces a newer stored one.
    if (item->entry && (item->entry->removed.load() || item->ver <= item->entry->persisted))
      continue;
    if (!item->entry) {
      kept.push_back(item);
      continue;
    }
    auto [it, fresh] = newest.emplace(item->entry.get(), item);
    if (!fresh && it->second->ver < item->ver) it->second = item;
  }
  for (PersistItem* item : items) {
    if (!item->entry) continue;
    auto it = newest.find(item->entry.get());
    if (it != newest.end() && it->second == item) kept.push_back(item);
  }
  if (kept.empty() && drops.empty()) return {};
  auto strip = [&] {
    for (auto* item : kept) item->t.secrets.reset();
  };
  if (!store_->HasCipher()) strip();
  auto save = [&] {
    std::vector<const core::Task*> tasks;
    tasks.reserve(kept.size());
    for (auto* item : kept) tasks.push_back(&item->t);
    return store_->Tasks().SaveTasks(ctx, tasks, drops);
  };
  auto r = save();
  if (!r && core::Is(r.error(), store::ErrNoCipher)) {
    strip();
    r = save();
  }
  if (!r) {
    log_.Error("cannot persist tasks",
               {core::Attr("count", core::Value(static_cast<int64_t>(kept.size()))),
                core::Attr("error", core::Value(r.error().Message()))});
    return r;
  }
  for (auto* item : kept) {
    if (!item->entry || item->entry->persisted >= item->ver) continue;
    item->entry->persisted = item->ver;
    item->entry->stored.store(ViewOf(item->t));
  }
  return {};
}

core::Result<void> internal::EngineState::PersistOrRetry(const core::Context& ctx,
                                                         std::vector<PersistItem> items) {
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> tried;
  tried.reserve(items.size());
  for (const auto& item : items) {
    if (item.entry) tried.emplace_back(item.entry, item.ver);
  }
  auto r = PersistBatch(ctx, std::move(items));
  if (!r) {
    std::lock_guard lock(mu_);
    for (auto& [entry, ver] : tried) {
      if (entry->flushed == ver) entry->flushed = 0;
    }
    flushed_at_changes_ = ~uint64_t{0};  // written again next time
  }
  return r;
}

void internal::EngineState::MarkRemoved(Entry& entry) {
  std::lock_guard persist(persist_mu_);
  entry.removed.store(true);
}

core::Result<void> internal::EngineState::Flush(const core::Context& ctx, bool closing) {
  // A deque: a vector growing under mu_ moved every earlier copy there.
  std::deque<PersistItem> items;
  bool walk;
  uint64_t changes;
  {
    std::lock_guard lock(mu_);
    // Without a change since the last flush no entry can be dirty, and with no finished entry
    // left then none can leave memory either.
    walk = flushed_at_changes_ != live_changes_ || finished_left_;
    changes = live_changes_;
  }
  if (closing) {
    // A change batch still writing when the engine closes may fail against a closing store.
    std::lock_guard persist(persist_mu_);
    ForEachLive([&](const std::shared_ptr<Entry>& entry) {
      if (entry->ver == entry->persisted) return;
      entry->flushed = entry->ver;
      items.push_back(PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver});
    });
  } else if (walk) {
    ForEachLive([&](const std::shared_ptr<Entry>& entry) {
      for (auto& item : SnapshotIfDirty(entry)) items.push_back(std::move(item));
    });
  }
  if (walk) {
    // A change made during the walk is walked again next time.
    std::lock_guard lock(mu_);
    flushed_at_changes_ = changes;
  }
  auto r = PersistOrRetry(ctx, {std::make_move_iterator(items.begin()),
                                std::make_move_iterator(items.end())});
  // Finished tasks whose final state is stored leave memory.
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> finished;
  if (walk) {
    ForEachLive([&](const std::shared_ptr<Entry>& entry) {
      if (!entry->run && core::IsTerminal(entry->t->status))
        finished.emplace_back(entry, entry->ver);
    });
  }

  for (auto& [entry, ver] : finished) {
    bool stored;
    {
      std::lock_guard persist(persist_mu_);
      stored = entry->persisted >= ver;
    }
    if (stored) RetireUnlocked(entry);
  }
  if (walk) {
    // Not stored yet, or busy with an operation: the next flush looks again.
    std::lock_guard lock(mu_);
    finished_left_ = std::any_of(finished.begin(), finished.end(), [&](const auto& f) {
      auto it = tasks_.find(f.first->id);
      return it != tasks_.end() && it->second == f.first;
    });
  }
  auto days = stats_.FlushDays(ctx);
  if (!r) return r;
  return days;
}

}  // namespace dovrik::engine
