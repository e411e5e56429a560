// Start, pause, resume and restart of one task.
#include <fmt/format.h>

#include "config/manager.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "engine/engine.h"
#include "engine/internal/runs.h"
#include "engine/internal/task_control.h"
#include "engine/internal/task_entries.h"
#include "engine/internal/temp_folders.h"
#include "engine/placement.h"
#include "engine/scope_exit.h"
#include "engine/steady.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr auto kControlStoreTimeout = std::chrono::seconds(30);

core::Error TaskCompletedError() {
  return core::Annotate(core::ErrInvalidState,
                        "the task is completed (restart it to download it again)");
}

// A 30-second context for the store work of one operation, keeping ctx's values but not its
// cancellation.
std::pair<core::Context, core::CancelFunc> StoreContext(const core::Context& ctx) {
  return core::WithTimeout(core::WithoutCancel(ctx), kControlStoreTimeout);
}

}  // namespace

const core::Error& ErrAwaitingConfirmation() {
  // Made on first use: the sentinel it wraps lives in another library, whose globals may not be
  // built yet while this one's are.
  static const core::Error err = core::Annotate(
      core::ErrInvalidState,
      "the download waits for its confirmation (confirm it, or start it on its own)");
  return err;
}

core::Result<void> internal::TaskControl::StartTask(const core::TaskID& id) {
  // The explicit flag lets a task that awaits confirmation start anyway. The bulk actions pass
  // false and get ErrAwaitingConfirmation for such a task.
  return StartTaskImpl(core::Context::Background(), id, true);
}

core::Result<void> internal::TaskControl::PauseTask(const core::TaskID& id) {
  if (auto r = check_open_(); !r) return r;
  auto errs = PauseMany({id});
  // PauseMany's map holds only the ids that failed, so an absent id means success.
  if (auto it = errs.find(id); it != errs.end()) return core::Fail(it->second);
  return {};
}

core::Result<void> internal::TaskControl::ResumeTask(const core::TaskID& id) {
  return ResumeTaskImpl(core::Context::Background(), id, true);
}

core::Result<void> internal::TaskControl::RestartTask(const core::TaskID& id) {
  return RestartTaskImpl(core::Context::Background(), id, true);
}

core::Result<void> internal::TaskControl::StartTaskImpl(const core::Context& ctx,
                                                        const core::TaskID& id, bool explicit_op) {
  auto [sctx, cancel] = StoreContext(ctx);
  ScopeExit end(cancel);
  return entries_.OnEntry(sctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    ChangeBatch pass = persist_.Batch(clock_.Now());
    {
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
      // Starting a task that already runs counts as success and changes nothing.
      if (entry->run || RunStatus(t.status)) return {};
      if (t.status == core::Status::kCompleted) return core::Fail(TaskCompletedError());
      if (!explicit_op && t.AwaitsConfirmation()) return core::Fail(ErrAwaitingConfirmation());
      // A failed task starts over with a clean count of attempts and without its old error.
      if (t.status == core::Status::kFailed) {
        t.attempts = 0;
        t.error.reset();
      }
      t.status = core::Status::kQueued;
      t.wait_reason = core::WaitReason::kNone;
      // Dropping the scheduled time makes an explicit start win over a start planned for later.
      t.scheduled_at.reset();
      entry->force = true;
      pass.Changed(entry);
      // Not started now (engine not running, task busy): the scheduler takes it first.
      runs_.StartLocked(entry, true, pass);
    }
    // The store work happens after the table lock is released, so other requests do not wait on
    // it. The scheduler is woken last, for a task that could not start right away.
    pass.Commit(sctx);
    scheduler_.Kick();
    return {};
  });
}

