// Start, pause, resume and restart of one task, and the mechanics every operation on one task
// shares: bringing its entry into memory, keeping the scheduler off it, stopping its run and
// waiting for it, putting back a task whose operation failed, and letting a finished task leave
// memory again once its last change is stored.
#include <fmt/format.h>

#include "core/errors.h"
#include "core/meta_keys.h"
#include "engine/engine.h"
#include "engine/internal/runs.h"
#include "engine/internal/state.h"
#include "engine/placement.h"
#include "engine/scope_exit.h"
#include "engine/steady.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr auto kControlStoreTimeout = std::chrono::seconds(30);

// A status that belongs to a run, even when the run is gone.
bool RunStatus(core::Status s) {
  return s == core::Status::kActive || s == core::Status::kProcessing ||
         s == core::Status::kSeeding;
}

core::Error CompletedRefusal() {
  return core::Annotate(core::ErrInvalidState,
                        "the task is completed (restart it to download it again)");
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

std::pair<core::Context, core::CancelFunc> internal::EngineState::StoreContext(
    const core::Context& ctx) {
  return core::WithTimeout(core::WithoutCancel(ctx), kControlStoreTimeout);
}

core::Result<void> internal::EngineState::StartTask(const core::TaskID& id) {
  return StartTaskImpl(core::Context::Background(), id, true);
}

core::Result<void> internal::EngineState::PauseTask(const core::TaskID& id) {
  if (auto r = CheckOpen(); !r) return r;
  auto errs = PauseMany({id});
  if (auto it = errs.find(id); it != errs.end()) return core::Fail(it->second);
  return {};
}

core::Result<void> internal::EngineState::ResumeTask(const core::TaskID& id) {
  return ResumeTaskImpl(core::Context::Background(), id, true);
}

core::Result<void> internal::EngineState::RestartTask(const core::TaskID& id) {
  return RestartTaskImpl(core::Context::Background(), id, true);
}

core::Result<void> internal::EngineState::StartTaskImpl(const core::Context& ctx,
                                                        const core::TaskID& id, bool explicit_op) {
  auto [sctx, cancel] = StoreContext(ctx);
  ScopeExit end(cancel);
  return OnEntry(sctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    ChangeBatch pass = persist_->Batch(Now());
    {
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
      if (entry->run || RunStatus(t.status)) return {};
      if (t.status == core::Status::kCompleted) return core::Fail(CompletedRefusal());
      if (!explicit_op && t.AwaitsConfirmation()) return core::Fail(ErrAwaitingConfirmation());
      if (t.status == core::Status::kFailed) {
        t.attempts = 0;
        t.error.reset();
      }
      t.status = core::Status::kQueued;
      t.wait_reason = core::WaitReason::kNone;
      t.scheduled_at.reset();
      entry->force = true;
      pass.Changed(entry);
      // Not started now (engine not running, task busy): the scheduler takes it first.
      runs_->StartLocked(entry, true, pass);
    }
    pass.Commit(sctx);
    Kick();
    return {};
  });
}

std::map<core::TaskID, core::Error> internal::EngineState::PauseMany(
    const std::vector<core::TaskID>& ids) {
  std::map<core::TaskID, core::Error> errs;
  std::vector<core::TaskID> aside;
  std::vector<std::shared_ptr<DoneSignal>> done;
  ChangeBatch pass = persist_->Batch(Now());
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
        if (entry->run->processing) {
          errs[id] = core::Annotate(core::ErrInvalidState, "the task is being finalized");
          continue;
        }
        // The run's own ending makes the task paused and keeps its progress.
        entry->run->Stop(StopReason::kPause);
        done.push_back(entry->run->done);
        continue;
      }
      if (t.status == core::Status::kPaused) continue;
      if (core::IsTerminal(t.status)) {
        errs[id] = core::Annotate(core::ErrInvalidState,
                                  fmt::format("cannot pause a {} task", core::ToString(t.status)));
        continue;
      }
      t.status = core::Status::kPaused;
      t.wait_reason = core::WaitReason::kNone;
      entry->force = false;
      entry->reconnect = false;
      pass.Changed(entry);
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kControlStoreTimeout);
  pass.Commit(ctx);
  for (const auto& id : aside) errs[id] = NotLive(ctx, id, "pause");
  cancel();

  auto deadline = std::chrono::steady_clock::now() + Steady(stop_timeout_);
  bool all = true;
  for (const auto& d : done) all = d->WaitUntil(deadline) && all;
  if (!all) {
    log_.Warn("a paused download did not stop in time; it will be paused when it returns");
  }
  std::erase_if(errs, [](const auto& kv) { return !kv.second; });
  return errs;
}

