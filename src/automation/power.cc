// Power actions after the downloads: a countdown that can be cancelled, announced by a
// notification and a power.pending event, then the desktop's power function or the daemon's stop.
#include <algorithm>
#include <cmath>

#include "automation/internal/messages.h"
#include "automation/internal/persist.h"
#include "automation/internal/power_actions.h"
#include "core/errors.h"
#include "core/id.h"
#include "core/json.h"
#include "security/redact.h"

namespace dovrik::automation {
namespace {

// Turns finished downloads into a power countdown and then into the action itself. Completions are
// noted as a flag and as one mark per queue; CheckPower weighs these against the settings and the
// remaining work, and starts or cancels a countdown. PowerTick follows the deadline, returns when
// it wants to run next, and hands an expired countdown to ExecutePower. The shared power_ is read
// and written under mu_, while engine calls, notifications and events run after the lock is
// released. At most one countdown is pending at a time, and its reason is either "all" or "queue:"
// plus the queue's id.
bool QueueBusy(const core::Queue& q) {
  for (core::Status s : {core::Status::kActive, core::Status::kProcessing, core::Status::kQueued,
                         core::Status::kWaiting, core::Status::kScheduled}) {
    auto it = q.counts.find(s);
    if (it != q.counts.end() && it->second > 0) return true;
  }
  return false;
}

// Returns a pointer into the given vector, so the result must not outlive it or be used after the
// vector is reassigned; null when no queue has the id.
const core::Queue* FindQueue(const std::vector<core::Queue>& queues, std::string_view id) {
  for (const core::Queue& q : queues) {
    if (q.id == id) return &q;
  }
  return nullptr;
}

}  // namespace

PowerActions::PowerActions(Shared& shared,
                           std::function<void(const core::Settings&)> apply_settings,
                           std::function<void()> wake)
    : s_(shared), apply_settings_(std::move(apply_settings)), wake_(std::move(wake)) {}

// A std::thread destroyed while joinable terminates the process, so the quit thread is joined
// first.
PowerActions::~PowerActions() { Close(); }

// Waits for the quit callback to return. After the join the thread is no longer joinable, so a
// second call does nothing.
void PowerActions::Close() {
  if (quit_thread_.joinable()) quit_thread_.join();
}

// Records what the queue's action and the permission were when the download completed; CheckPower
// later compares them with the current settings. If the queue cannot be read or found, known stays
// false and the action is not compared. A later completion in the same queue replaces the mark.
void PowerActions::NoteCompleted(const core::Task& task) {
  QueueMark mark;
  if (!task.queue_id.empty()) {
    mark.allowed = s_.snapshot()->settings.automation.power.allow;
    if (auto queues = s_.manager->Queues().QueueRecords()) {
      if (const core::Queue* q = FindQueue(*queues, task.queue_id)) {
        mark.action = q->after_complete;
        mark.known = true;
      }
    }
  }
  std::lock_guard lock(mu_);
  power_.completed = true;
  if (!task.queue_id.empty()) power_.queue_done[task.queue_id] = mark;
}

// Forgets earlier completions, so the "all" action needs a download that completes after this
// call. Queue marks and a pending countdown are untouched.
void PowerActions::ArmPower() {
  std::lock_guard lock(mu_);
  power_.completed = false;
}

bool PowerActions::PowerArmed() {
  bool armed = AllCompleteArmed(s_.snapshot()->settings.automation.power);
  std::lock_guard lock(mu_);
  return power_.pending || !power_.queue_done.empty() || armed;
}

// Looks for tasks in the processing state. A failed listing is logged and answered as no such
// work, so it does not hold a countdown back.
bool PowerActions::ProcessingWork() {
  auto page =
      s_.manager->Tasks().ListTasks(core::TaskFilter{.statuses = {core::Status::kProcessing}});
  if (!page) {
    s_.log.Warn("automation: cannot list tasks", {TextAttr("error", page.error().Message())});
    return false;
  }
  return !page->tasks.empty();
}

// Copies power_ under the lock and decides on the copies, because CancelPowerFor and
// StartCountdown take mu_ themselves.
void PowerActions::CheckPower(const core::Context&) {
  auto snap = s_.snapshot();
  const core::PowerSettings& cfg = snap->settings.automation.power;
  core::GlobalStats stats = s_.manager->Status().Stats();
  const bool idle = stats.active + stats.queued + stats.waiting <= 0;
  bool pending, due;
  std::string action, reason;
  std::map<std::string, QueueMark> marks;
  {
    std::lock_guard lock(mu_);
    pending = power_.pending;
    action = power_.action;
    reason = power_.reason;
    // A countdown cancelled further down still leaves due false in this pass, since it was
    // computed while one was pending.
    due = !pending && AllCompleteArmed(cfg) && power_.completed && idle;
    marks = power_.queue_done;
  }
  // An "all" countdown lasts only while nothing is active, queued or waiting, power actions are
  // allowed and the configured action is the one announced. StartCountdown cleared the completed
  // flag, so after this cancel another download has to complete before a new one starts.
  if (pending && reason == "all" && !(idle && cfg.allow && cfg.after_all_complete == action)) {
    CancelPowerFor("work");
  }
  bool queue_countdown = pending && reason.starts_with("queue:");
  if (queue_countdown && !cfg.allow) {
    CancelPowerFor("not_allowed");
    // The countdown is gone, so its queue need not be looked up below.
    queue_countdown = false;
  }
  // The global counts leave out tasks still processing (extraction, a command, a move): those
  // keep the countdown from starting too.
  if (due && !ProcessingWork()) StartCountdown(cfg.after_all_complete, "all", cfg.countdown_sec);
  if (marks.empty() && !queue_countdown) return;
  // Counting a queue's tasks reads them all: only a countdown or a marked queue with an action
  // needs the counts. Every completion leaves a mark, mostly in a queue without one.
  auto queues = s_.manager->Queues().QueueRecords();
  const bool counted = queue_countdown || std::any_of(marks.begin(), marks.end(), [&](const auto& m) {
                         const core::Queue* q = queues ? FindQueue(*queues, m.first) : nullptr;
                         return q != nullptr && !q->after_complete.empty();
                       });
  // Replaces the plain records with queues that carry task counts, which QueueBusy needs. A
  // failure of either read ends the check and leaves the marks for the next one.
  if (queues && counted) queues = s_.manager->Queues().ListQueues();
  if (!queues) {
    s_.log.Warn("automation: cannot list queues", {TextAttr("error", queues.error().Message())});
    return;
  }
  if (queue_countdown) {
    // Skips the six characters of "queue:", so "queue:night" gives the id "night".
    const core::Queue* q = FindQueue(*queues, reason.substr(6));
    // A queue that was deleted or has work again ends its countdown.
    if (q == nullptr || QueueBusy(*q)) CancelPowerFor("work");
  }
  // Walks the copied marks, so erasing from power_.queue_done does not disturb the loop. The mark
  // of a queue with an action that is still busy falls through both branches and waits for a later
  // check.
  for (const auto& [id, mark] : marks) {
    const core::Queue* q = FindQueue(*queues, id);
    if (q != nullptr && !q->after_complete.empty() && !QueueBusy(*q)) {
      {
        std::lock_guard lock(mu_);
        // A completion recorded meanwhile is kept for the next check.
        auto it = power_.queue_done.find(id);
        if (it != power_.queue_done.end() && it->second == mark) power_.queue_done.erase(it);
      }
      bool counts = true;
      if (IsPowerAction(q->after_complete)) {
        // A power action must have been set, and allowed, when the download completed. If "notify"
        // was recorded and the queue now says "quit", nothing starts; the same holds if permission
        // came later. With power actions disallowed now, the permission test passes so that
        // QueueFinished can tell the user about the refusal.
        counts = !(mark.known && mark.action != q->after_complete) && (mark.allowed || !cfg.allow);
      }
      if (counts) {
        QueueFinished(*q);
      } else {
        s_.log.Info("automation: queue power action not armed when its last download completed",
                    {TextAttr("queue", id), TextAttr("action", q->after_complete)});
      }
    } else if (q == nullptr || q->after_complete.empty()) {
      std::lock_guard lock(mu_);
      power_.queue_done.erase(id);
    }
  }
}

// Carries out a finished queue's action: "notify" sends a message at once, a power action starts a
// countdown or is refused with a warning, and other values do nothing.
void PowerActions::QueueFinished(const core::Queue& queue) {
  const std::string language = s_.lang();
  const std::string label = queue.name.empty() ? queue.id : queue.name;
  const std::string& action = queue.after_complete;
  if (action == "notify") {
    s_.notify("success", tr(language, "queue.done.title"), tr(language, "queue.done", label), "");
    return;
  }
  if (!IsPowerAction(action)) return;
  auto snap = s_.snapshot();
  if (snap->settings.automation.power.allow) {
    bool pending;
    {
      // Read afresh instead of reusing CheckPower's copy, because another queue in the same pass
      // may just have started a countdown.
      std::lock_guard lock(mu_);
      pending = power_.pending;
    }
    // With another countdown pending the queue's action is dropped.
    if (!pending) {
      StartCountdown(action, "queue:" + queue.id, snap->settings.automation.power.countdown_sec);
    }
    return;
  }
  s_.notify("warning", tr(language, "queue.done.title"),
            tr(language, "power.notAllowed", label, ActionLabel(language, action)), "");
  s_.log.Info("automation: queue power action refused (power actions not allowed)",
              {TextAttr("queue", queue.id), TextAttr("action", action)});
}

// Overwrites whatever countdown is stored, so callers check first that none is pending.
void PowerActions::StartCountdown(const std::string& action, const std::string& reason,
                                  int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Actions other than "quit" leave at least ten seconds to cancel: 3 becomes 10 for them but
  // stays 3 for "quit", and -5 gives 0 for "quit".
  if (action != "quit" && seconds < 10) seconds = 10;
  {
    std::lock_guard lock(mu_);
    power_.pending = true;
    power_.action = action;
    power_.reason = reason;
    power_.deadline = s_.clock->Now() + std::chrono::seconds(seconds);
    // Uses up the completion, so one finished batch starts the "all" countdown once.
    if (reason == "all") power_.completed = false;
  }
  PublishPower(action, seconds);
  const std::string language = s_.lang();
  s_.notify("warning", tr(language, "power.title"),
            tr(language, "power.pending", ActionLabel(language, action), seconds), "");
  s_.log.Info("automation: power action pending",
              {TextAttr("action", action), TextAttr("reason", reason),
               core::Attr("inSeconds", core::Value(seconds))});
  // Called last, when the new deadline is stored and PowerTick can already see it.
  wake_();
}

// An empty action with zero seconds tells listeners that the countdown is over, whether it was
// cancelled or has run out.
void PowerActions::PublishPower(const std::string& action, int64_t seconds) {
  auto data = std::make_shared<core::Json>(core::Json::object());
  (*data)["action"] = action;
  (*data)["inSeconds"] = seconds;
  s_.manager->Status().Events().Publish(core::Event{
      .type = std::string(core::kEventPowerPending), .time = s_.clock->Now(), .data = data});
}

// Returns false, with no event or message, when nothing is pending. The action is copied before it
// is cleared because the notification still names it. The deadline keeps its old value, which
// counts only while pending is set.
bool PowerActions::CancelPowerFor(const std::string& why) {
  std::string action;
  {
    std::lock_guard lock(mu_);
    if (!power_.pending) return false;
    action = power_.action;
    power_.pending = false;
    power_.action.clear();
    power_.reason.clear();
  }
  PublishPower("", 0);
  const std::string language = s_.lang();
  s_.notify("info", tr(language, "power.title"),
            tr(language, "power.canceled", ActionLabel(language, action)), "");
  s_.log.Info("automation: power action canceled",
              {TextAttr("action", action), TextAttr("why", why)});
  return true;
}

// Returns the deadline while the countdown runs, and nothing once it is cancelled, carried out or
// absent.
std::optional<core::Time> PowerActions::PowerTick(const core::Context&, core::Time now) {
  auto snap = s_.snapshot();
  const core::PowerSettings& cfg = snap->settings.automation.power;
  std::string action, reason;
  core::Time deadline;
  {
    std::lock_guard lock(mu_);
    if (!power_.pending) return std::nullopt;
    action = power_.action;
    reason = power_.reason;
    deadline = power_.deadline;
  }
  // Tested before the deadline, so a settings change cancels at the next tick instead of at the
  // end.
  if (!cfg.allow ||
      (reason == "all" && (!AllCompleteArmed(cfg) || cfg.after_all_complete != action))) {
    CancelPowerFor("settings");
    return std::nullopt;
  }
  if (now < deadline) return deadline;
  // Work that started processing during the countdown still needs the machine.
  if (reason == "all" && ProcessingWork()) {
    CancelPowerFor("work");
    return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    // Checked again: an API thread may have cancelled or replaced the countdown meanwhile.
    if (!power_.pending || power_.deadline != deadline) return std::nullopt;
    // Cleared before the action runs, so a further tick cannot carry out the same countdown twice.
    power_.pending = false;
    power_.action.clear();
    power_.reason.clear();
  }
  PublishPower("", 0);
  ExecutePower(action, reason);
  return std::nullopt;
}

// Reads the settings again, so a permission withdrawn after PowerTick's test still stops the
// action.
void PowerActions::ExecutePower(const std::string& action, const std::string& reason) {
  auto snap = s_.snapshot();
  const core::PowerSettings& cfg = snap->settings.automation.power;
  if (!cfg.allow) {
    s_.log.Warn("automation: power action refused (not allowed)", {TextAttr("action", action)});
    return;
  }
  // The one-shot reset comes before the action because the action may end the process. If the
  // reset fails, that is logged and the action still runs.
  if (reason == "all" && cfg.one_shot) {
    auto updated = s_.cfg->Update([](core::Settings& s) -> core::Result<void> {
      s.automation.power.after_all_complete = "none";
      return {};
    });
    if (!updated) {
      s_.log.Warn("automation: cannot reset the one-shot power action",
                  {TextAttr("error", updated.error().Message())});
    } else {
      apply_settings_(*updated);
    }
  }
  s_.log.Info("automation: executing power action",
              {TextAttr("action", action), TextAttr("reason", reason)});
  const std::string language = s_.lang();
  const std::string label = ActionLabel(language, action);
  if (action == "quit" && s_.opts.quit) {
    // Stopping the daemon closes this service, which waits for the loop: not on the loop.
    if (quit_thread_.joinable()) quit_thread_.join();
    quit_thread_ = std::thread(s_.opts.quit);
    return;
  }
  if (action != "quit" && s_.opts.power) {
    if (auto r = s_.opts.power(action); !r) {
      s_.log.Warn("automation: power action failed",
                  {TextAttr("action", action), TextAttr("error", r.error().Message())});
      s_.notify("error", tr(language, "power.title"),
                tr(language, "power.failed", label, security::RedactString(r.error().Message())),
                "");
    }
    return;
  }
  // Reached when the callback for this kind of action is not set.
  s_.notify("error", tr(language, "power.title"), tr(language, "power.unavailable", label), "");
}

// Reports the pending countdown, or a default status when there is none.
PowerStatus PowerActions::Power() {
  const core::Time now = s_.clock->Now();
  std::lock_guard lock(mu_);
  if (!power_.pending) return {};
  auto left = power_.deadline - now;
  // Rounds nanoseconds up to whole seconds: 9.2 s left shows as 10, exactly 9 s as 9, and 0
  // appears only once the deadline is reached.
  int64_t seconds =
      left <= core::Duration::zero() ? 0 : (left.count() + 999'999'999) / 1'000'000'000;
  return {.pending = true, .action = power_.action, .in_seconds = seconds, .reason = power_.reason};
}

}  // namespace dovrik::automation
