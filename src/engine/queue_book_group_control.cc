// Acting on a group's tasks as one: pausing, resuming, and removing them before the group goes.
// Each task is handled by the single-task operations with their own locking, so tasks added to
// the group meanwhile may or may not be included.
#include "core/errors.h"
#include "engine/engine.h"
#include "engine/internal/queue_book.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// Covers looking up the group and listing its tasks, not the pausing or resuming that follows.
constexpr auto kGroupControlTimeout = std::chrono::seconds(30);

}  // namespace

// Tries every task even after a failure and returns the failures joined, each with its task id. A
// task that is already gone counts as removed.
core::Result<void> internal::GroupBook::RemoveGroupTasks(const core::Context& ctx,
                                                         const std::string& id) {
  auto ids = GroupTaskIDs(ctx, id);
  if (!ids) return core::Fail(ids.error());
  std::vector<core::Error> failed;
  for (const auto& task_id : *ids) {
    auto r = calls_.RemoveTask(task_id, core::RemoveOptions{});
    if (!r && !core::Is(r.error(), core::ErrTaskNotFound)) {
      failed.push_back(core::Wrapf(r.error(), "task {}", task_id));
    }
  }
  if (!failed.empty()) return core::Fail(core::Join(std::move(failed)));
  return {};
}

core::Result<void> internal::GroupBook::PauseGroup(const std::string& id) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGroupControlTimeout);
  // The record itself is not used; the lookup makes an unknown group an error instead of a pause
  // that does nothing.
  auto g = store_.Queues().GetGroup(ctx, id);
  cancel();
  if (!g) return core::Fail(g.error());
  std::vector<core::TaskID> ids;
  {
    // Ids are only collected under the lock. PauseMany runs after its release, because the task
    // operations do their own locking.
    core::MutexLock lock(table_.mu());
    for (const auto& [task_id, entry] : table_.tasks()) {
      const core::Task& t = *entry->t;
      if (t.group_id != id) continue;
      if (t.status == core::Status::kCompleted || t.status == core::Status::kFailed ||
          t.status == core::Status::kPaused) {
        continue;
      }
      // A run that has reached processing is left to finish.
      if (entry->run && entry->run->processing) continue;
      ids.push_back(entry->id);
    }
  }
  (void)calls_.PauseMany(ids);
  return {};
}

core::Result<void> internal::GroupBook::ResumeGroup(const std::string& id) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGroupControlTimeout);
  auto g = store_.Queues().GetGroup(ctx, id);
  if (!g) {
    cancel();
    return core::Fail(g.error());
  }
  // Failed tasks are included, so resuming a group also retries them.
  auto ids =
      GroupTaskIDs(ctx, id, {core::Status::kPaused, core::Status::kWaiting, core::Status::kFailed});
  cancel();
  if (!ids) return core::Fail(ids.error());
  std::vector<core::Error> failed;
  for (const auto& task_id : *ids) {
    // The context above is already cancelled here, so each resume gets the background one.
    auto r = calls_.ResumeTask(core::Context::Background(), task_id, false);
    // Tasks removed meanwhile or awaiting confirmation are no failure: with one of each and a
    // third resumed, the call succeeds.
    if (r || core::Is(r.error(), core::ErrTaskNotFound) ||
        core::Is(r.error(), ErrAwaitingConfirmation())) {
      continue;
    }
    failed.push_back(core::Wrapf(r.error(), "task {}", task_id));
  }
  if (!failed.empty()) return core::Fail(core::Join(std::move(failed)));
  return {};
}

}  // namespace dovrik::engine
