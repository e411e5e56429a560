// The bandwidth manager: turns the bandwidth settings, the speed schedule, named overrides, queue
// limits and each task's own limit into token buckets, and hands every running task a TaskLimiter for
// its downloads and an UploadLimiter for its uploads.
//
// A download waits, in this order, on the task's own bucket, the best per-source rule, the best
// per-host rule, the task's queue and the global limit; in every shared bucket through a flow weighted
// by the task's priority (1, 2, 4 or 8). The daemon creates one manager, starts its refresh loop
// (every 2 s, so schedule windows open and close on time) and closes it at shutdown; the engine asks it
// for limiters, queue limits, overrides and the effective limit.
//
// All methods are thread-safe. One mutex guards the manager's maps and the bookkeeping of all its
// limiters; bucket locks are taken while it is held (manager, then bucket), and the settings getter is
// called before it is taken. WaitN of the limiters never takes the manager's lock. The manager never
// calls back into its callers; log lines are written after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bandwidth/bucket.h"
#include "bandwidth/meter.h"
#include "bandwidth/rules.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::bandwidth {

using SettingsFunc = std::function<std::shared_ptr<const core::Settings>()>;

// What a task limiter is built from.
struct TaskInfo {
  std::string task_id;
  std::string host;      // host of the task's URL
  std::string queue_id;
  std::string source;    // the task's source label
  core::Priority priority = core::kDefaultPriority;
  int64_t limit = 0;     // the task's own limit in bytes/s; 0 or less: none
};

struct ManagerOptions {
  SettingsFunc settings;  // none: empty settings, nothing limited
  core::Logger logger;    // receives the limit changes; default: drops them
  const core::Clock* clock = &core::SystemClock();  // wall time in the local zone drives the schedule
  core::Duration interval = std::chrono::seconds(2);
};

class Manager;

// The limiter of one task, owned by its manager and reached through TaskLimiterHandles.
class TaskLimiter {
 public:
  // Returns once every limited bucket on the task's path granted n bytes; the only error is ctx's.
  // Bytes granted by earlier buckets stay taken when a later one fails. Takes no manager lock.
  core::Result<void> WaitN(const core::Context& ctx, int64_t n);
  // Takes the task's new information (its id stays) and rebuilds the chain.
  void Update(const TaskInfo& info);
  Meter& meter() { return meter_; }

  struct Link {
    std::shared_ptr<Bucket> b;
    std::shared_ptr<Flow> f;
  };
  // The buckets a wait passes now, in order, with the task's flow on each (tests and diagnostics).
  std::vector<Link> Links() const;
  const std::shared_ptr<Bucket>& own() const { return own_; }

 private:
  friend class Manager;
  struct Chain {
    std::vector<Link> links;
  };
  TaskLimiter(Manager& m, TaskInfo info);

  Manager& m_;  // the owner
  const std::string id_;
  const std::shared_ptr<Bucket> own_;
  Meter meter_;
  std::atomic<std::shared_ptr<const Chain>> chain_;
  // Guarded by the manager's mu_:
  TaskInfo info_;
  int shares_ = 0;  // handles held
  std::map<const Bucket*, std::shared_ptr<Flow>> flows_;
};

// The upload limiter of one task, owned by its manager and reached through UploadLimiterHandles.
class UploadLimiter {
 public:
  // The task's own upload limit, then the torrent and the global upload limits.
  core::Result<void> WaitN(const core::Context& ctx, int64_t n);
  // Sets the task's own upload limit (a negative limit counts as 0).
  void SetLimit(int64_t limit);
  const std::shared_ptr<Bucket>& own() const { return own_; }

 private:
  friend class Manager;
  UploadLimiter(Manager& m, std::string id, int64_t limit);

  Manager& m_;  // the owner
  const std::string id_;
  const std::shared_ptr<Bucket> own_;
  std::vector<TaskLimiter::Link> links_;  // own, torrent upload, global upload; fixed
  int shares_ = 0;  // handles held; guarded by the manager's mu_
};

// One holder's share of a limiter its manager owns; it keeps the manager alive. Move-only. Close,
// or dropping the handle, gives the share back; with the last share of a task the manager removes
// the limiter and releases the waiters of its own bucket. After Close, WaitN passes at once. One
// handle must not be closed while another thread uses it; handles of one task are independent.
template <class L>
class LimiterHandle final : public core::Limiter {
 public:
  LimiterHandle() = default;
  LimiterHandle(LimiterHandle&& other) noexcept
      : m_(std::move(other.m_)), l_(std::exchange(other.l_, nullptr)) {}
  LimiterHandle& operator=(LimiterHandle&& other) noexcept {
    if (this != &other) {
      Close();
      m_ = std::move(other.m_);
      l_ = std::exchange(other.l_, nullptr);
    }
    return *this;
  }
  ~LimiterHandle() override { Close(); }

  core::Result<void> WaitN(const core::Context& ctx, int64_t n) override {
    if (l_ == nullptr) return {};
    return l_->WaitN(ctx, n);
  }
  // Later calls do nothing.
  void Close();

