// The frame of every operation on one task and what the operations share: bringing a task's entry
// into memory, keeping the scheduler off it, stopping its run and waiting for it, putting back a
// task whose operation failed, and letting a finished task leave memory again once its last change
// is stored.
#include "engine/internal/runs.h"
#include "engine/internal/task_entries.h"

#include <fmt/format.h>

#include "core/errors.h"
#include "engine/scope_exit.h"
#include "engine/steady.h"
#include "store/store.h"

namespace dovrik::engine::internal {

core::Result<void> TaskEntries::OnEntry(const core::Context& ctx, const core::TaskID& id,
                                        const Body& body) {
  if (auto r = check_open_(); !r) return r;
  ScopeExit unlock(table_.id_locks().Lock(id));
  auto loaded = LoadEntry(ctx, id);
  if (!loaded) return core::Fail(loaded.error());
  std::shared_ptr<Entry> entry = *loaded;
  ScopeExit retire([&] { RetireIfTerminal(entry); });
  return body(entry);
}

core::Result<std::shared_ptr<Entry>> TaskEntries::LoadEntry(const core::Context& ctx,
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
  if (core::IsTerminal(entry->t->status)) {
    ticker_.TermsChangedLocked();
  }
  return entry;
}

core::Error TaskEntries::NotLiveError(const core::Context& ctx, const core::TaskID& id,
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

void TaskEntries::SetBusy(const std::shared_ptr<Entry>& entry, bool busy) {
  {
    core::MutexLock lock(table_.mu());
    entry->busy = busy;
  }
  if (!busy) scheduler_.Kick();
}

core::Result<void> TaskEntries::StopRun(const std::shared_ptr<Entry>& entry, StopReason why) {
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

void TaskEntries::Park(const core::Context& ctx, const std::shared_ptr<Entry>& entry) {
  // A run stopped for a restart or a removal leaves the status as it was: without this the task
  // would stay active with no run.
  ChangeBatch pass = persist_.Batch(clock_.Now());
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

void TaskEntries::RetireIfTerminal(const std::shared_ptr<Entry>& entry) {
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
  runs_.Retire(entry);
}

bool TaskEntries::Finalizing(const std::shared_ptr<Entry>& entry) {
  core::MutexLock lock(table_.mu());
  return entry->run && entry->run->processing;
}

}  // namespace dovrik::engine::internal
