// Reads of tasks: the live record when the engine works with the task, else the stored one,
// always as a public copy.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "engine/internal/task_entries.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr int64_t kNoEta = int64_t{1} << 62;

}  // namespace

core::Result<core::Task> internal::TaskEntries::GetTask(const core::TaskID& id) {
  {
    internal::RequestLock lock(table_);
    if (auto it = table_.tasks().find(id); it != table_.tasks().end()) {
      core::Task copy = Public(*it->second->t, true);
      WithLive(copy, *it->second);
      return copy;
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kReadTimeout);
  auto t = store_->Tasks().GetTask(ctx, id);
  cancel();
  if (!t) return core::Fail(t.error());
  return Public(*t, true);
}

core::Result<core::TaskPage> internal::TaskEntries::ListTasks(const core::TaskFilter& filter) {
  bool live_sort = filter.sort == "speed" || filter.sort == "eta";
  core::TaskFilter f = filter;
  if (live_sort) {
    // The store cannot order by live figures: it hands every match and the page is cut here.
    f.offset = 0;
    f.limit = 0;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kReadTimeout);
  auto page = store_->Tasks().ListTasks(ctx, f);
  cancel();
  if (!page) return core::Fail(page.error());
  // Only the live tasks are copied under the lock; the stored copies they replace are freed and
  // every task is made public after it (that reads each URL), so that lists of live tasks keep
  // the lock briefly.
  std::vector<std::pair<size_t, core::Task>> live;
  live.reserve(page->tasks.size());
  {
    internal::RequestLock lock(table_);
    for (size_t i = 0; i < page->tasks.size(); ++i) {
      if (auto it = table_.tasks().find(page->tasks[i].id); it != table_.tasks().end()) {
        live.emplace_back(i, it->second->t->Clone());
        WithLive(live.back().second, *it->second);
      }
    }
  }
  for (auto& [i, t] : live) page->tasks[i] = std::move(t);
  live.clear();
  for (core::Task& t : page->tasks) MakePublic(t, false);
  if (!live_sort) return std::move(*page);

  bool asc = filter.order == "asc";
  auto key = [&](const core::Task& t) {
    if (filter.sort == "speed") return t.speed;
    return t.eta < 0 ? kNoEta : t.eta;
  };
  std::stable_sort(page->tasks.begin(), page->tasks.end(),
                   [&](const core::Task& a, const core::Task& b) {
                     int64_t ka = key(a), kb = key(b);
                     if (ka != kb) return asc ? ka < kb : ka > kb;
                     if (a.created_at != b.created_at) return a.created_at > b.created_at;
                     return a.id < b.id;
                   });
  auto& tasks = page->tasks;
  size_t offset = filter.offset > 0 ? static_cast<size_t>(filter.offset) : 0;
  tasks.erase(tasks.begin(),
              tasks.begin() + static_cast<ptrdiff_t>(std::min(offset, tasks.size())));
  if (filter.limit > 0 && tasks.size() > static_cast<size_t>(filter.limit)) {
    tasks.resize(static_cast<size_t>(filter.limit));
  }
  return std::move(*page);
}

core::Result<core::Task> internal::TaskEntries::TaskCopy(const core::Context& ctx,
                                                         const core::TaskID& id) {
  {
    core::MutexLock lock(table_.mu());
    if (auto it = table_.tasks().find(id); it != table_.tasks().end())
      return Public(*it->second->t, false);
  }
  auto stored = store_->Tasks().GetTask(ctx, id);
  if (!stored) return core::Fail(stored.error());
  return Public(*stored, false);
}

}  // namespace dovrik::engine