std::map<core::TaskID, core::Error> internal::TaskControl::PauseMany(
    const std::vector<core::TaskID>& ids) {
  std::map<core::TaskID, core::Error> errs;
  // Ids missing from the table are set aside, because finding out why needs a context and is done
  // once the lock is released.
  std::vector<core::TaskID> aside;
  std::vector<std::shared_ptr<DoneSignal>> done;
  ChangeBatch pass = persist_.Batch(clock_.Now());
  {
    core::MutexLock lock(table_.mu());
    for (const auto& id : ids) {
      auto it = table_.tasks().find(id);
      if (it == table_.tasks().end()) {
        aside.push_back(id);
        continue;
      }
      const std::shared_ptr<Entry>& entry = it->second;
      core::Task& t = *entry->t;
      if (entry->run) {
        // A run that is already finalizing cannot be paused. It gets an error and is left to
        // finish.
        if (entry->run->processing) {
          errs[id] = core::Annotate(core::ErrInvalidState, "the task is being finalized");
          continue;
        }
        // The run's own ending makes the task paused and keeps its progress.
        entry->run->Stop(StopReason::kPause);
        // The signal is kept as a shared pointer, so the wait below works without the table lock
        // and even after the run has left the entry.
        done.push_back(entry->run->done);
        continue;
      }
      // Pausing a paused task is a success without any change.
      if (t.status == core::Status::kPaused) continue;
      if (core::IsTerminal(t.status)) {
        errs[id] = core::Annotate(core::ErrInvalidState,
                                  fmt::format("cannot pause a {} task", core::ToString(t.status)));
        continue;
      }
      t.status = core::Status::kPaused;
      t.wait_reason = core::WaitReason::kNone;
      // A forced start or a pending reconnect from before must not outlive the pause.
      entry->force = false;
      entry->reconnect = false;
      pass.Changed(entry);
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kControlStoreTimeout);
  pass.Commit(ctx);
  for (const auto& id : aside) errs[id] = entries_.NotLiveError(ctx, id, "pause");
  cancel();

  // All downloads share one deadline, so the waits do not add up. With a stop timeout of 10
  // seconds, three slow downloads hold the caller for about 10 seconds and not 30.
  auto deadline = std::chrono::steady_clock::now() + Steady(stop_timeout_);
  bool all = true;
  // WaitUntil stands left of && so that each signal is waited for, even after an earlier one has
  // timed out.
  for (const auto& d : done) all = d->WaitUntil(deadline) && all;
  if (!all) {
    log_.Warn("a paused download did not stop in time; it will be paused when it returns");
  }
  // NotLiveError can yield an empty error for an id, and such entries are removed because callers
  // read any entry as a failure.
  std::erase_if(errs, [](const auto& kv) { return !kv.second; });
  return errs;
}

core::Result<void> internal::TaskControl::ResumeTaskImpl(const core::Context& ctx,
                                                         const core::TaskID& id, bool explicit_op) {
  auto [sctx, cancel] = StoreContext(ctx);
  ScopeExit end(cancel);
  return entries_.OnEntry(sctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    ChangeBatch pass = persist_.Batch(clock_.Now());
    // The error is kept in a variable instead of being returned under the lock, so Commit and Kick
    // run with the lock released on both outcomes.
    core::Error err;
    {
      core::MutexLock lock(table_.mu());
      if (!explicit_op && entry->t->AwaitsConfirmation()) {
        err = ErrAwaitingConfirmation();
      } else if (auto r = ResumeLocked(entry, pass); !r) {
        err = r.error();
      }
    }
    pass.Commit(sctx);
    scheduler_.Kick();
    if (err) return core::Fail(err);
    return {};
  });
}

// The caller must hold the table lock and must commit the batch afterwards. ResumeTaskImpl uses it
// for one task, and ResumeAll for many in a single batch.
core::Result<void> internal::TaskControl::ResumeLocked(const std::shared_ptr<Entry>& entry,
                                                       ChangeBatch& pass) {
  core::Task& t = *entry->t;
  // A task that is running or already queued has nothing to resume and counts as success.
  if (entry->run || RunStatus(t.status) || t.status == core::Status::kQueued) return {};
  if (t.status == core::Status::kCompleted) return core::Fail(TaskCompletedError());
  if (t.status == core::Status::kFailed) {
    t.attempts = 0;
    t.error.reset();
  } else if (t.status == core::Status::kScheduled) {
    t.scheduled_at.reset();
  }
  // A paused task with a later start time goes back to waiting for it: resumed at 10:00 with a
  // start at 12:00, it becomes scheduled. A second resume then drops the time and queues it.
  bool later = t.scheduled_at && *t.scheduled_at > pass.now;
  t.status = later ? core::Status::kScheduled : core::Status::kQueued;
  t.wait_reason = core::WaitReason::kNone;
  // Waits for a retry or for disk space end here, so neither delay holds the resumed task back.
  entry->retry_at.reset();
  entry->disk_at.reset();
  // No force: a resumed task waits for its turn in the queue.
  pass.Changed(entry);
  return {};
}