core::Result<void> internal::EngineState::ResumeTaskImpl(const core::Context& ctx,
                                                         const core::TaskID& id, bool explicit_op) {
  auto [sctx, cancel] = StoreContext(ctx);
  ScopeExit end(cancel);
  return OnEntry(sctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    ChangeBatch pass = persist_->Batch(Now());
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
    Kick();
    if (err) return core::Fail(err);
    return {};
  });
}

core::Result<void> internal::EngineState::ResumeLocked(const std::shared_ptr<Entry>& entry,
                                                       ChangeBatch& pass) {
  core::Task& t = *entry->t;
  if (entry->run || RunStatus(t.status) || t.status == core::Status::kQueued) return {};
  if (t.status == core::Status::kCompleted) return core::Fail(CompletedRefusal());
  if (t.status == core::Status::kFailed) {
    t.attempts = 0;
    t.error.reset();
  } else if (t.status == core::Status::kScheduled) {
    t.scheduled_at.reset();
  }
  bool later = t.scheduled_at && *t.scheduled_at > pass.now;
  t.status = later ? core::Status::kScheduled : core::Status::kQueued;
  t.wait_reason = core::WaitReason::kNone;
  entry->retry_at.reset();
  entry->disk_at.reset();
  // No force: a resumed task waits for its turn in the queue.
  pass.Changed(entry);
  return {};
}

core::Result<void> internal::EngineState::RestartTaskImpl(const core::Context& ctx,
                                                          const core::TaskID& id,
                                                          bool explicit_op) {
  auto [sctx, cancel] = StoreContext(ctx);
  ScopeExit end(cancel);
  return OnEntry(sctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    if (!explicit_op) {
      core::MutexLock lock(table_.mu());
      if (entry->t->AwaitsConfirmation()) return core::Fail(ErrAwaitingConfirmation());
    }
    SetBusy(entry, true);
    ScopeExit unbusy([&] { SetBusy(entry, false); });
    // A finalizing run is stopped too: a restart cancels its finalization.
    if (auto r = StopRun(entry, StopReason::kRestart); !r) return r;

    std::string temp;
    core::Task copy;
    {
      core::MutexLock lock(table_.mu());
      auto it = entry->t->meta.find(core::meta::kTempDir);
      if (it != entry->t->meta.end()) temp = it->second;
      copy = entry->t->Clone();
    }
    if (auto r = store_->Values().DeleteState(sctx, id); !r) {
      Park(sctx, entry);
      return core::Fail(r.error());
    }
    temp_.Remove(temp, id);
    RemovePlacement(copy, CurrentSettings().get());

    ChangeBatch pass = persist_->Batch(Now());
    {
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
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
      t.eta = -1;
      t.path.clear();
      t.sha256.clear();
      t.phase.clear();
      t.wait_reason = core::WaitReason::kNone;
      t.started_at.reset();
      t.completed_at.reset();
      for (const char* key : {core::meta::kTempDir, core::meta::kPlaced, core::meta::kPlacing,
                              core::meta::kOwnedDirs}) {
        t.meta.erase(key);
      }
      t.status = core::Status::kQueued;
      entry->force = false;
      entry->reconnect = false;
      entry->busy = false;
      entry->retry_at.reset();
      entry->disk_at.reset();
      pass.Changed(entry);
      deps_dirty_ = true;
      term_dirty_ = true;
    }
    pass.Commit(sctx);
    TaskLogLine(id, "info", "task restarted");
    Kick();
    return {};
  });
}

