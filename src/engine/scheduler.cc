// The scheduler: a pass at least every tick and after every wake-up brings waiting tasks up to
// date, orders the queued ones and starts those that fit the global limit, the queue limits and the
// sequential queues.

#include <algorithm>
#include <optional>
#include <set>

#include "config/manager.h"
#include "core/meta_keys.h"
#include "engine/internal/queue_book.h"
#include "engine/internal/scheduler.h"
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

void Scheduler::DepsChangedLocked() { deps_dirty_ = true; }

void Scheduler::RecordDepLocked(const core::TaskID& id, core::Status status) {
  dep_cache_[id] = status;
}

bool Scheduler::OnlineLocked() const { return online_; }

bool Scheduler::MeteredLocked() const { return metered_; }

void Scheduler::SetNetworkLocked(bool online, bool metered) {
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
  std::vector<std::pair<ScheduleIndex::Key, std::shared_ptr<Entry>>> keyed;
  keyed.reserve(candidates.size());
  for (auto& entry : candidates) {
    keyed.emplace_back(ScheduleIndex::KeyOf(*entry, QueueLocked(entry->t->queue_id)),
                       std::move(entry));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) candidates[i] = std::move(keyed[i].second);
}

void Scheduler::RefreshDeps(const core::Context& ctx) {
  std::vector<core::TaskID> ids;
  {
    core::MutexLock lock(table_.mu());
    core::Time now = clock_.Now();
    if (!deps_dirty_ && now - deps_at_ < kDepsRefresh) return;
    deps_dirty_ = false;
    deps_at_ = now;
    index_.Update(table_, book_);
    std::set<core::TaskID> wanted;
    for (const auto& [id, entry] : index_.WithDeps()) {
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
    index_.Update(table_, book_);
    for (const auto& [id, entry] : index_.Waking()) {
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
  auto release = [&]() REQUIRES(live_lock) {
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

void Scheduler::StartCandidatesLocked(const core::Settings& settings, ChangeBatch& pass) {
  // The start of a run names the state's own reference to the same table.
  bool metered_hold = metered_ && settings.network.metered.pause_queues;
  bool online = online_;
  auto wait = [&](const std::shared_ptr<Entry>& entry, core::WaitReason why) REQUIRES(live_lock) {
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

  // True when the limits keep the candidate from starting: every later one of its queue that no
  // hold, dependency or missing queue changes is kept so too, as the counts only grow.
  auto consider = [&](const std::shared_ptr<Entry>& entry) REQUIRES(live_lock) -> bool {
    core::Task& t = *entry->t;
    if (!entry->live || entry->run || t.status != core::Status::kQueued) return false;
    if (entry->force) {
      if (runs_->StartLocked(entry, true, pass)) {
        ++running[t.queue_id];
        ++total;
      }
      return false;
    }
    const core::Queue* q = QueueLocked(t.queue_id);
    // A task of a stopped queue that no hold would park stays as it is.
    if (q != nullptr && q->stopped && EffectiveHoldLocked(t) == core::WaitReason::kNone) {
      return false;
    }
    if (q == nullptr) {
      t.queue_id = "main";
      pass.Changed(entry);
      q = QueueLocked("main");
      if (q == nullptr) q = &fallback;
    }
    if (core::WaitReason hold = EffectiveHoldLocked(t); hold != core::WaitReason::kNone) {
      wait(entry, hold);
      return false;
    }
    if (q->stopped) return false;
    if (!t.depends_on.empty()) {
      DepState deps = DepsLocked(t);
      if (deps == DepState::kSatisfied) {
        if (RemoveWarning(t, kDependencyFailed)) pass.Changed(entry);
      } else if (deps == DepState::kFailed) {
        AddWarning(t, kDependencyFailed);
        wait(entry, core::WaitReason::kDependencies);
        return false;
      } else if (deps == DepState::kUnresolved) {
        return false;
      } else {
        wait(entry, core::WaitReason::kDependencies);
        return false;
      }
    }
    if (!online) {
      entry->retry_at.reset();
      wait(entry, core::WaitReason::kNetwork);
      return false;
    }
    if (metered_hold) {
      wait(entry, core::WaitReason::kMetered);
      return false;
    }
    int64_t limit = q->sequential ? 1 : q->max_active > 0 ? q->max_active : global;
    if (!entry->reconnect) {
      bool blocked = total >= global || running[t.queue_id] >= limit ||
                     (q->sequential && served.contains(q->id));
      if (q->sequential) served.insert(q->id);
      if (blocked) return true;
    } else if (q->sequential) {
      served.insert(q->id);
    }
    if (runs_->StartLocked(entry, entry->force, pass)) {
      ++running[t.queue_id];
      ++total;
    }
    return false;
  };

  // Considered in the index's order; the index changes only when the next pass brings it up to
  // date, so its iterators stay valid through the starts.
  const ScheduleIndex::Order& queued = index_.Queued();
  const ScheduleIndex::Order& special = index_.Special();
  const bool everyone = !online || metered_hold;
  for (auto it = queued.begin(); it != queued.end();) {
    const ScheduleIndex::Key& key = it->first;
    if (key.cls != 2 || everyone) {
      (void)consider(it->second);
      ++it;
      continue;
    }
    // The queue's candidates, up to the first the limits keep back; of the rest only those that a
    // hold, a dependency or a missing queue changes. A held queue's all leave for the hold.
    const ScheduleIndex::Key after = ScheduleIndex::AfterQueueOf(key);
    const auto end = queued.lower_bound(after);
    const core::Queue* q = QueueLocked(key.queue_id);
    const bool all = q == nullptr || EffectiveHoldLocked(*it->second->t) != core::WaitReason::kNone;
    if (!all && q->stopped) {
      it = end;
      continue;
    }
    for (; it != end; ++it) {
      if (!consider(it->second) || all) continue;
      for (auto s = special.upper_bound(it->first); s != special.end() && s->first < after; ++s) {
        (void)consider(s->second);
      }
      it = end;
      break;
    }
  }
}

core::Time Scheduler::SchedulePass(const core::Context& ctx, bool hand_off) {
  // A pass lets the engine lock go between its steps: two passes never interleave.
  core::MutexLock one(pass_mu_);
  // 1. Dependencies and disk space, brought up to date outside the engine lock.
  RefreshDeps(ctx);
  RecheckDisk(ctx);
  auto settings = cfg_.Current();
  core::Time now = clock_.Now();
  ChangeBatch pass = persist_.Batch(now);
  core::Time want{};

  // 2. The runs a hold now stops, and the waits that are over; the index holds the tasks that
  // wait, so finished ones cost nothing.
  {
    core::MutexLock lock(table_.mu());
    index_.Update(table_, book_);
    for (const auto& [id, entry] : table_.running()) EnforceHoldLocked(*entry);
    for (const auto& [id, entry] : index_.Waking()) WakeLocked(entry, *settings, pass, want);
    // 3. The queued tasks in order (those just woken among them), started as far as the limits
    // let them.
    index_.Update(table_, book_);
    if (started_) StartCandidatesLocked(*settings, pass);
    if (deps_dirty_) want = Earlier(want, now + kDepsRetry);
  }

  // 4. The changes, stored and published with no lock held. While another write is under way
  // they go with the next one, so that a slot that frees meanwhile is filled without waiting for
  // the store.
  if (!hand_off || !persist_.CommitWithRunningWrite(pass)) pass.Commit(ctx);
  return want;
}

}  // namespace dovrik::engine::internal
