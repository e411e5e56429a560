// Schedules: when each one is due, its action against the engine, the revert that undoes it, and
// the bookkeeping (cursors, last runs, reverts, the speed limit) that survives restarts.
#include <algorithm>

#include "automation/internal/persist.h"
#include "automation/internal/timing.h"
#include "core/errors.h"
#include "core/text.h"
#include "security/redact.h"

namespace dovrik::automation {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Runs the configured schedules against the engine and undoes the timed ones later. Each schedule
// has a cursor, the time up to which its occurrences are dealt with; RunSchedules finds an
// occurrence between cursor and now, moves the cursor and calls RunSchedule, which may leave a
// revert entry for ApplyRevert. RestoreSchedules has to come first after a start, because a
// schedule without a cursor is taken as new and its past is ignored. sched_ is guarded by mu_:
// methods ending in Locked expect it held, and the others release it before calling the engine or
// saving.
constexpr size_t kCronCacheLimit = 256;
// Schedules share this one override name, so the limit set last replaces the one before.
constexpr std::string_view kScheduleOverride = "schedule";

// An error's text fit to be logged or shown: secrets redacted; empty for none.
std::string ErrString(const core::Error& err) {
  return err ? security::RedactString(err.Message()) : std::string();
}

// The states in which the revert of a start or resume still has something to pause.
bool IsRunnable(core::Status s) {
  return s == core::Status::kActive || s == core::Status::kQueued || s == core::Status::kWaiting ||
         s == core::Status::kScheduled;
}

bool HasTag(const core::Task& task, std::string_view tag) {
  return std::find(task.tags.begin(), task.tags.end(), tag) != task.tags.end();
}

}  // namespace

// Finds the next occurrence after the given time, or nothing for an unknown type or an unusable
// time, day list or expression. The caller holds mu_ because the cron caches may change.
std::optional<core::Time> Timing::NextOccurrenceLocked(core::Time after, const core::Schedule& s) {
  if (s.type == "once") {
    // Strictly later, so a one-time schedule whose moment equals the cursor does not come up
    // again.
    if (s.at && *s.at > after) return s.at;
    return std::nullopt;
  }
  if (s.type == "daily" || s.type == "weekly") {
    auto hm = ParseHHMM(s.time);
    if (!hm) return std::nullopt;
    // An empty list means every day to NextLocal, as the daily type uses it, so a weekly schedule
    // without days is stopped here.
    if (s.type == "weekly" && s.days.empty()) return std::nullopt;
    std::vector<int64_t> days;
    if (s.type == "weekly") days.assign(s.days.begin(), s.days.end());
    return NextLocal(after, hm->hour, hm->minute, days, s_.loc);
  }
  if (s.type == "cron") {
    const CronSchedule* cron = CronForLocked(s.cron);
    if (cron == nullptr) return std::nullopt;
    return cron->next(after, s_.loc);
  }
  return std::nullopt;
}

// The pointer leads into the cache and stays good only until the cache is cleared, so it is used
// at once under the same lock. A bad expression is remembered, which keeps its warning from being
// logged on each pass.
const CronSchedule* Timing::CronForLocked(const std::string& expr) {
  if (auto it = sched_.crons.find(expr); it != sched_.crons.end()) return &it->second;
  if (sched_.bad_cron.contains(expr)) return nullptr;
  auto parsed = ParseCron(expr);
  if (!parsed) {
    sched_.bad_cron.insert(expr);
    s_.log.Warn("automation: invalid cron expression",
                {TextAttr("cron", expr), TextAttr("error", parsed.error().Message())});
    return nullptr;
  }
  // Empties the whole cache before an insert that finds more than 256 entries, so edited
  // expressions do not pile up.
  if (sched_.crons.size() > kCronCacheLimit) sched_.crons.clear();
  return &sched_.crons.insert_or_assign(expr, std::move(*parsed)).first->second;
}

