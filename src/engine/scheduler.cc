// The scheduler: a pass at least every tick and after every wake-up brings waiting tasks up to
// date, orders the queued ones and starts those that fit the global limit, the queue limits and the
// sequential queues.
#include "engine/internal/scheduler.h"

#include <algorithm>
#include <optional>
#include <set>

#include "config/manager.h"
#include "core/meta_keys.h"
#include "engine/internal/queue_book.h"
#include "engine/internal/runs.h"
#include "engine/internal/state.h"
#include "engine/schedule.h"
#include "engine/warnings.h"
#include "segfile/part_file.h"
#include "store/store.h"

namespace dovrik::engine::internal {
namespace {

constexpr core::Duration kDepsRefresh = std::chrono::seconds(30);
constexpr core::Duration kDepsRetry = std::chrono::milliseconds(200);
constexpr core::Duration kMinTimedWake = std::chrono::milliseconds(5);
constexpr std::string_view kDependencyFailed = "dependency_failed";

core::Time Earlier(core::Time want, core::Time at) {
  return want == core::Time{} || at < want ? at : want;
}

// One planned free-space check of a task waiting for disk.
struct DiskCheck {
  std::shared_ptr<Entry> entry;
  std::string path;
  int64_t need = 0;
};

}  // namespace

Scheduler::Scheduler(LiveTable& table, Persistence& persist, QueueBook& book, store::Store& store,
                     config::Manager& cfg, const core::Clock& clock, const core::Logger& log,
                     Durations durations)
    : table_(table),
      persist_(persist),
      book_(book),
      store_(store),
      cfg_(cfg),
      clock_(clock),
      log_(log),
      durations_(durations),
      check_space_([](const std::string& path, int64_t need) {
        return segfile::CheckFreeSpace(path, need);
      }) {}

Scheduler::~Scheduler() {
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Start(const core::Context& base) {
  core::Context ctx = core::Context::Background();
  {
    core::MutexLock lock(table_.mu());
    std::tie(ctx, cancel_) = core::WithCancel(base);
    started_ = true;
  }
  done_ = std::make_shared<DoneSignal>();
  thread_ = std::thread([this, ctx, done = done_] {
    SchedulerLoop(ctx);
    done->Close();
  });
}

void Scheduler::Stop() {
  if (!done_) return;
  if (cancel_) cancel_();
  done_->WaitUntil(std::chrono::steady_clock::time_point::max());
  if (thread_.joinable()) thread_.join();
}

void Scheduler::DepsChangedLocked() {
  table_.mu().AssertHeld();
  deps_dirty_ = true;
}

void Scheduler::RecordDepLocked(const core::TaskID& id, core::Status status) {
  table_.mu().AssertHeld();
  dep_cache_[id] = status;
}

bool Scheduler::OnlineLocked() const {
  table_.mu().AssertHeld();
  return online_;
}

bool Scheduler::MeteredLocked() const {
  table_.mu().AssertHeld();
  return metered_;
}

void Scheduler::SetNetworkLocked(bool online, bool metered) {
  table_.mu().AssertHeld();
  online_ = online;
  metered_ = metered;
}

core::WaitReason Scheduler::EffectiveHoldLocked(const core::Task& task) const {
  return book_.HoldLocked(task);
}

void Scheduler::EnforceHoldLocked(Entry& entry) {
  RunCtl* run = entry.run.get();
  if (run == nullptr || run->forced || run->processing || run->reason != StopReason::kNone ||
      entry.t->status != core::Status::kActive) {
    return;
  }
  core::WaitReason hold = EffectiveHoldLocked(*entry.t);
  if (hold == core::WaitReason::kNone) return;
  run->hold_reason = hold;
  run->Stop(StopReason::kHold);
}

void Scheduler::SchedulerLoop(core::Context ctx) {
  // Timed wake-ups and the tick both go through the clock's timers, so a test clock drives them.
  auto timer = clock_.Timers().NewTimer([this] { Kick(); });
  while (!ctx.IsDone()) {
    core::Time want = SchedulePass(ctx, true);
    core::Duration delay = durations_.tick;
    if (want != core::Time{}) {
      core::Duration d = std::max<core::Duration>(want - clock_.Now(), kMinTimedWake);
      if (d < durations_.tick) delay = d;
    }
    timer.ResetAt(clock_.Steady() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    (void)kick_ch_->Receive(ctx);
  }
  timer.StopAndWait();
}

const core::Queue* Scheduler::QueueLocked(const std::string& id) const {
  return book_.FindLocked(id);
}

Scheduler::DepState Scheduler::DepsLocked(const core::Task& task) {
  bool failed = false, pending = false, unresolved = false;
  for (const auto& id : task.depends_on) {
    std::optional<core::Status> st;
    if (auto it = table_.tasks().find(id); it != table_.tasks().end()) {
      st = it->second->t->status;
    } else if (auto c = dep_cache_.find(id); c != dep_cache_.end()) {
      st = c->second;
    }
    if (!st) {
      deps_dirty_ = true;
      unresolved = true;
    } else if (*st == core::Status::kFailed) {
      failed = true;
    } else if (*st != core::Status::kCompleted) {
      pending = true;
    }
  }
  if (failed) return DepState::kFailed;
  if (unresolved) return DepState::kUnresolved;
  if (pending) return DepState::kPending;
  return DepState::kSatisfied;
}

void Scheduler::SortCandidates(std::vector<std::shared_ptr<Entry>>& candidates) const {
  // Keys are taken once per candidate: a pass may sort every live task, and a queue lookup per
  // comparison would dominate it.
  struct Key {
    int cls;
    core::Priority queue_priority;
    int64_t queue_order;
    std::string_view queue_id;
    core::Priority priority;
    core::Time created;
    std::string_view id;
    size_t at;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  keys.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Entry& entry = *candidates[i];
    const core::Queue* q = QueueLocked(entry.t->queue_id);
    keys.push_back(Key{.cls = entry.force       ? 0
                              : entry.reconnect ? 1
                                                : 2,
                       .queue_priority = q != nullptr ? -q->priority : 0,
                       .queue_order = q != nullptr ? q->order : 0,
                       .queue_id = q != nullptr ? std::string_view(q->id) : std::string_view(),
                       .priority = -entry.t->priority,
                       .created = entry.t->created_at,
                       .id = entry.id,
                       .at = i});
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::shared_ptr<Entry>> sorted;
  sorted.reserve(candidates.size());
  for (const Key& k : keys) sorted.push_back(std::move(candidates[k.at]));
  candidates.swap(sorted);
}

void Scheduler::RefreshDeps(const core::Context& ctx) {
  std::vector<core::TaskID> ids;
  {
    core::MutexLock lock(table_.mu());
    core::Time now = clock_.Now();
    if (!deps_dirty_ && now - deps_at_ < kDepsRefresh) return;
    deps_dirty_ = false;
    deps_at_ = now;
    std::set<core::TaskID> wanted;
    for (const auto& [id, entry] : table_.tasks()) {
      for (const auto& dep : entry->t->depends_on) {
        if (!table_.tasks().contains(dep)) wanted.insert(dep);
      }
    }
    std::erase_if(dep_cache_, [&](const auto& kv) { return !wanted.contains(kv.first); });
    ids.assign(wanted.begin(), wanted.end());
  }
  if (ids.empty()) return;
  auto found = store_.Tasks().GetTasks(ctx, ids);
  if (!found) {
    if (!ctx.IsDone()) {
      log_.Warn("cannot load dependency statuses",
                {core::Attr("error", core::Value(found.error().Message()))});
    }
    core::MutexLock lock(table_.mu());
    deps_dirty_ = true;
    return;
  }
  std::map<core::TaskID, core::Status> statuses;
  for (const auto& t : *found) statuses[t.id] = t.status;
  core::MutexLock lock(table_.mu());
  for (const auto& id : ids) {
    if (table_.tasks().contains(id)) continue;
    auto it = statuses.find(id);
    // A dependency the store does not know is satisfied, as a completed one is.
    dep_cache_[id] = it != statuses.end() ? it->second : core::Status::kCompleted;
  }
}

void Scheduler::RecheckDisk(const core::Context& ctx) {
  core::Time now = clock_.Now();
  auto settings = cfg_.Current();
  int64_t reserve = std::max<int64_t>(0, settings->downloads.min_free_disk_mb) * kMiB;
  std::vector<DiskCheck> plan;
  {
    core::MutexLock lock(table_.mu());
    if (disk_at_changes_ != table_.ChangesLocked()) {
      // Only a change of some live task can make one wait for disk space.
      disk_waiters_.clear();
      for (const auto& [id, entry] : table_.tasks()) {
        if (!entry->run && entry->t->status == core::Status::kWaiting &&
            entry->t->wait_reason == core::WaitReason::kDisk) {
          disk_waiters_.push_back(entry);
        }
      }
      disk_at_changes_ = table_.ChangesLocked();
    }
    for (const auto& entry : disk_waiters_) {
      const core::Task& t = *entry->t;
      if (entry->run || t.status != core::Status::kWaiting ||
          t.wait_reason != core::WaitReason::kDisk) {
        continue;
      }
      if (entry->disk_at && *entry->disk_at > now) continue;
      auto temp = t.meta.find(core::meta::kTempDir);
      bool has_temp = temp != t.meta.end() && !temp->second.empty();
      if (t.meta.contains(core::meta::kPlacing) ||
          (t.size > 0 && t.downloaded >= t.size && has_temp)) {
        // The finished payload waits to be placed in its destination.
        plan.push_back({entry, t.dir, reserve + std::max<int64_t>(0, t.size)});
      } else {
        int64_t missing = t.size > 0 && t.downloaded < t.size ? t.size - t.downloaded : 0;
        plan.push_back({entry, has_temp ? temp->second : t.dir, reserve + missing});
      }
    }
  }
  if (plan.empty()) return;
  std::vector<bool> enough(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    enough[i] = static_cast<bool>(check_space_(ExistingAncestor(plan[i].path), plan[i].need));
  }
  ChangeBatch pass = persist_.Batch(now);
  {
    core::MutexLock lock(table_.mu());
    for (size_t i = 0; i < plan.size(); ++i) {
      auto& entry = plan[i].entry;
      if (entry->run || entry->t->status != core::Status::kWaiting ||
          entry->t->wait_reason != core::WaitReason::kDisk) {
        continue;
      }
      if (enough[i]) {
        QueueAgainLocked(*entry);
        pass.Changed(entry);
      } else {
        entry->disk_at = now + durations_.disk_recheck;
      }
    }
  }
  pass.Commit(ctx);
}

void Scheduler::QueueAgainLocked(Entry& entry) {
  entry.t->status = core::Status::kQueued;
  entry.t->wait_reason = core::WaitReason::kNone;
  entry.retry_at.reset();
  entry.disk_at.reset();
}

void Scheduler::WakeLocked(const std::shared_ptr<Entry>& entry, const core::Settings& settings,
                           ChangeBatch& pass, core::Time& want) {
  const bool metered_hold = metered_ && settings.network.metered.pause_queues;
  const bool online = online_;
  core::Task& t = *entry->t;
  auto release = [&]() REQUIRES(table_.mu()) {
    QueueAgainLocked(*entry);
    pass.Changed(entry);
  };
  if (t.status == core::Status::kScheduled) {
    if (t.scheduled_at && *t.scheduled_at > pass.now) {
      want = Earlier(want, *t.scheduled_at);
    } else {
      release();
    }
    return;
  }
  if (t.status != core::Status::kWaiting) return;
  switch (t.wait_reason) {
    case core::WaitReason::kNetwork:
      if (!online || !settings.automation.auto_resume_on_network) break;
      [[fallthrough]];
    case core::WaitReason::kRetry:
      if (entry->retry_at && pass.now < *entry->retry_at) {
        want = Earlier(want, *entry->retry_at);
      } else {
        release();
      }
      break;
    case core::WaitReason::kMetered:
      if (!metered_hold) release();
      break;
    case core::WaitReason::kDisk:
      if (entry->disk_at) want = Earlier(want, *entry->disk_at);
      break;
    case core::WaitReason::kQuota:
    case core::WaitReason::kSchedule: {
      core::WaitReason hold = EffectiveHoldLocked(t);
      if (hold == core::WaitReason::kNone) {
        release();
      } else if (hold != t.wait_reason) {
        t.wait_reason = hold;
        pass.Changed(entry);
      }
      break;
    }
    case core::WaitReason::kDependencies: {
      DepState deps = DepsLocked(t);
      if (deps == DepState::kSatisfied) {
        RemoveWarning(t, kDependencyFailed);
        release();
      } else if (deps == DepState::kFailed && AddWarning(t, kDependencyFailed)) {
        pass.Changed(entry);
      }
      break;
    }
    default:
      break;
  }
}

void Scheduler::StartCandidatesLocked(const std::vector<std::shared_ptr<Entry>>& candidates,
                                      const core::Settings& settings, ChangeBatch& pass) {
  // The start of a run names the state's own reference to the same table.
  bool metered_hold = metered_ && settings.network.metered.pause_queues;
  bool online = online_;
  auto wait = [&](const std::shared_ptr<Entry>& entry, core::WaitReason why) {
    entry->t->status = core::Status::kWaiting;
    entry->t->wait_reason = why;
    pass.Changed(entry);
  };
  std::map<std::string, int64_t> running;
  int64_t total = 0;
  for (const auto& [id, entry] : table_.running()) {
    if (entry->t->status == core::Status::kSeeding) continue;
    ++running[entry->t->queue_id];
    ++total;
  }
  int64_t global = settings.downloads.max_active > 0 ? settings.downloads.max_active : 1;
  std::set<std::string> served;
  core::Queue fallback{.id = "main", .name = "Main"};

  for (const auto& entry : candidates) {
    core::Task& t = *entry->t;
    if (entry->force) {
      if (runs_->StartLocked(entry, true, pass)) {
        ++running[t.queue_id];
        ++total;
      }
      continue;
    }
    const core::Queue* q = QueueLocked(t.queue_id);
    if (q == nullptr) {
      t.queue_id = "main";
      pass.Changed(entry);
      q = QueueLocked("main");
      if (q == nullptr) q = &fallback;
    }
    if (core::WaitReason hold = EffectiveHoldLocked(t); hold != core::WaitReason::kNone) {
      wait(entry, hold);
      continue;
    }
    if (q->stopped) continue;
    if (!t.depends_on.empty()) {
      DepState deps = DepsLocked(t);
      if (deps == DepState::kSatisfied) {
        if (RemoveWarning(t, kDependencyFailed)) pass.Changed(entry);
      } else if (deps == DepState::kFailed) {
        AddWarning(t, kDependencyFailed);
        wait(entry, core::WaitReason::kDependencies);
        continue;
      } else if (deps == DepState::kUnresolved) {
        continue;
      } else {
        wait(entry, core::WaitReason::kDependencies);
        continue;
      }
    }
    if (!online) {
      entry->retry_at.reset();
      wait(entry, core::WaitReason::kNetwork);
      continue;
    }
    if (metered_hold) {
      wait(entry, core::WaitReason::kMetered);
      continue;
    }
    int64_t limit = q->sequential ? 1 : q->max_active > 0 ? q->max_active : global;
    if (!entry->reconnect) {
      bool blocked = total >= global || running[t.queue_id] >= limit ||
                     (q->sequential && served.contains(q->id));
      if (q->sequential) served.insert(q->id);
      if (blocked) continue;
    } else if (q->sequential) {
      served.insert(q->id);
    }
    if (runs_->StartLocked(entry, entry->force, pass)) {
      ++running[t.queue_id];
      ++total;
    }
  }
}

core::Time Scheduler::SchedulePass(const core::Context& ctx, bool hand_off) {
  // A pass lets the engine lock go between its slices: two passes never interleave.
  core::MutexLock one(pass_mu_);
  // 1. Dependencies and disk space, brought up to date outside the engine lock.
  RefreshDeps(ctx);
  RecheckDisk(ctx);
  auto settings = cfg_.Current();
  core::Time now = clock_.Now();
  ChangeBatch pass = persist_.Batch(now);
  core::Time want{};

  // 2. Every live task a slice at a time (ForEachLive): a walk over every task in one hold kept
  // each list and change request waiting for all of it. Waits that are over end, and the queued
  // tasks are gathered.
  std::vector<std::shared_ptr<Entry>> candidates;
  table_.ForEach([&](const std::shared_ptr<Entry>& entry) {
    table_.mu().AssertHeld();  // ForEach calls this under the table's mu
    const bool started = started_;
    if (entry->run) {
      EnforceHoldLocked(*entry);
      return;
    }
    WakeLocked(entry, *settings, pass, want);
    const core::Task& t = *entry->t;
    if (t.status != core::Status::kQueued || !started) return;
    // A task of a stopped queue that no hold would park stays as it is: it is left out before
    // the sort, which would otherwise order every such task on every pass.
    if (!entry->force) {
      const core::Queue* q = QueueLocked(t.queue_id);
      if (q != nullptr && q->stopped && EffectiveHoldLocked(t) == core::WaitReason::kNone) return;
    }
    candidates.push_back(entry);
  });

  // 3. The candidates in order, started as far as the limits let them.
  {
    core::MutexLock lock(table_.mu());
    // Between slices a candidate may have been changed, started or dropped from the live table.
    std::erase_if(candidates, [](const std::shared_ptr<Entry>& entry) {
      return !entry->live || entry->run || entry->t->status != core::Status::kQueued;
    });
    SortCandidates(candidates);
    StartCandidatesLocked(candidates, *settings, pass);
    if (deps_dirty_) want = Earlier(want, now + kDepsRetry);
  }

  // 4. The changes, stored and published with no lock held. While another write is under way
  // they go with the next one, so that a slot that frees meanwhile is filled without waiting for
  // the store.
  if (!hand_off || !persist_.CommitWithRunningWrite(pass)) pass.Commit(ctx);
  return want;
}

}  // namespace dovrik::engine::internal
