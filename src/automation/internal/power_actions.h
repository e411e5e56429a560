// Power actions after the downloads: the after-all-complete action and the queues' actions,
// armed by completions, started as a countdown that can be cancelled (announced by a notification
// and a power.pending event), then the desktop's power function or the daemon's stop. The
// service's loop feeds it the engine's events and ticks it; Power and CancelPowerFor may be
// called from any thread.
//
// Locking: mu_ guards power_, held only for short copies and updates, never across an engine
// call or a publish; it is taken after the service's evaluation lock and never together with
// another part's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "automation/internal/shared.h"
#include "core/context.h"
#include "core/settings.h"

namespace dovrik::automation {

struct PowerStatus {
  bool pending = false;
  std::string action;
  int64_t in_seconds = 0;
  std::string reason;
};

class PowerActions {
 public:
  // apply_settings installs settings this part changed (a one-shot action reset); wake asks the
  // loop for a pass. Both are called without this part's lock.
  PowerActions(Shared& shared, std::function<void(const core::Settings&)> apply_settings,
               std::function<void()> wake);
  ~PowerActions();
  PowerActions(const PowerActions&) = delete;
  PowerActions& operator=(const PowerActions&) = delete;

  // A download completed: counts for the after-all-complete action and its queue's action.
  void NoteCompleted(const core::Task& task);
  // The after-all-complete action was armed: completions before now no longer count.
  void ArmPower();
  // Whether a countdown is pending or may start, so that engine changes should be checked.
  bool PowerArmed();
  // Starts or cancels countdowns as the engine's state and the settings now ask.
  void CheckPower(const core::Context& ctx);
  // Cancels the pending countdown for why; false when none was pending.
  bool CancelPowerFor(const std::string& why);
  // Executes a countdown that has run out; the deadline of a pending one.
  std::optional<core::Time> PowerTick(const core::Context& ctx, core::Time now);
  // The pending power action, if any.
  PowerStatus Power();
  // Waits for the daemon's stop a "quit" action started. Safe to call again.
  void Close();

 private:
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

  void QueueFinished(const core::Queue& queue);
  void StartCountdown(const std::string& action, const std::string& reason, int64_t seconds);
  void PublishPower(const std::string& action, int64_t seconds);
  void ExecutePower(const std::string& action, const std::string& reason);
  // Whether any task is processing (extracting, running a command, moving): such work keeps the
  // engine busy although its global counts leave it out.
  bool ProcessingWork();

  // Set at construction.
  Shared& s_;
  std::function<void(const core::Settings&)> apply_settings_;
  std::function<void()> wake_;

  std::mutex mu_;  // guards power_
  PowerState power_;

  std::thread quit_thread_;  // runs Options.quit, which closes the service; the loop's own
};

}  // namespace dovrik::automation