// Gives each configured schedule a cursor, the latest of one hour ago, its last run and its saved
// cursor. At 12:00, with a last run at 11:20 and a cursor at 11:45, it resumes from 11:45; after a
// night switched off it resumes from 11:00.
void Timing::RestoreSchedules(const core::Context&, core::Time now) {
  std::map<std::string, core::Time> last_run, cursor;
  std::vector<RevertEntry> reverts;
  SpeedState speed;
  bool have_last = s_.LoadJSON(kKeyLastRun, last_run);
  s_.LoadJSON(kKeyCursor, cursor);
  s_.LoadJSON(kKeyReverts, reverts);
  bool have_speed = s_.LoadJSON(kKeySpeed, speed);

  auto snap = s_.snapshot();
  bool keep_speed = false;
  {
    std::lock_guard lock(mu_);
    if (have_last) sched_.last_run = std::move(last_run);
    // Taken over even when overdue; the next RunSchedules applies those.
    sched_.reverts = std::move(reverts);
    for (const core::Schedule& s : snap->settings.automation.schedules) {
      // Catching up never reaches back more than an hour.
      core::Time c = now - hours(1);
      if (auto it = sched_.last_run.find(s.id); it != sched_.last_run.end() && it->second > c) {
        c = it->second;
      }
      // A saved cursor later than now, as after the clock was set back, is ignored, since it would
      // hold the schedule silent until that time.
      if (auto it = cursor.find(s.id); it != cursor.end() && it->second > c && it->second <= now) {
        c = it->second;
      }
      sched_.cursor[s.id] = c;
    }
    if (have_speed) {
      bool exists = std::any_of(snap->settings.automation.schedules.begin(),
                                snap->settings.automation.schedules.end(),
                                [&](const core::Schedule& s) { return s.id == speed.schedule_id; });
      // A default time means that the limit has no end. It is restored only if its schedule still
      // exists and its end has not passed; otherwise the saved entry is cleared.
      keep_speed = exists && (speed.until == core::Time{} || speed.until > now);
      if (keep_speed) sched_.speed = speed;
    }
  }
  if (keep_speed) {
    s_.manager->Status().SetSpeedOverride(kScheduleOverride, speed.limit);
  } else if (have_speed) {
    s_.SaveJSON<SpeedState>(kKeySpeed, std::nullopt);
  }
}

// Returns the earliest coming occurrence or revert, or nothing when there is none.
std::optional<core::Time> Timing::RunSchedules(const core::Context& ctx, core::Time now) {
  auto snap = s_.snapshot();
  const auto& schedules = snap->settings.automation.schedules;
  // Points into the snapshot, which snap keeps alive until the function returns.
  std::vector<const core::Schedule*> due;
  std::vector<RevertEntry> due_reverts;
  std::optional<core::Time> result;
  auto lower = [&](core::Time t) {
    if (!result || t < *result) result = t;
  };
  bool dropped_last_run = false, forget_speed = false;
  {
    // Under the lock the work is only collected; RunSchedule and ApplyRevert lock mu_ themselves
    // and so run after this block.
    std::lock_guard lock(mu_);
    std::set<std::string, std::less<>> ids;
    for (const core::Schedule& s : schedules) {
      ids.insert(s.id);
      auto it = sched_.cursor.find(s.id);
      if (s.enabled && it != sched_.cursor.end() && it->second <= now) {
        core::Time from = std::max(it->second, now - hours(1));
        // Asks only whether an occurrence falls in the gap, so several missed ones give a single
        // run: a cron due every minute runs once after a five-minute pause.
        if (auto next = NextOccurrenceLocked(from, s); next && *next <= now) due.push_back(&s);
      }
      // Disabled schedules move along as well, so enabling one later does not make up for
      // occurrences in between. The cursor never moves back here.
      if (it == sched_.cursor.end() || it->second < now) sched_.cursor[s.id] = now;
      if (s.enabled) {
        if (auto next = NextOccurrenceLocked(sched_.cursor[s.id], s)) lower(*next);
      }
    }
    std::erase_if(sched_.cursor, [&](const auto& kv) { return !ids.contains(kv.first); });
    dropped_last_run =
        std::erase_if(sched_.last_run, [&](const auto& kv) { return !ids.contains(kv.first); }) > 0;
    // The limit's owner was deleted from the settings, so nothing would account for the override
    // any more.
    if (sched_.speed && !ids.contains(sched_.speed->schedule_id)) {
      sched_.speed.reset();
      forget_speed = true;
    }
    std::vector<RevertEntry> pending;
    // Entries are not matched against the configured ids, so a deleted schedule's revert is still
    // carried out.
    for (RevertEntry& r : sched_.reverts) {
      if (r.at <= now) {
        due_reverts.push_back(std::move(r));
      } else {
        lower(r.at);
        pending.push_back(std::move(r));
      }
    }
    sched_.reverts = std::move(pending);
  }

  if (forget_speed) {
    s_.manager->Status().SetSpeedOverride(kScheduleOverride, -1);
    s_.SaveJSON<SpeedState>(kKeySpeed, std::nullopt);
  }
  if (dropped_last_run) SaveLastRuns();
  // Reverts go before new runs, so when one ends at the moment another starts, the new action has
  // the last word.
  for (const RevertEntry& r : due_reverts) ApplyRevert(r);
  if (!due_reverts.empty()) SaveReverts();
  for (const core::Schedule* s : due) {
    if (auto r = RunSchedule(ctx, now, *s); !r) {
      s_.log.Warn("automation: schedule failed",
                  {TextAttr("schedule", s->id), TextAttr("action", s->action),
                   TextAttr("error", ErrString(r.error()))});
    }
  }
  if (!due.empty()) {
    // RunSchedule may have added reverts after the first pass over them, and their times must
    // count for the next wake-up too.
    std::lock_guard lock(mu_);
    for (const RevertEntry& r : sched_.reverts) lower(r.at);
  }
  return result;
}