core::Result<void> internal::EngineState::OnEntry(
    const core::Context& ctx, const core::TaskID& id,
    const std::function<core::Result<void>(const std::shared_ptr<Entry>&)>& body) {
  if (auto r = CheckOpen(); !r) return r;
  ScopeExit unlock(table_.id_locks().Lock(id));
  auto loaded = LoadEntry(ctx, id);
  if (!loaded) return core::Fail(loaded.error());
  std::shared_ptr<Entry> entry = *loaded;
  ScopeExit retire([&] { RetireIfTerminal(entry); });
  return body(entry);
}

core::Result<std::shared_ptr<Entry>> internal::EngineState::LoadEntry(const core::Context& ctx,
                                                                      const core::TaskID& id) {
  if (auto entry = table_.Find(id)) return entry;
  auto stored = store_->Tasks().GetTask(ctx, id);
  if (!stored) return core::Fail(stored.error());
  auto task = std::make_unique<core::Task>(std::move(*stored));
  if (!core::IsEmpty(task->secrets.get())) task->has_secrets = true;
  core::MutexLock lock(table_.mu());
  // Another caller may have brought it in meanwhile: that entry is the one.
  if (auto it = table_.tasks().find(id); it != table_.tasks().end()) return it->second;
  auto entry = std::make_shared<Entry>(std::move(task));
  table_.MakeLiveLocked(entry);
  if (core::IsTerminal(entry->t->status)) term_dirty_ = true;
  return entry;
}

core::Error internal::EngineState::NotLive(const core::Context& ctx, const core::TaskID& id,
                                           std::string_view verb) {
  core::TaskFilter f;
  f.ids = {id};
  auto page = store_->Tasks().ListTasks(ctx, f);
  if (!page) return page.error();
  for (const auto& t : page->tasks) {
    if (t.id != id) continue;
    return core::Annotate(core::ErrInvalidState,
                          fmt::format("cannot {} a {} task", verb, core::ToString(t.status)));
  }
  return core::Annotate(core::ErrTaskNotFound, id);
}

void internal::EngineState::SetBusy(const std::shared_ptr<Entry>& entry, bool busy) {
  {
    core::MutexLock lock(table_.mu());
    entry->busy = busy;
  }
  if (!busy) Kick();
}

core::Result<void> internal::EngineState::StopRun(const std::shared_ptr<Entry>& entry,
                                                  StopReason why) {
  std::shared_ptr<RunCtl> run;
  {
    core::MutexLock lock(table_.mu());
    run = entry->run;
    if (run) run->Stop(why);
  }
  if (!run) return {};
  if (run->done->WaitUntil(std::chrono::steady_clock::now() + Steady(stop_timeout_))) return {};
  core::MutexLock lock(table_.mu());
  if (entry->run != run) return {};
  // The run ends paused when it finally returns, instead of being reset or removed under a
  // caller that has given up.
  if (run->reason == why) run->reason = StopReason::kPause;
  return core::Fail(
      core::Annotate(core::ErrConflict, "the download did not stop in time, try again"));
}

void internal::EngineState::Park(const core::Context& ctx, const std::shared_ptr<Entry>& entry) {
  // A run stopped for a restart or a removal leaves the status as it was: without this the task
  // would stay active with no run.
  ChangeBatch pass = persist_->Batch(Now());
  {
    core::MutexLock lock(table_.mu());
    core::Task& t = *entry->t;
    if (!entry->run && !entry->removed.load() && RunStatus(t.status)) {
      t.status = core::Status::kPaused;
      t.wait_reason = core::WaitReason::kNone;
      t.phase.clear();
      entry->force = false;
      entry->reconnect = false;
      pass.Changed(entry);
    }
  }
  pass.Commit(ctx);
}

void internal::EngineState::RetireIfTerminal(const std::shared_ptr<Entry>& entry) {
  bool terminal;
  uint64_t ver;
  {
    core::MutexLock lock(table_.mu());
    terminal = !entry->run && core::IsTerminal(entry->t->status);
    ver = entry->ver;
  }
  if (!terminal) return;
  {
    core::MutexLock persist(writer_.persist_mu());
    // A change not yet stored keeps the entry live, so the flush still writes it.
    if (entry->persisted < ver) return;
  }
  runs_->Retire(entry);
}

}  // namespace dovrik::engine
