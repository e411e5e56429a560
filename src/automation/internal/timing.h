// Timing: the user's schedules (due times, actions, the reverts that undo them, a schedule's
// speed limit), the off-peak windows, the data quotas and the metered policy. The service's loop
// calls the run and restore functions under its evaluation lock, one at a time; the status
// functions may be called from any thread. Every change reaches the engine through its Manager
// (and its holds when it offers them); the state that must survive a restart is kept in the
// shared state table.
//
// Locking: mu_ guards sched_, offpeak_, quota_ and metered_, and is held only for short copies and
// updates, never across an engine or store call. It is taken after the service's evaluation lock
// and never together with another part's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/internal/local_time.h"
#include "automation/internal/shared.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/settings.h"
#include "core/timefmt.h"

namespace dovrik::automation {

// Keys of the persisted state.
inline constexpr std::string_view kKeyLastRun = "automation.schedules.lastRun";
inline constexpr std::string_view kKeyCursor = "automation.schedules.cursor";
inline constexpr std::string_view kKeyReverts = "automation.schedules.reverts";
inline constexpr std::string_view kKeySpeed = "automation.schedules.speed";
inline constexpr std::string_view kKeyOffPeak = "automation.offPeak";
inline constexpr std::string_view kKeyQuota = "automation.quota";

// A schedule's undoing, due at `at`.
struct RevertEntry {
  std::string schedule_id;
  std::string action;  // stopQueue, startQueue, resumeTasks, pauseTasks, clearSpeed
  std::string queue_id;
  std::vector<core::TaskID> task_ids;
  core::Time at{};

  template <class V>
  void Fields(V& v) {
    v("scheduleId", schedule_id);
    v("action", action);
    v("queueId", queue_id, core::kOmitEmpty);
    v("taskIds", task_ids, core::kOmitEmpty);
    v("at", at);
  }
};

// The speed limit a schedule set. The zero Time as until means no end (written as the zero time
// text, 0001-01-01T00:00:00Z).
struct SpeedState {
  std::string schedule_id;
  int64_t limit = 0;
  core::Time until{};

  template <class V>
  void Fields(V& v) {
    v("scheduleId", schedule_id);
    v("limit", limit);
    v("until", until);
  }
};

// The off-peak transition last applied: "start" with the window's start, "stop" with the end of the
// last finished window (the zero Time when none ended in the days looked back).
struct OffPeakState {
  std::string applied;
  core::Time since{};
  std::vector<std::string> queues;

  template <class V>
  void Fields(V& v) {
    v("applied", applied, core::kOmitEmpty);
    v("since", since);
    v("queues", queues, core::kOmitEmpty);
  }
};

struct OffPeakStatus {
  bool enabled = false;
  bool inside = false;
  std::optional<core::OffsetTime> next;  // in the service's zone
};

struct MeteredStatus {
  bool metered = false;
  int64_t speed_limit = 0;
};

// The data quota in force.
struct QuotaState {
  bool active = false;
  std::string period;  // "day:2026-03-31" or "month:2026-03"
  std::string action;  // pause or limit
  int64_t limit = 0;
  std::vector<core::TaskID> paused;  // paused one by one, when the engine has no hold
  bool held = false;
  core::Time since{};

  template <class V>
  void Fields(V& v) {
    v("active", active);
    v("period", period, core::kOmitEmpty);
    v("action", action, core::kOmitEmpty);
    v("limit", limit, core::kOmitEmpty);
    v("paused", paused, core::kOmitEmpty);
    v("held", held, core::kOmitEmpty);
    v("since", since);
  }
};

struct QuotaUsage {
  int64_t daily = 0;
  int64_t daily_limit = 0;
  int64_t monthly = 0;
  int64_t monthly_limit = 0;
  bool exceeded = false;
  std::string action;
  std::string period;
};

class Timing {
 public:
  explicit Timing(Shared& shared) : s_(shared) {}
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

  // Schedules: the persisted bookkeeping read back (catching up at most an hour), the due
  // schedules and reverts run (the next time anything is due), one schedule run now.
  void RestoreSchedules(const core::Context& ctx, core::Time now);
  std::optional<core::Time> RunSchedules(const core::Context& ctx, core::Time now);
  core::Result<void> RunSchedule(const core::Context& ctx, core::Time now,
                                 const core::Schedule& schedule);
  // The schedules of the settings with last_run and (when enabled) next_run.
  std::vector<core::Schedule> Schedules();
  void SaveCursors();

  // Off-peak windows: the last transition read back (its holds set again), the transition now
  // due applied (the next edge), and where now lies in the windows.
  void RestoreOffPeak();
  std::optional<core::Time> RunOffPeak(core::Time now);
  OffPeakStatus OffPeakStatusAt(core::Time now) const;

  // The metered policy: what the engine reported (true when it differs from what was known),
  // and the speed override that follows.
  bool NoteMetered(bool detected);
  void ApplyMetered();
  MeteredStatus MeteredStatusNow();

  // Data quotas: the quota in force read back (override and hold set again), whether a check is
  // due, a check (the next time one is due) and the usage against the caps.
  void RestoreQuota();
  bool QuotaDue();
  std::optional<core::Time> RunQuota(const core::Context& ctx, core::Time now, bool force);
  QuotaUsage QuotaUsageAt(core::Time now);

 private:
  struct ScheduleState {
    std::map<std::string, core::Time> cursor;
    std::map<std::string, core::Time> last_run;
    std::vector<RevertEntry> reverts;
    std::optional<SpeedState> speed;
    std::map<std::string, CronSchedule, std::less<>> crons;
    std::set<std::string, std::less<>> bad_cron;
  };
  struct MeteredState {
    bool detected = false;
    int64_t applied = 0;  // the override "metered" now set; 0: none
  };
  struct QuotaRuntime {
    QuotaState state;
    std::optional<core::Time> last_check;
    std::string month_day;  // the local date month_prev was computed on
    core::Time month_at{};
    int64_t month_prev = 0;  // bytes of the month's earlier days
  };

  std::optional<core::Time> NextOccurrenceLocked(core::Time after, const core::Schedule& schedule);
  const CronSchedule* CronForLocked(const std::string& expr);
  void ApplyRevert(const RevertEntry& entry);
  void ClearSpeed(const std::string& schedule_id);
  core::Result<void> AddScheduledURLs(const core::Context& ctx, const core::Schedule& schedule);
  std::vector<core::TaskID> TaskIDs(const std::vector<core::Status>& statuses);
  core::Result<void> ForTasks(const std::vector<core::TaskID>& ids,
                              const std::function<core::Result<void>(const core::Task&)>& op);
  void SaveLastRuns();
  void SaveReverts();

  void StoreOffPeak(std::string applied, core::Time since, std::vector<std::string> queues);
  void SetQueues(const std::vector<std::string>& ids, bool start);

  std::pair<int64_t, int64_t> usage(core::Time now, bool with_month);
  QuotaState EnforceQuota(core::Time now, const std::string& period, int64_t cap,
                          const std::string& name, const std::string& action, int64_t speed);
  void ReleaseQuota(const QuotaState& state);

  Shared& s_;

  std::mutex mu_;  // guards sched_, offpeak_, quota_, metered_
  ScheduleState sched_;
  OffPeakState offpeak_;
  QuotaRuntime quota_;
  MeteredState metered_;
};

}  // namespace dovrik::automation