// Carries out one action and prepares its opposite, which is kept only when the schedule has a
// duration. Adding URLs has no opposite.
core::Result<void> Timing::RunSchedule(const core::Context& ctx, core::Time now,
                                       const core::Schedule& s) {
  core::Error err;
  std::optional<RevertEntry> revert;
  const std::string& action = s.action;
  if (action == "startQueue") {
    if (auto r = s_.manager->Queues().StartQueue(s.queue_id); !r) err = r.error();
    revert = RevertEntry{.action = "stopQueue", .queue_id = s.queue_id};
  } else if (action == "stopQueue") {
    if (auto r = s_.manager->Queues().StopQueue(s.queue_id); !r) err = r.error();
    revert = RevertEntry{.action = "startQueue", .queue_id = s.queue_id};
  } else if (action == "pauseAll") {
    // Collected before PauseAll, so the revert resumes just the tasks that were running or waiting
    // to run and not those already paused.
    std::vector<core::TaskID> ids = TaskIDs(RunnableStatuses());
    if (auto r = s_.manager->Tasks().PauseAll(); !r) err = r.error();
    revert = RevertEntry{.action = "resumeTasks", .task_ids = std::move(ids)};
  } else if (action == "resumeAll") {
    std::vector<core::TaskID> ids = TaskIDs({core::Status::kPaused});
    if (auto r = s_.manager->Tasks().ResumeAll(); !r) err = r.error();
    revert = RevertEntry{.action = "pauseTasks", .task_ids = std::move(ids)};
  } else if (action == "startTasks") {
    std::vector<core::TaskID> started;
    std::vector<core::Error> failures;
    for (const core::TaskID& id : s.task_ids) {
      auto task = s_.manager->Tasks().GetTask(id);
      // A paused task tagged "confirm" waits for the user's decision; it is neither started nor
      // listed for the revert.
      if (task && task->status == core::Status::kPaused && HasTag(*task, "confirm")) {
        s_.log.Info("automation: schedule skipped a download waiting for its confirmation",
                    {TextAttr("schedule", s.id), TextAttr("task", id)});
        continue;
      }
      // Listed before the start is tried. ApplyRevert checks the status again and pauses only
      // tasks that are runnable by then.
      started.push_back(id);
      if (auto r = s_.manager->Tasks().StartTask(id); !r)
        failures.push_back(core::Wrap(r.error(), "task " + id));
    }
    if (!failures.empty()) err = core::Join(std::move(failures));
    revert = RevertEntry{.action = "pauseTasks", .task_ids = std::move(started)};
  } else if (action == "addUrls") {
    if (auto r = AddScheduledURLs(ctx, s); !r) err = r.error();
  } else if (action == "setSpeedLimit") {
    SpeedState speed{.schedule_id = s.id, .limit = s.speed_limit};
    // Without a duration, until keeps its default value, which RestoreSchedules reads as a limit
    // without end.
    if (s.duration_min > 0) speed.until = now + minutes(s.duration_min);
    s_.manager->Status().SetSpeedOverride(kScheduleOverride, s.speed_limit);
    {
      // Records which schedule owns the limit; ClearSpeed compares this before it lifts the
      // override.
      std::lock_guard lock(mu_);
      sched_.speed = speed;
    }
    s_.SaveJSON<SpeedState>(kKeySpeed, speed);
    revert = RevertEntry{.action = "clearSpeed"};
  } else {
    err = core::Errorf("unknown schedule action {}", core::Quote(action));
  }

  bool appended = false;
  {
    std::lock_guard lock(mu_);
    // Set for a failed run too, so a failure is not repeated until the next occurrence.
    sched_.last_run[s.id] = now;
    if (auto it = sched_.cursor.find(s.id); it == sched_.cursor.end() || it->second < now) {
      sched_.cursor[s.id] = now;
    }
    // startTasks' revert covers the tasks that did start, even when others failed.
    if (revert && s.duration_min > 0 && (!err || action == "startTasks")) {
      revert->schedule_id = s.id;
      revert->at = now + minutes(s.duration_min);
      // A schedule has at most one open revert. With 60 minutes, a run at 10:00 plans 11:00;
      // another at 10:30 replaces that with 11:30.
      std::erase_if(sched_.reverts, [&](const RevertEntry& r) { return r.schedule_id == s.id; });
      sched_.reverts.push_back(std::move(*revert));
      appended = true;
    }
  }
  SaveLastRuns();
  if (appended) SaveReverts();
  s_.log.Info("automation: schedule ran",
              {TextAttr("schedule", s.id), TextAttr("name", s.name), TextAttr("action", action),
               TextAttr("error", ErrString(err))});
  if (err) return core::Fail(err);
  return {};
}

