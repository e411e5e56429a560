// The live table's side of persistence: the change batch, a batch handed to a running write,
// retries of failed writes, and the periodic flush of dirty entries.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include "core/errors.h"
#include "engine/internal/persistence.h"
#include "platform/memory.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// The entries and versions a write takes, to count as not flushed when it fails.
std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> Tried(
    const std::vector<PersistItem>& items) {
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> tried;
  tried.reserve(items.size());
  for (const auto& item : items) {
    if (item.entry) tried.emplace_back(item.entry, item.ver);
  }
  return tried;
}

// From this many copies on, a flush hands the memory they took back: a bulk action's changes copy
// every task, and the ticker's arena would keep their peak for the rest of the run.
constexpr size_t kReleaseAfterCopies = 1000;

}  // namespace

void internal::ChangeBatch::Changed(const std::shared_ptr<Entry>& entry) {
  entry->Touch(now);
  Save(entry);
  Announce(core::kEventTaskUpdated, entry);
}

void internal::ChangeBatch::Save(const std::shared_ptr<Entry>& entry) {
  items.push_back(PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver});
  entry->flushed = entry->ver;
}

void internal::ChangeBatch::Announce(std::string_view type, const std::shared_ptr<Entry>& entry) {
  core::Event ev;
  ev.type = std::string(type);
  ev.task_id = entry->id;
  // The saved copy is the task as it is now: the public one is made from it once the mu is
  // released, so that a pass of many changes holds the lock for one copy per task.
  shown.emplace_back(events.size(), items.size() - 1);
  events.push_back(std::move(ev));
}

void internal::ChangeBatch::ShowSaved() {
  for (auto [ev, item] : shown) events[ev].task = Public(items[item].t, false);
  shown.clear();
}

void internal::ChangeBatch::Commit(const core::Context& ctx) {
  ShowSaved();
  if (!items.empty()) {
    (void)persist->PersistOrRetry(ctx, {std::make_move_iterator(items.begin()),
                                        std::make_move_iterator(items.end())});
  }
  items.clear();
  for (auto& ev : events) persist->Bus().Publish(std::move(ev));
  events.clear();
}

void internal::Persistence::Unflushed(
    const std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>>& tried) {
  core::MutexLock lock(table_.mu());
  for (const auto& [entry, ver] : tried) {
    if (entry->flushed == ver) entry->flushed = 0;
  }
  flushed_at_changes_ = ~uint64_t{0};  // written again next time
}

bool internal::Persistence::CommitWithRunningWrite(ChangeBatch& pass) {
  if (pass.items.empty()) return false;
  return writer_.HandToRunningWrite([&]() -> std::pair<std::vector<PersistItem>, TaskWriter::Then> {
    pass.ShowSaved();
    std::vector<PersistItem> items(std::make_move_iterator(pass.items.begin()),
                                   std::make_move_iterator(pass.items.end()));
    pass.items.clear();
    auto then = [this, tried = Tried(items), events = std::move(pass.events)](
                    const core::Result<void>& r) mutable {
      if (!r) Unflushed(tried);
      for (auto& ev : events) bus_.Publish(std::move(ev));
    };
    pass.events.clear();
    return {std::move(items), std::move(then)};
  });
}

core::Result<void> internal::Persistence::PersistOrRetry(const core::Context& ctx,
                                                         std::vector<PersistItem> items) {
  auto tried = Tried(items);
  auto r = writer_.Write(ctx, std::move(items));
  if (!r) Unflushed(tried);
  return r;
}

core::Result<void> internal::Persistence::Flush(
    const core::Context& ctx, bool closing,
    const std::function<void(const std::shared_ptr<Entry>&)>& retire) {
  // A deque: a vector growing under mu_ moved every earlier copy there.
  std::deque<PersistItem> items;
  bool walk;
  uint64_t changes;
  {
    core::MutexLock lock(table_.mu());
    // Without a change since the last flush no entry can be dirty, and with no finished entry
    // left then none can leave memory either.
    walk = flushed_at_changes_ != table_.ChangesLocked() || finished_left_;
    changes = table_.ChangesLocked();
  }
  if (closing) {
    // A change batch still writing when the engine closes may fail against a closing store.
    core::MutexLock persist(writer_.persist_mu());
    table_.ForEach([&](const std::shared_ptr<Entry>& entry) REQUIRES(live_lock, persist_lock) {
      if (entry->ver == entry->persisted) return;
      entry->flushed = entry->ver;
      items.push_back(PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver});
    });
  } else if (walk) {
    table_.ForEach([&](const std::shared_ptr<Entry>& entry) REQUIRES(live_lock) {
      for (auto& item : SnapshotIfDirty(entry)) items.push_back(std::move(item));
    });
  }
  if (walk) {
    // A change made during the walk is walked again next time.
    core::MutexLock lock(table_.mu());
    flushed_at_changes_ = changes;
  }
  const bool many = items.size() >= kReleaseAfterCopies;
  auto r = PersistOrRetry(ctx, {std::make_move_iterator(items.begin()),
                                std::make_move_iterator(items.end())});
  items = std::deque<PersistItem>();  // the copies' blocks go before the memory is handed back
  // Finished tasks whose final state is stored leave memory.
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> finished;
  if (walk) {
    table_.ForEach([&](const std::shared_ptr<Entry>& entry) REQUIRES(live_lock) {
      if (!entry->run && core::IsTerminal(entry->t->status))
        finished.emplace_back(entry, entry->ver);
    });
  }

  for (auto& [entry, ver] : finished) {
    bool stored;
    {
      core::MutexLock persist(writer_.persist_mu());
      stored = entry->persisted >= ver;
    }
    if (stored) retire(entry);
  }
  if (walk) {
    // Not stored yet, or busy with an operation: the next flush looks again.
    core::MutexLock lock(table_.mu());
    finished_left_ =
        std::any_of(finished.begin(), finished.end(), [&](const auto& f) REQUIRES(live_lock) {
          auto it = table_.tasks().find(f.first->id);
          return it != table_.tasks().end() && it->second == f.first;
        });
  }
  if (many) platform::ReleaseFreeMemory();
  return r;
}

}  // namespace dovrik::engine