  // The shared limiter; null once closed.
  L* get() const { return l_; }
  L* operator->() const { return l_; }

 private:
  friend class Manager;
  LimiterHandle(std::shared_ptr<Manager> m, L* l) : m_(std::move(m)), l_(l) {}

  std::shared_ptr<Manager> m_;
  L* l_ = nullptr;
};

using TaskLimiterHandle = LimiterHandle<TaskLimiter>;
using UploadLimiterHandle = LimiterHandle<UploadLimiter>;

class Manager : public std::enable_shared_from_this<Manager> {
  struct PassKey {};

 public:
  // Use NewManager.
  Manager(PassKey, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the refresh loop once (a second call, or one after Close, does nothing).
  void Start(const core::Context& ctx);
  // Stops the refresh loop and waits for it; buckets and limiters keep their last limits. Never fails.
  core::Result<void> Close();

  // Re-reads the settings: rule buckets follow the rules, chains are rebuilt when the set of rule
  // patterns changed, and the global limits are applied.
  void Refresh();
  // Named caps on the global download (upload) limit; a negative limit removes the key. Overrides
  // only ever tighten the limit.
  void SetOverride(const std::string& key, int64_t limit);
  void SetUploadOverride(const std::string& key, int64_t limit);
  // The global limits last applied (0: unlimited).
  int64_t EffectiveLimit() const;
  int64_t EffectiveUploadLimit() const;
  // (download, upload) bytes per second over the last two seconds, of everything that passed.
  std::pair<int64_t, int64_t> GlobalRates() const;
  // A positive limit gives the queue a bucket; 0 or less removes it (releasing its waiters).
  void SetQueueLimit(const std::string& queue_id, int64_t limit);

  // A share of the task's limiter: the one of its id, taking info, while the id has one (never
  // under an empty id), else a new one.
  TaskLimiterHandle NewTaskLimiter(const TaskInfo& info);
  // A share of the task's upload limiter, set to limit.
  UploadLimiterHandle NewUploadLimiter(const std::string& task_id, int64_t limit);

  const std::shared_ptr<Bucket>& global() const { return global_; }
  const std::shared_ptr<Bucket>& global_upload() const { return global_up_; }
  const std::shared_ptr<Bucket>& torrent_upload() const { return torrent_up_; }

 private:
  friend class TaskLimiter;
  friend class UploadLimiter;
  template <class L>
  friend class LimiterHandle;
  using Logs = std::vector<std::pair<std::string, int64_t>>;
  friend std::shared_ptr<Manager> NewManager(ManagerOptions options);

  std::shared_ptr<const core::Settings> Snapshot() const;
  void ApplyGlobalLocked(const core::Settings& s, Logs& logs);
  void RebuildLocked(TaskLimiter& t);
  void RebuildAllLocked();
  void SyncRuleBucketsLocked(const RuleMap& rules,
                             std::map<std::string, std::shared_ptr<Bucket>>& buckets);
  void SetOverrideIn(std::map<std::string, int64_t> Manager::*overrides, const std::string& key,
                     int64_t limit);
  // Gives one share back; the last removes the limiter.
  void Release(TaskLimiter* t);
  void Release(UploadLimiter* u);
  void Log(const Logs& logs) const;
  // A refresh of the loop, on the clock's timer service.
  void Tick();

  // Set at construction.
  const SettingsFunc settings_;
  const core::Logger logger_;
  const core::Clock& clock_;
  const core::Duration interval_;
  const std::shared_ptr<Bucket> global_;
  const std::shared_ptr<Bucket> global_up_;
  const std::shared_ptr<Bucket> torrent_up_;
  Meter down_;
  Meter up_;

  mutable std::mutex mu_;  // guards everything below and the guarded fields of every limiter
  std::string patterns_fp_;
  RuleMap per_host_, per_source_;
  std::map<std::string, std::shared_ptr<Bucket>> host_buckets_, source_buckets_, queue_buckets_;
  std::map<std::string, int64_t> overrides_, up_overrides_;
  int64_t eff_down_ = 0, eff_up_ = 0;
  std::vector<std::unique_ptr<TaskLimiter>> tasks_;
  std::map<std::string, TaskLimiter*> by_id_;  // the limiters of tasks_ that have an id
  std::vector<std::unique_ptr<UploadLimiter>> upload_limiters_;
  std::map<std::string, UploadLimiter*> uploads_;  // those that have an id
  bool started_ = false;
  core::Context loop_ctx_ = core::Context::Background();  // the refresh stops when it ends
  core::TimerService::Timer refresh_;  // re-armed by every tick until Close

};

template <class L>
void LimiterHandle<L>::Close() {
  if (l_ == nullptr) return;
  m_->Release(std::exchange(l_, nullptr));
  m_.reset();
}

// A manager with its limits applied once (before Start).
std::shared_ptr<Manager> NewManager(ManagerOptions options = {});

}  // namespace dovrik::bandwidth