// Adds the URLs as one batch in which duplicates are to be skipped. When the batch goes through
// but single URLs fail, the result is an error with the count, such as 2 of 5, and the first
// message.
core::Result<void> Timing::AddScheduledURLs(const core::Context& ctx, const core::Schedule& s) {
  if (s.urls.empty()) return {};
  core::BatchAddRequest batch{.queue_id = s.queue_id, .dedupe = "skip"};
  for (const std::string& url : s.urls) {
    batch.items.push_back(
        core::AddRequest{.url = url, .queue_id = s.queue_id, .source = "schedule"});
  }
  auto added = s_.manager->Tasks().AddTasks(ctx, batch);
  if (!added) return core::Fail(added.error());
  if (!added->errors.empty()) {
    return core::Fail(core::Errorf("{} of {} URLs could not be added: {}", added->errors.size(),
                                   s.urls.size(),
                                   security::RedactString(added->errors.front().error)));
  }
  return {};
}

// A failed listing gives an empty list, so an action that builds its revert from it will have
// nothing to undo.
std::vector<core::TaskID> Timing::TaskIDs(const std::vector<core::Status>& statuses) {
  auto page = s_.manager->Tasks().ListTasks(core::TaskFilter{.statuses = statuses});
  if (!page) {
    s_.log.Warn("automation: cannot list tasks", {TextAttr("error", page.error().Message())});
    return {};
  }
  std::vector<core::TaskID> ids;
  for (const core::Task& t : page->tasks) ids.push_back(t.id);
  return ids;
}

// Calls op for each task still present and goes on after a failure, joining the errors at the end.
// A task that has been removed, or whose state no longer allows the operation, is not an error.
core::Result<void> Timing::ForTasks(
    const std::vector<core::TaskID>& ids,
    const std::function<core::Result<void>(const core::Task&)>& op) {
  std::vector<core::Error> failures;
  for (const core::TaskID& id : ids) {
    auto task = s_.manager->Tasks().GetTask(id);
    if (!task && core::Is(task.error(), core::ErrTaskNotFound)) continue;
    core::Error err = task ? core::Error() : task.error();
    if (task) {
      if (auto r = op(*task); !r) err = r.error();
    }
    if (err && !core::Is(err, core::ErrInvalidState)) {
      failures.push_back(core::Wrap(err, "task " + id));
    }
  }
  if (failures.empty()) return {};
  return core::Fail(core::Join(std::move(failures)));
}

