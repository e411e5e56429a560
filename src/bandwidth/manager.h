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
#include <thread>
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
  std::shared_ptr<core::Logger> logger;  // receives the limit changes; none: a logger that drops them
  const core::Clock* clock = &core::SystemClock();  // wall time in the local zone drives the schedule
  core::Duration interval = std::chrono::seconds(2);
};

class Manager;

class TaskLimiter final : public core::Limiter, public std::enable_shared_from_this<TaskLimiter> {
 public:
  ~TaskLimiter() override;

  // Returns once every limited bucket on the task's path granted n bytes; the only error is ctx's.
  // Bytes granted by earlier buckets stay taken when a later one fails. Takes no manager lock.
  core::Result<void> WaitN(const core::Context& ctx, int64_t n) override;
  // Takes the task's new information (its id stays) and rebuilds the chain.
  void Update(const TaskInfo& info);
  // Drops one reference; at the last the limiter is unregistered and its own bucket released.
  void Close();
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
  TaskLimiter(std::shared_ptr<Manager> m, TaskInfo info);

  const std::shared_ptr<Manager> m_;
  const std::string id_;
  const std::shared_ptr<Bucket> own_;
  Meter meter_;
  std::atomic<std::shared_ptr<const Chain>> chain_;
  // Guarded by the manager's mu_:
  TaskInfo info_;
  int refs_ = 1;
  std::map<const Bucket*, std::shared_ptr<Flow>> flows_;
  bool closed_ = false;
};

class UploadLimiter final : public core::Limiter,
                            public std::enable_shared_from_this<UploadLimiter> {
 public:
  ~UploadLimiter() override;

  // The task's own upload limit, then the torrent and the global upload limits.
  core::Result<void> WaitN(const core::Context& ctx, int64_t n) override;
  // Sets the task's own upload limit (a negative limit counts as 0).
  void SetLimit(int64_t limit);
  void Close();

 private:
  friend class Manager;
  UploadLimiter(std::shared_ptr<Manager> m, std::string id, int64_t limit);

  const std::shared_ptr<Manager> m_;
  const std::string id_;
  const std::shared_ptr<Bucket> own_;
  std::vector<TaskLimiter::Link> links_;  // own, torrent upload, global upload; fixed
  // Guarded by the manager's mu_:
  int refs_ = 1;
  bool closed_ = false;
};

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

  // The task's limiter, shared and counted by task id (never under an empty id).
  std::shared_ptr<TaskLimiter> NewTaskLimiter(const TaskInfo& info);
  std::shared_ptr<UploadLimiter> NewUploadLimiter(const std::string& task_id, int64_t limit);

  const std::shared_ptr<Bucket>& global() const { return global_; }
  const std::shared_ptr<Bucket>& global_upload() const { return global_up_; }
  const std::shared_ptr<Bucket>& torrent_upload() const { return torrent_up_; }

 private:
  friend class TaskLimiter;
  friend class UploadLimiter;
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
  void CloseTaskLocked(TaskLimiter& t);
  void CloseUploadLocked(UploadLimiter& u);
  void Log(const Logs& logs) const;

  // Set at construction.
  const SettingsFunc settings_;
  const std::shared_ptr<core::Logger> logger_;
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
  std::vector<TaskLimiter*> tasks_;  // live limiters; each removes itself when closed or destroyed
  // Raw, like tasks_: an entry is removed under mu_ before its limiter is gone, and a limiter that is
  // being destroyed is found dead by weak_from_this and never handed out again.
  std::map<std::string, TaskLimiter*> by_id_;
  std::map<std::string, UploadLimiter*> uploads_;
  bool started_ = false;
  core::CancelFunc cancel_;
  std::jthread loop_;
};

// A manager with its limits applied once (before Start).
std::shared_ptr<Manager> NewManager(ManagerOptions options = {});

}  // namespace dovrik::bandwidth
