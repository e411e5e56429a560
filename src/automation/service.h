// The automation service: one object per daemon that follows the engine's events and the settings
// in a background evaluation loop and, on each pass, runs the user's schedules at their times. It
// changes tasks, queues and speed limits only through the engine's core::Manager, and keeps its
// runtime state (last runs, cursors, reverts, a schedule's speed limit) in a key-value table.
//
// The daemon calls New, then Start, and Close at shutdown (or when Start fails). RunSchedule and
// Schedules may be called from any thread once New returned.
//
// Locking: op_mu_ serializes evaluations (each pass, restore, a schedule run on request); mu_
// guards the runtime state and is held only for short copies and updates, never across an engine
// or store call. Order: op_mu_ before mu_. life_mu_ guards the life cycle (started_, closed_,
// cancel_) and is released before Close waits. The settings snapshot is swapped atomically and read
// without locks; a reader keeps the snapshot it loaded for its whole operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiutil/http.h"
#include "automation/commands.h"
#include "automation/internal/extract_sets.h"
#include "automation/kv_store.h"
#include "automation/local_time.h"
#include "automation/rules.h"
#include "config/manager.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/feature_services.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "core/timer_service.h"
#include "platform/zone.h"

namespace dovrik::security {
class Scanner;
}
namespace dovrik::archive {
struct ExtractResult;
}