// Undoes an earlier run. RunSchedules has already taken the entry off the list, so a failure is
// logged and not tried again.
void Timing::ApplyRevert(const RevertEntry& entry) {
  core::Error err;
  const std::string& action = entry.action;
  if (action == "stopQueue") {
    if (auto r = s_.manager->Queues().StopQueue(entry.queue_id); !r) err = r.error();
  } else if (action == "startQueue") {
    if (auto r = s_.manager->Queues().StartQueue(entry.queue_id); !r) err = r.error();
  } else if (action == "resumeTasks") {
    auto r = ForTasks(entry.task_ids, [&](const core::Task& t) -> core::Result<void> {
      // Only tasks still paused are resumed, so one that finished or was restarted in the meantime
      // is left as it is.
      if (t.status != core::Status::kPaused) return {};
      return s_.manager->Tasks().ResumeTask(t.id);
    });
    if (!r) err = r.error();
  } else if (action == "pauseTasks") {
    auto r = ForTasks(entry.task_ids, [&](const core::Task& t) -> core::Result<void> {
      if (!IsRunnable(t.status)) return {};
      return s_.manager->Tasks().PauseTask(t.id);
    });
    if (!r) err = r.error();
  } else if (action == "clearSpeed") {
    ClearSpeed(entry.schedule_id);
  }
  s_.log.Info("automation: schedule reverted",
              {TextAttr("schedule", entry.schedule_id), TextAttr("action", action),
               TextAttr("error", ErrString(err))});
}

void Timing::ClearSpeed(const std::string& schedule_id) {
  {
    std::lock_guard lock(mu_);
    // A limit set meanwhile by another schedule stays.
    if (!sched_.speed || sched_.speed->schedule_id != schedule_id) return;
    sched_.speed.reset();
  }
  // The value -1 lifts the override, where 0 or more would be passed on as a limit.
  s_.manager->Status().SetSpeedOverride(kScheduleOverride, -1);
  s_.SaveJSON<SpeedState>(kKeySpeed, std::nullopt);
}

// Returns copies of the configured schedules with their last and next run filled in. The snapshot
// is not changed, and a disabled schedule gets no computed next run.
std::vector<core::Schedule> Timing::Schedules() {
  const core::Time now = s_.clock->Now();
  auto snap = s_.snapshot();
  std::vector<core::Schedule> out;
  std::lock_guard lock(mu_);
  for (const core::Schedule& s : snap->settings.automation.schedules) {
    core::Schedule copy = s;
    if (auto it = sched_.last_run.find(s.id); it != sched_.last_run.end()) {
      copy.last_run = it->second;
    }
    if (s.enabled) {
      core::Time from = now;
      // A cursor ahead of the clock moves the start forward, so the time shown is one that
      // RunSchedules would really act on.
      if (auto it = sched_.cursor.find(s.id); it != sched_.cursor.end() && it->second > from) {
        from = it->second;
      }
      copy.next_run = NextOccurrenceLocked(from, s);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// RunSchedules moves the cursors in memory only; this writes them for RestoreSchedules. As in the
// two methods below, the data is copied under the lock and saved outside it.
void Timing::SaveCursors() {
  std::map<std::string, core::Time> cursors;
  {
    std::lock_guard lock(mu_);
    cursors = sched_.cursor;
  }
  s_.SaveJSON(kKeyCursor, std::optional(std::move(cursors)));
}

void Timing::SaveLastRuns() {
  std::map<std::string, core::Time> last;
  {
    std::lock_guard lock(mu_);
    last = sched_.last_run;
  }
  s_.SaveJSON(kKeyLastRun, std::optional(std::move(last)));
}

// Called after due reverts have been applied, so a process that ends in between finds them again
// at the next start and repeats them instead of losing them.
void Timing::SaveReverts() {
  std::vector<RevertEntry> reverts;
  {
    std::lock_guard lock(mu_);
    reverts = sched_.reverts;
  }
  s_.SaveJSON(kKeyReverts, std::optional(std::move(reverts)));
}

}  // namespace dovrik::automation
