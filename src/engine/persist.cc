// Writing task records: the one path through which live tasks reach the store, with its version
// rules, and the periodic flush of dirty entries.
#include "core/errors.h"
#include "engine/engine.h"
#include "store/store.h"

namespace dovrik::engine {

core::Result<void> Engine::PersistBatch(const core::Context& ctx, std::vector<PersistItem> items) {
  if (items.empty()) return {};
  std::lock_guard persist(persist_mu_);
  std::vector<PersistItem*> kept;
  for (auto& item : items) {
    // A removed task stays gone; an older copy never replaces a newer stored one.
    if (item.en && (item.en->removed.load() || item.ver <= item.en->persisted)) continue;
    kept.push_back(&item);
  }
  if (kept.empty()) return {};
  auto strip = [&] {
    for (auto* item : kept) item->t.secrets.reset();
  };
  if (!store_->HasCipher()) strip();
  auto save = [&] {
    std::vector<const core::Task*> tasks;
    tasks.reserve(kept.size());
    for (auto* item : kept) tasks.push_back(&item->t);
    return store_->SaveTasks(ctx, tasks);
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
    if (!item->en || item->en->persisted >= item->ver) continue;
    item->en->persisted = item->ver;
    item->en->stored.store(ViewOf(item->t));
  }
  return {};
}

void Engine::MarkRemoved(Entry& en) {
  std::lock_guard persist(persist_mu_);
  en.removed.store(true);
}

core::Result<void> Engine::Flush(const core::Context& ctx) {
  std::vector<PersistItem> items;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, en] : tasks_) {
      for (auto& item : SnapshotIfDirty(en)) items.push_back(std::move(item));
    }
  }
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> tried;
  tried.reserve(items.size());
  for (const auto& item : items) tried.emplace_back(item.en, item.ver);
  auto r = PersistBatch(ctx, std::move(items));
  if (!r) {
    std::lock_guard lock(mu_);
    for (auto& [en, ver] : tried) {
      if (en->flushed == ver) en->flushed = 0;
    }
  }
  // Finished tasks whose final state is stored leave memory.
  std::vector<std::pair<std::shared_ptr<Entry>, uint64_t>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, en] : tasks_) {
      if (!en->run && core::IsTerminal(en->t->status)) finished.emplace_back(en, en->ver);
    }
  }
  for (auto& [en, ver] : finished) {
    bool stored;
    {
      std::lock_guard persist(persist_mu_);
      stored = en->persisted >= ver;
    }
    if (stored) RetireUnlocked(en);
  }
  auto days = FlushDays(ctx);
  if (!r) return r;
  return days;
}

}  // namespace dovrik::engine