namespace dovrik::automation {

using ScannerFactory =
    std::function<std::shared_ptr<security::Scanner>(const core::AVSettings& settings)>;

struct Options {
  core::Manager* manager = nullptr;     // required
  // The engine's holds; absent: a quota pauses the downloads one by one and an off-peak window
  // only stops its queues.
  core::Holder* holds = nullptr;
  config::Manager* settings = nullptr;  // required
  // Absent: the state lives in memory only. Must outlive the service.
  KVStore* store = nullptr;
  config::Paths paths;
  std::optional<core::Logger> logger;      // absent: the process-wide default logger
  const core::Clock* clock = nullptr;      // absent: the system clock
  std::optional<platform::Zone> location;  // absent: the machine's local zone
  std::shared_ptr<core::CredentialStore> credentials;
  std::shared_ptr<security::Scanner> scanner;
  ScannerFactory scanner_factory;
  core::PowerFunc power;
  std::function<void()> quit;  // asks the daemon to stop; must not wait for Close
  core::OpenFunc open;
  core::MediaConvertFunc convert;    // absent without the media feature
  core::ParseLinksFunc parse_links;  // absent without the importer
  // Watched folders: false leaves them to polling and rescans (tests); a rescan period other than
  // 30 s (tests).
  bool watch_notifications = true;
  core::Duration watch_rescan{0};
};

// A watched file larger than this goes to "failed".
inline constexpr int64_t kWatchMaxBytes = 32 << 20;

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

struct PowerStatus {
  bool pending = false;
  std::string action;
  int64_t in_seconds = 0;
  std::string reason;
};

class Service final : public apiutil::Module {
 public:
  // Refuses a missing manager ("automation: Options.Manager is required") or settings manager
  // ("automation: Options.Settings is required"). Starts nothing.
  [[nodiscard]] static core::Result<std::unique_ptr<Service>> New(Options options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Subscribes to the settings and the engine's events, restores the persisted state and starts
  // the loop. Fails with core::ErrClosed after Close, and "automation: already started" the second
  // time.
  [[nodiscard]] core::Result<void> Start(const core::Context& ctx);
  // Stops the loop and, when it had started, saves the schedules' cursors. Final; safe to call
  // again. Never fails.
  core::Result<void> Close();

  // Runs the schedule with this id now, enabled or not, and wakes the loop; the action's error.
  // core::ErrNotFound when no schedule has the id.
  [[nodiscard]] core::Result<void> RunSchedule(const core::Context& ctx, std::string_view id);
  // The schedules of the settings with last_run and (when enabled) next_run, in the service's zone.
  std::vector<core::Schedule> Schedules();

  // The off-peak policy as configured and where now lies in its windows.
  OffPeakStatus offPeakStatus(core::Time now) const;
  MeteredStatus meteredStatus();
  QuotaUsage quotaUsage(core::Time now);
  // The pending power action, if any.
  PowerStatus Power();
  // Cancels the pending power action; false when none was pending.
  bool CancelPower() { return cancelPowerFor("user"); }

  // The rules preparer ("automation.rules", order 200): applies the matching rules to a new task,
  // refusing an excluded one with core::ErrForbidden. The service must outlive it.
  std::shared_ptr<core::Preparer> RulesPreparer();
  // The post-action finalizer ("automation.postActions", order 500): runs the task's post actions;
  // never fails. The service must outlive it.
  std::shared_ptr<core::Finalizer> PostActionsFinalizer();
  // The rules evaluated for a hypothetical download (source "ui" when it gives none).
  RuleTestResult TestRules(const RuleTest& test);

  // Runs the allowed command id once against a fresh 20-byte test file, in lang. Fails with
  // errCommandNotAllowed for an unknown id, or when the test folder or file cannot be made; a
  // command that cannot start answers exit code -1 and why in its output.
  [[nodiscard]] core::Result<CommandResult> TestCommand(const core::Context& ctx,
                                                        std::string_view id, std::string_view lang);

  // The seven automation routes; the command test on the loopback listener only.
  void RegisterRoutes(apiutil::Router& router) override;

  // "fr" or "en": the language of notifications and background messages.
  std::string lang() const;
  const platform::Zone& location() const { return loc_; }

 private:
  struct Snapshot {
    core::Settings settings;
    std::vector<CompiledRule> rules;
  };
  struct ScannerCache {
    core::AVSettings settings;
    std::shared_ptr<security::Scanner> scanner;
  };
  class RulesPreparerImpl;
  class PostActionsFinalizerImpl;
  class FolderWatcher;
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
  struct QueueMark {
    std::string action;
    bool known = false;
    bool allowed = false;
    friend bool operator==(const QueueMark&, const QueueMark&) = default;
  };
  struct PowerState {
    bool pending = false;
    std::string action;
    std::string reason;  // "all" or "queue:<id>"
    core::Time deadline{};
    bool completed = false;
    std::map<std::string, QueueMark> queue_done;
  };
  // What the loop waits for, posted by timers, the forwarding threads and RunSchedule.
  struct Inbox {
    std::mutex mu;  // guards every member below
    std::condition_variable cv;
    bool done = false;
    bool timer_fired = false;
    bool resubscribe_fired = false;
    bool wake = false;
    std::optional<core::Settings> settings;
    bool settings_closed = false;
    core::EventPtr event;  // received by the forwarder, waiting for the loop
    bool events_closed = false;
  };

  explicit Service(Options options);

  void setSettings(const core::Settings& settings);
  std::shared_ptr<const Snapshot> snapshot() const { return snap_.load(); }
  void restore(const core::Context& ctx);
  void resync(const core::Context& ctx);
  bool handleEvent(const core::Context& ctx, const core::Event& event);
  core::Time step(const core::Context& ctx);
  void checkPower(const core::Context& ctx);

  void loop(core::Context ctx);
  // Starts forwarding sub's events to the inbox (the previous forwarder must have ended).
  void subscribeEvents(const core::Context& ctx, core::Subscription sub);
  void joinForwarder();
  // Disarms timer, clears its flag (a firing already posted included) and arms it for at.
  void rearm(core::TimerService::Timer& timer, bool Inbox::*fired,
             core::TimerService::TimePoint at);
  void runPass(const core::Context& ctx);
  void postWake();

  // Persistence: each store call gets its own 10 s deadline; failures are logged, never returned.
  // True when a stored value was decoded into out; an undecodable one is ignored.
  template <class T>
  bool loadJSON(std::string_view key, T& out);
  // No value deletes the key.
  template <class T>
  void saveJSON(std::string_view key, const std::optional<T>& value);
  std::optional<core::Json> loadValue(std::string_view key);
  void saveValue(std::string_view key, const core::Json* value);
  void warnState(std::string_view message, std::string_view key, const core::Error& err);

  // Off-peak windows and the metered policy.
  void restoreOffPeak();
  std::optional<core::Time> runOffPeak(core::Time now);
  void storeOffPeak(std::string applied, core::Time since, std::vector<std::string> queues);
  void setQueues(const std::vector<std::string>& ids, bool start);
  void applyMetered();

  // Data quotas.
  void restoreQuota();
  bool quotaDue();
  std::pair<int64_t, int64_t> usage(core::Time now, bool with_month);
  std::optional<core::Time> runQuota(const core::Context& ctx, core::Time now, bool force);
  QuotaState enforceQuota(core::Time now, const std::string& period, int64_t cap,
                          const std::string& name, const std::string& action, int64_t speed);
  void releaseQuota(const QuotaState& state);

  // Power actions.
  void noteCompleted(const core::Task& task);
  void armPower();
  bool powerArmed();
  void queueFinished(const core::Queue& queue);
  void startCountdown(const std::string& action, const std::string& reason, int64_t seconds);
  void publishPower(const std::string& action, int64_t seconds);
  bool cancelPowerFor(const std::string& why);
  std::optional<core::Time> powerTick(const core::Context& ctx, core::Time now);
  void executePower(const std::string& action, const std::string& reason);
  // Whether any task is processing (extracting, running a command, moving): such work keeps the
  // engine busy although its global counts leave it out.
  bool processingWork();
  void notify(const std::string& level, const std::string& title, const std::string& body,
              const core::TaskID& task_id, const std::string& action = "");

  // The watched folders' thread, ended by the context Close cancels.
  void startWatcher(const core::Context& ctx);
  void stopWatcher();

  // The language of a request's answers: its lang query, general.language, Accept-Language, "en".
  std::string requestLang(const apiutil::Request& r) const;

  // Rules.
  core::Result<std::string> ruleDir(const Snapshot& snap, std::string_view text) const;
  // The ids of the matching rules; result gets their merged actions.
  std::vector<std::string> evaluate(const Snapshot& snap, const RuleInput& in,
                                    RuleResult& result) const;
  core::Result<void> prepare(core::Task& task, const core::AddRequest* request);

  // Post actions: the loop, the dispatch and the actions. Each action's error is its message.
  void finalize(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc);
  core::Result<void> runAction(const core::Context& ctx, core::Task& task,
                               core::FinalizeContext& fc, core::Reporter& rep,
                               core::PostActionType type, const core::StringMap& params);
  // A directory that is the task's folder, a download root or holds one.
  bool sharedFolder(const Snapshot& snap, const core::Task& task, const std::string& path) const;
  core::Result<void> actionMove(const core::Context& ctx, core::Task& task,
                                core::FinalizeContext& fc, const core::StringMap& params);
  core::Result<void> refuseProgram(const std::string& path, std::string_view content_type) const;
  core::Result<void> actionOpen(const core::Task& task, const core::FinalizeContext& fc);
  std::shared_ptr<security::Scanner> scannerFor();
  core::Result<void> actionScan(const core::Context& ctx, const core::Task& task,
                                const core::FinalizeContext& fc, core::Reporter& rep);
  core::Result<void> actionConvert(const core::Context& ctx, core::Task& task,
                                   core::FinalizeContext& fc, const core::StringMap& params);
  core::Result<void> actionRename(core::Task& task, core::FinalizeContext& fc,
                                  const core::StringMap& params);
  core::Result<void> renameMain(core::Task& task, core::FinalizeContext& fc,
                                const std::string& tmpl);
  core::Result<void> reconcileRuleName(core::Task& task, core::FinalizeContext& fc);
  // The cache folder's "commands" (0700), else the system's temporary folder.
  std::string commandBase() const;
  core::Result<void> actionCommand(const core::Context& ctx, core::Task& task,
                                   core::FinalizeContext& fc, core::Reporter& rep,
                                   const core::StringMap& params);
  struct SetOutcome {
    std::string dest;
    bool elsewhere = false;  // another download's action extracted it
  };
  core::Result<SetOutcome> extractSet(const core::Context& ctx, core::Task& task,
                                      core::FinalizeContext& fc, core::Reporter& rep,
                                      const std::string& first, const std::string& dir,
                                      const std::string& password, const core::StringMap& params);
  core::Result<std::string> archivePassword(const core::Context& ctx, const core::Task& task,
                                            const core::StringMap& params);
  void deleteVolumes(core::Task& task, core::FinalizeContext& fc, core::Reporter& rep,
                     const std::string& first, const std::string& dest,
                     const archive::ExtractResult& result, bool owned);
  core::Result<void> actionExtract(const core::Context& ctx, core::Task& task,
                                   core::FinalizeContext& fc, core::Reporter& rep,
                                   const core::StringMap& params);

  // Holds through Options.holds when the engine offers them.
  bool setHold(core::WaitReason reason, bool on);
  void setQueueHold(const std::string& queue_id, bool on);

  // Schedules.
  void restoreSchedules(const core::Context& ctx, core::Time now);
  std::optional<core::Time> runSchedules(const core::Context& ctx, core::Time now);
  core::Result<void> runSchedule(const core::Context& ctx, core::Time now,
                                 const core::Schedule& schedule);
  void saveCursors();
  std::optional<core::Time> nextOccurrenceLocked(core::Time after, const core::Schedule& schedule);
  const CronSchedule* cronForLocked(const std::string& expr);
  void applyRevert(const RevertEntry& entry);
  void clearSpeed(const std::string& schedule_id);
  core::Result<void> addScheduledURLs(const core::Context& ctx, const core::Schedule& schedule);
  std::vector<core::TaskID> taskIDs(const std::vector<core::Status>& statuses);
  core::Result<void> forTasks(const std::vector<core::TaskID>& ids,
                              const std::function<core::Result<void>(const core::Task&)>& op);
  void saveLastRuns();
  void saveReverts();

  // Set at construction.
  Options opts_;
  core::Manager* m_;
  config::Manager* cfg_;
  KVStore* kv_;
  std::unique_ptr<MemKV> own_kv_;
  core::Logger log_;
  const core::Clock* clock_;
  platform::Zone loc_;
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
  const core::Duration engine_wait_ = std::chrono::seconds(30);

  std::mutex op_mu_;  // serializes evaluations; taken before mu_

  std::mutex mu_;  // guards sched_, offpeak_, quota_, metered_, power_, scanner_
  ScheduleState sched_;
  OffPeakState offpeak_;
  QuotaRuntime quota_;
  MeteredState metered_;
  PowerState power_;
  ScannerCache scanner_;
  ExtractSets sets_;         // locks of its own
  std::thread quit_thread_;  // runs Options.quit, which closes this service

  std::mutex life_mu_;  // guards started_, closed_, cancel_
  bool started_ = false;
  bool closed_ = false;
  core::CancelFunc cancel_;

  // The loop's own; touched by Start before the loop thread runs, then only by that thread.
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  core::TimerService::Timer timer_;
  core::TimerService::Timer resubscribe_timer_;
  core::Subscription events_;
  config::Subscription settings_sub_;
  std::thread forwarder_;
  std::thread settings_forwarder_;
  std::thread loop_thread_;

  // Watched folders: the watcher is its thread's own; reconf_ tells it the settings changed.
  std::atomic<bool> reconf_{false};
  std::shared_ptr<FolderWatcher> watcher_;
  std::thread watch_thread_;
};

}  // namespace dovrik::automation