core::Result<void> internal::TaskControl::RestartTaskImpl(const core::Context& ctx,
                                                          const core::TaskID& id,
                                                          bool explicit_op) {
  auto [sctx, cancel] = StoreContext(ctx);
  ScopeExit end(cancel);
  return entries_.OnEntry(sctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    if (!explicit_op) {
      core::MutexLock lock(table_.mu());
      if (entry->t->AwaitsConfirmation()) return core::Fail(ErrAwaitingConfirmation());
    }
    // The entry stays busy while its run is stopped and its files are removed. The guard clears
    // the mark on each early return as well.
    entries_.SetBusy(entry, true);
    ScopeExit unbusy([&] { entries_.SetBusy(entry, false); });
    // A finalizing run is stopped too: a restart cancels its finalization.
    if (auto r = entries_.StopRun(entry, StopReason::kRestart); !r) return r;

    std::string temp;
    core::Task copy;
    {
      // The copy is taken after the run has stopped, so it includes the folders and placement the
      // run recorded up to its end.
      core::MutexLock lock(table_.mu());
      auto it = entry->t->meta.find(core::meta::kTempDir);
      if (it != entry->t->meta.end()) temp = it->second;
      copy = entry->t->Clone();
    }
    // The stored state goes before any file does. If that fails, the entry is parked and the files
    // stay where they are.
    if (auto r = store_->Values().DeleteState(sctx, id); !r) {
      entries_.Park(sctx, entry);
      return core::Fail(r.error());
    }
    temp_.Remove(temp, id);
    // The copy is used because the live task's path, files and placement keys are erased only
    // further down.
    RemovePlacement(copy, cfg_.Current().get());

    ChangeBatch pass = persist_.Batch(clock_.Now());
    {
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
      // Everything the former run produced is reset, while options and secrets are not touched
      // here, so the new run downloads with the same settings.
      t.downloaded = 0;
      t.segments.clear();
      t.files.clear();
      t.warnings.clear();
      t.torrent.reset();
      t.error.reset();
      t.attempts = 0;
      t.active_seconds = 0;
      t.speed = 0;
      t.avg_speed = 0;
      t.connections = 0;
      // An eta of -1 stands for unknown; zero would read as finished.
      t.eta = -1;
      t.path.clear();
      t.sha256.clear();
      t.phase.clear();
      t.wait_reason = core::WaitReason::kNone;
      t.started_at.reset();
      t.completed_at.reset();
      // These keys describe folders and placements that were just removed, and keeping them would
      // tie the new run to the old locations.
      for (const char* key : {core::meta::kTempDir, core::meta::kPlaced, core::meta::kPlacing,
                              core::meta::kOwnedDirs}) {
        t.meta.erase(key);
      }
      t.status = core::Status::kQueued;
      entry->force = false;
      entry->reconnect = false;
      // Busy is cleared under the same lock that queues the task. The guard runs only on return,
      // after the Kick below, and the scheduler could still find the task busy then.
      entry->busy = false;
      entry->retry_at.reset();
      entry->disk_at.reset();
      pass.Changed(entry);
      // The Locked calls belong inside this block, while the table lock is held.
      scheduler_.DepsChangedLocked();
      ticker_.TermsChangedLocked();
    }
    pass.Commit(sctx);
    logs_.Add(id, "info", "task restarted");
    scheduler_.Kick();
    return {};
  });
}

}  // namespace dovrik::engine
