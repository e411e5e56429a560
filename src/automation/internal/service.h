// The automation service: one object per daemon that follows the engine's events and the settings
// in a background evaluation loop and, on each pass, runs the user's schedules at their times. Its
// parts each own their state and their lock: the rules (RuleSet), the timing of schedules,
// off-peak windows, quotas and the metered policy (Timing), the power actions (PowerActions), the
// watched folders (WatchedFolders) and the post actions (PostActions); the service wires them to
// the settings, the engine's events and the loop. It changes tasks, queues and speed limits only
// through the engine's core::Manager, and keeps its runtime state in a key-value table. Its routes
// are the module of routes.h.
//
// The daemon calls New, then Start, and Close at shutdown (or when Start fails). RunSchedule and
// the status functions may be called from any thread once New returned.
//
// Locking: op_mu_ serializes evaluations (each pass, restore, a schedule run on request) and is
// taken before any part's lock; the parts' locks are never held together. life_mu_ guards the
// life cycle (started_, closed_, cancel_) and is released before Close waits. The settings
// snapshot is swapped atomically and read without locks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/internal/commands.h"
#include "automation/internal/options.h"
#include "automation/internal/post_actions.h"
#include "automation/internal/power_actions.h"
#include "automation/internal/rule_set.h"
#include "automation/internal/rules.h"
#include "automation/internal/shared.h"
#include "automation/internal/timing.h"
#include "automation/internal/watched_folders.h"
#include "config/manager.h"
#include "core/feature_services.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/manager.h"
#include "core/settings.h"
#include "core/timer_service.h"
#include "platform/zone.h"

namespace dovrik::automation {

class Service final {
 public:
  // Refuses a missing manager ("automation: Options.Manager is required") or settings manager
  // ("automation: Options.Settings is required"). Starts nothing.
  [[nodiscard]] static core::Result<std::unique_ptr<Service>> New(Options options);
  ~Service();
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
  std::vector<core::Schedule> Schedules() { return timing_.Schedules(); }

  // The off-peak policy as configured and where now lies in its windows.
  OffPeakStatus OffPeakStatusAt(core::Time now) const { return timing_.OffPeakStatusAt(now); }
  MeteredStatus MeteredStatusNow() { return timing_.MeteredStatusNow(); }
  QuotaUsage QuotaUsageAt(core::Time now) { return timing_.QuotaUsageAt(now); }
  // The pending power action, if any.
  PowerStatus Power() { return power_.Power(); }
  // Cancels the pending power action; false when none was pending.
  bool CancelPower() { return power_.CancelPowerFor("user"); }

  // The rules preparer ("automation.rules", order 200); the service must outlive it.
  std::shared_ptr<core::Preparer> RulesPreparer() { return rules_.RulesPreparer(); }
  // The post-action finalizer ("automation.postActions", order 500); the service must outlive it.
  std::shared_ptr<core::Finalizer> PostActionsFinalizer() { return post_.PostActionsFinalizer(); }
  RuleTestResult TestRules(const RuleTest& test) { return rules_.TestRules(test); }
  // The rules' names for organize's namer; the service must outlive it.
  core::RuleNameFunc RuleNames() {
    return [this](core::Task& task, const std::string& name, core::Reporter* report) {
      return post_.RuleName(task, name, report);
    };
  }
  // The command test of PostActions::TestCommand.
  [[nodiscard]] core::Result<CommandResult> TestCommand(const core::Context& ctx,
                                                        std::string_view id,
                                                        std::string_view lang) {
    return post_.TestCommand(ctx, id, lang);
  }

  // "fr" or "en": the language of notifications and background messages.
  std::string lang() const { return shared_.lang(); }
  // general.language as set, "auto" and empty included.
  std::string SettingsLanguage() const;
  const platform::Zone& location() const { return shared_.loc; }
  core::Time Now() const { return shared_.clock->Now(); }

 private:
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

  void SetSettings(const core::Settings& settings);
  void restore(const core::Context& ctx);
  void resync(const core::Context& ctx);
  bool HandleEvent(const core::Context& ctx, const core::Event& event);
  // Whether event can change what HandleEvent does: updates, failures and removals matter only
  // while a power action is armed.
  bool Handles(const core::Event& event);
  core::Time step(const core::Context& ctx);

  void loop(core::Context ctx);
  // Starts forwarding sub's events to the inbox (the previous forwarder must have ended).
  void SubscribeEvents(const core::Context& ctx, core::Subscription sub);
  void JoinForwarder();
  // Disarms timer, clears its flag (a firing already posted included) and arms it for at.
  void rearm(core::TimerService::Timer& timer, bool Inbox::*fired,
             core::TimerService::TimePoint at);
  void RunPass(const core::Context& ctx);
  void PostWake();

  // Set at construction; the parts keep a reference to shared_.
  Shared shared_;
  RuleSet rules_;
  Timing timing_;
  PowerActions power_;
  WatchedFolders watched_;
  PostActions post_;
  const core::Duration engine_wait_ = std::chrono::seconds(30);

  std::mutex op_mu_;  // serializes evaluations; taken before any part's lock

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
};

}  // namespace dovrik::automation
