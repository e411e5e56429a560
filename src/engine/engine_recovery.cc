// Recovery at start: the tasks an earlier process left unfinished become live entries again, with
// what an interruption left behind repaired and written back.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "engine/internal/queue_book.h"
#include "engine/internal/relocator.h"
#include "engine/internal/state.h"
#include "platform/memory.h"
#include "store/store.h"

namespace dovrik::engine {

core::Result<void> internal::EngineState::EnsureQueues(const core::Context& ctx) {
  return book_->EnsureLoaded(ctx);
}

core::Result<void> internal::EngineState::Recover(const core::Context& ctx) {
  // Moves an earlier process left half done are finished or undone before any task is loaded, so
  // the tasks loaded below name where their files really are.
  relocator_->RecoverMoves(ctx);
  if (auto r = EnsureQueues(ctx); !r)
    return core::Fail(core::Wrap(r.error(), "engine: load queues"));

  // The ids first, then the tasks a slice at a time: what stays in memory is the entries, never a
  // second copy of every unfinished task on top of them.
  auto ids = store_->Tasks().IDsWithStatus(
      ctx, {core::Status::kQueued, core::Status::kScheduled, core::Status::kWaiting,
            core::Status::kActive, core::Status::kPaused, core::Status::kProcessing,
            core::Status::kSeeding});
  if (!ids) return core::Fail(core::Wrap(ids.error(), "engine: load tasks"));
  // In the order of the live table: each entry then goes in at its end, and each slice reads
  // neighbouring rows of the store's id index.
  std::sort(ids->begin(), ids->end());
  auto settings = CurrentSettings();
  const bool resume = settings->automation.resume_on_startup;
  const core::Time now = Now();

  // A task loaded and repaired, its entry made; it becomes live below unless already live. Its
  // queue is checked there, under the lock the queue table needs.
  struct Recovered {
    std::shared_ptr<Entry> entry;
    bool dirty = false;
    bool interrupted = false;
  };
  auto recover = [&](std::unique_ptr<core::Task> t) {
    Recovered out;
    bool& dirty = out.dirty;
    if (t->status == core::Status::kActive || t->status == core::Status::kProcessing) {
      t->status = resume ? core::Status::kQueued : core::Status::kPaused;
      dirty = true;
      out.interrupted = true;
    } else if (t->status == core::Status::kSeeding) {
      t->status = core::Status::kQueued;
      dirty = true;
    }
    if (!t->phase.empty() || t->speed != 0 || t->connections != 0) {
      t->phase.clear();
      t->speed = 0;
      t->avg_speed = 0;
      t->connections = 0;
      dirty = true;
    }
    t->eta = -1;
    if (!core::IsEmpty(t->secrets.get())) t->has_secrets = true;
    for (auto& seg : t->segments) {
      seg.active = false;
      seg.speed = 0;
    }
    out.entry = std::make_shared<Entry>(std::move(t));
    return out;
  };

  // Decoding the records and making the entries is most of a start-up over a long history: a few
  // threads share it.
  constexpr size_t kLoadSlice = 500;
  constexpr size_t kLoadThreads = 4;
  const size_t slices = (ids->size() + kLoadSlice - 1) / kLoadSlice;
  std::vector<std::vector<Recovered>> read(slices);
  std::vector<core::Error> errors(slices);
  std::atomic<size_t> next_slice{0};
  auto load = [&] {
    for (size_t i; (i = next_slice.fetch_add(1)) < slices;) {
      auto first = ids->begin() + static_cast<std::ptrdiff_t>(i * kLoadSlice);
      auto last = ids->begin() +
                  static_cast<std::ptrdiff_t>(std::min(ids->size(), (i + 1) * kLoadSlice));
      auto tasks = store_->Tasks().GetTasks(ctx, std::vector<core::TaskID>(first, last));
      if (!tasks) {
        errors[i] = tasks.error();
        continue;
      }
      read[i].reserve(tasks->size());
      for (auto& t : *tasks) read[i].push_back(recover(std::make_unique<core::Task>(std::move(t))));
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t n = 1; n < std::min(kLoadThreads, slices); ++n) helpers.emplace_back(load);
    load();
  }
  for (const auto& e : errors) {
    if (e) return core::Fail(core::Wrap(e, "engine: load tasks"));
  }
  ids->clear();
  ids->shrink_to_fit();

  std::vector<PersistItem> changed;
  int64_t interrupted = 0;
  {
    core::MutexLock lock(table_.mu());
    for (auto& slice : read) {
      for (auto& r : slice) {
        Entry& entry = *r.entry;
        const auto& live = table_.tasks();
        bool after_all = live.empty() || live.rbegin()->first < entry.id;
        if (!after_all && live.contains(entry.id)) continue;
        if (r.interrupted) ++interrupted;
        if (book_->FindLocked(entry.t->queue_id) == nullptr) {
          entry.t->queue_id = "main";
          entry.stored.store(ViewOf(*entry.t));
          r.dirty = true;
        }
        if (r.dirty) {
          entry.Touch(now);
          changed.push_back(PersistItem{.entry = r.entry, .t = entry.t->Clone(), .ver = entry.ver});
          entry.flushed = entry.ver;  // written below, not cloned again by the first flush
        }
        table_.MakeLiveLocked(r.entry);
      }
    }
    scheduler_->DepsChangedLocked();
    ticker_->TermsChangedLocked();
  }
  read.clear();

  if (auto r = persist_->PersistOrRetry(ctx, std::move(changed)); !r) {
    return core::Fail(core::Wrap(r.error(), "engine: recover tasks"));
  }
  if (interrupted > 0) {
    log_.Info("recovered interrupted tasks", {core::Attr("count", core::Value(interrupted)),
                                              core::Attr("resume", core::Value(resume))});
  }

  // Decoding the records leaves much of the heap free in the loaders' arenas.
  platform::ReleaseFreeMemory();

  std::string today = LocalDate(now);
  int64_t down = 0, up = 0, total = 0;
  if (auto days = store_->Stats().History(ctx, 1); days) {
    for (const auto& d : *days) {
      if (d.date == today) {
        down = d.downloaded;
        up = d.uploaded;
      }
    }
  } else {
    log_.Warn("cannot load today's statistics",
              {core::Attr("error", core::Value(days.error().Message()))});
  }
  if (auto sum = store_->Stats().TotalDownloaded(ctx); sum) {
    total = *sum;
  } else {
    log_.Warn("cannot load total statistics",
              {core::Attr("error", core::Value(sum.error().Message()))});
  }
  stats_.SetBaseline(today, down, up, total);
  return {};
}

}  // namespace dovrik::engine
