#include "engine/internal/task_writer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "core/errors.h"
#include "store/store.h"

namespace dovrik::engine::internal {

struct TaskWriter::Waiter {
  std::vector<PersistItem>* items;
  core::Result<void> result;
  bool done = false;
  // A caller that went on (HandToRunningWrite): the waiter owns its items, and the writer runs
  // then with the write's result, outside group_mu_, and deletes the waiter.
  std::vector<PersistItem> own;
  Then then;
};

core::Result<void> TaskWriter::Write(const core::Context& ctx, std::vector<PersistItem> items) {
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
  Waiter me{.items = &items};
  core::MutexLock group(group_mu_);
  group_queue_.push_back(&me);
  while (!me.done) {
    if (group_writing_) {
      group_cv_.Wait(group);
      continue;
    }
    group_writing_ = true;
    // Batches whose callers went on have no one else to write them: the writer goes on until the
    // queue is empty or holds a caller that waits, which then writes next.
    for (;;) {
      std::vector<Waiter*> batch = std::exchange(group_queue_, {});
      group.Unlock();
      std::vector<PersistItem*> all;
      for (Waiter* w : batch) {
        for (PersistItem& item : *w->items) all.push_back(&item);
      }
      core::Result<void> r;
      {
        core::MutexLock persist(persist_mu());
        // The others' items are written too: not under this caller's cancellation.
        r = batch.size() == 1 && batch.front() == &me
                ? WriteItems(ctx, std::move(all))
                : WriteItems(
                      core::WithTimeout(core::Context::Background(), std::chrono::seconds(30))
                          .first,
                      std::move(all));
      }
      std::vector<std::unique_ptr<Waiter>> went_on;
      group.Lock();
      for (Waiter* w : batch) {
        w->result = r;
        w->done = true;
        if (w->then) went_on.emplace_back(w);
      }
      if (!went_on.empty()) {
        group.Unlock();
        for (auto& w : went_on) w->then(w->result);
        group.Lock();
      }
      bool orphans = !group_queue_.empty() &&
                     std::all_of(group_queue_.begin(), group_queue_.end(),
                                 [](const Waiter* w) { return w->then != nullptr; });
      if (!orphans) break;
    }
    group_writing_ = false;
    group_cv_.NotifyAll();
  }
  return me.result;
}

bool TaskWriter::HandToRunningWrite(
    const std::function<std::pair<std::vector<PersistItem>, Then>()>& take) {
  core::MutexLock group(group_mu_);
  if (!group_writing_) return false;
  auto w = std::make_unique<Waiter>();
  std::tie(w->own, w->then) = take();
  w->items = &w->own;
  group_queue_.push_back(w.release());
  return true;
}

core::Result<void> TaskWriter::WriteItems(const core::Context& ctx,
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

void TaskWriter::MarkRemoved(Entry& entry) {
  core::MutexLock persist(persist_mu());
  entry.removed.store(true);
}

}  // namespace dovrik::engine::internal
