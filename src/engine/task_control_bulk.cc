// Actions on many tasks: pausing or resuming everything, and one named action over a list of ids
// or the tasks of a filter. Each task goes through the single-task operation with its own locks,
// so other requests interleave between tasks.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "engine/internal/scheduler.h"
#include "engine/internal/task_control.h"
#include "engine/internal/task_editor.h"
#include "engine/scope_exit.h"
#include "platform/memory.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// The limit applies to explicit ids and is also the page size asked for when a filter picks the
// tasks.
constexpr int64_t kMaxBulkTasks = 100'000;
constexpr auto kBulkStoreTimeout = std::chrono::seconds(30);

std::string Param(const core::StringMap& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() ? it->second : std::string();
}

core::Result<bool> BoolParam(const core::StringMap& params, const std::string& key, bool def) {
  std::string v = Param(params, key);
  // A missing parameter and an empty one are treated alike and give the default. Only the exact
  // spellings below are accepted, so "yes" or "tRUE" is an error and not false.
  if (v.empty()) return def;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return core::Fail(core::InvalidError("params." + key, "must be true or false"));
}

// A whole decimal integer, with an optional sign.
std::optional<int64_t> DecimalParam(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed first: "+5" gives 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text: "12x" stops at the x and gives no value, as do an empty
  // text, a lone "+" and a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

core::Result<void> internal::TaskControl::PauseAll() {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  // The ids are collected under the lock and paused after it is released, because PauseMany takes
  // the same lock itself. It looks at each task afresh, so a task that changed in between is still
  // handled by its current state.
  std::vector<core::TaskID> ids;
  {
    core::MutexLock lock(table_.mu());
    for (const auto& [id, entry] : table_.tasks()) {
      core::Status s = entry->t->status;
      if (s == core::Status::kCompleted || s == core::Status::kFailed ||
          s == core::Status::kPaused) {
        continue;
      }
      // Finalizing runs are left out here, since PauseMany would only report an error for them.
      if (entry->run && entry->run->processing) continue;
      ids.push_back(entry->id);
    }
  }
  (void)PauseMany(ids);
  // Errors of single tasks are dropped; the call fails only when the engine is not open.
  return {};
}

core::Result<void> internal::TaskControl::ResumeAll() {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  // All resumed tasks share one batch, so there is one pass under the lock and one commit, instead
  // of one for each task.
  ChangeBatch pass = persist_.Batch(clock_.Now());
  {
    core::MutexLock lock(table_.mu());
    for (const auto& [id, entry] : table_.tasks()) {
      const core::Task& t = *entry->t;
      if (entry->run || t.archived) continue;
      // Failed and scheduled tasks are not picked up by a general resume, and paused ones that
      // still need their confirmation stay paused.
      bool resumable = t.status == core::Status::kWaiting ||
                       (t.status == core::Status::kPaused && !t.AwaitsConfirmation());
      if (resumable) (void)ResumeLocked(entry, pass);
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kBulkStoreTimeout);
  pass.Commit(ctx);
  cancel();
  scheduler_.Kick();
  return {};
}

core::Result<internal::TaskControl::BulkPlan> internal::TaskControl::MakeBulkAction(
    const core::BulkActionRequest& req) {
  const core::StringMap& params = req.params;
  // A plan is either a patch, applied to the tasks by UpdateMany, or a function that runs once per
  // id. Bulk looks for the patch first, so a plan should carry just one of them.
  auto patch_action = [](core::TaskPatch patch) { return BulkPlan{.patch = std::move(patch)}; };
  core::TaskPatch patch;
  switch (req.action) {
    case core::BulkAction::kPause:  // done as one batch by Bulk
      // The empty plan has neither a patch nor a function, so Bulk must deal with the pause before
      // it uses the plan.
      return BulkPlan();
    case core::BulkAction::kStart:
      return BulkPlan{.one = [this](const core::Context& ctx, const core::TaskID& id) {
        // False marks the call as not explicit: a task awaiting its confirmation is reported as
        // failed instead of being started by a sweep over many tasks.
        return StartTaskImpl(ctx, id, false);
      }};
    case core::BulkAction::kResume:
      return BulkPlan{.one = [this](const core::Context& ctx, const core::TaskID& id) {
        return ResumeTaskImpl(ctx, id, false);
      }};
    case core::BulkAction::kRestart:
      return BulkPlan{.one = [this](const core::Context& ctx, const core::TaskID& id) {
        return RestartTaskImpl(ctx, id, false);
      }};
    case core::BulkAction::kRemove: {
      core::RemoveOptions opts;
      // The options are read once, before any task is touched, so a misspelled value rejects the
      // whole request instead of failing halfway. The function below holds its own copy of them.
      auto del = BoolParam(params, "deleteFiles", false);
      if (!del) return core::Fail(del.error());
      auto trash = BoolParam(params, "trash", false);
      if (!trash) return core::Fail(trash.error());
      auto keep = BoolParam(params, "keepHistory", false);
      if (!keep) return core::Fail(keep.error());
      opts.delete_files = *del;
      opts.trash = *trash;
      opts.keep_history = *keep;
      return BulkPlan{.one = [this, opts](const core::Context&, const core::TaskID& id) {
        return editor_.RemoveTask(id, opts);
      }};
    }
    case core::BulkAction::kVerify:
      return BulkPlan{
          .one = [this](const core::Context& ctx, const core::TaskID& id) -> core::Result<void> {
            auto r = contents_.VerifyTask(ctx, id);
            if (!r) return core::Fail(r.error());
            // VerifyTask reports a mismatch as a successful call with ok false. Turning it into an
            // error here makes the task count as failed, with the problems as its message.
            if (!r->ok) return core::Fail(core::Errorf("verification failed: {}", r->message));
            return {};
          }};
    case core::BulkAction::kArchive:
    case core::BulkAction::kSetFavorite: {
      // Without a value the action means yes; "value" set to false takes the task out of the
      // archive or the favorites.
      auto v = BoolParam(params, "value", true);
      if (!v) return core::Fail(v.error());
      (req.action == core::BulkAction::kArchive ? patch.archived : patch.favorite) = *v;
      return patch_action(std::move(patch));
    }
    case core::BulkAction::kSetGroup:
      // A missing groupId goes into the patch as an empty string, unlike queueId below, which must
      // not be empty.
      patch.group_id = Param(params, "groupId");
      return patch_action(std::move(patch));
    case core::BulkAction::kMoveToQueue: {
      std::string q = Param(params, "queueId");
      if (q.empty()) return core::Fail(core::InvalidError("params.queueId", "a queue is required"));
      patch.queue_id = q;
      return patch_action(std::move(patch));
    }
    case core::BulkAction::kSetPriority: {
      auto p = DecimalParam(Param(params, "priority"));
      // No number at all is out of the range as well.
      if (auto checked = core::CheckPriority("params.priority", p.value_or(-1)); !checked) {
        return core::Fail(checked.error());
      }
      patch.priority = static_cast<core::Priority>(*p);
      return patch_action(std::move(patch));
    }
    case core::BulkAction::kSetCategory:
      patch.category = Param(params, "category");
      return patch_action(std::move(patch));
    case core::BulkAction::kSetSpeedLimit: {
      auto l = DecimalParam(Param(params, "limit"));
      // Zero is accepted; only a negative number or text that is not a whole number is refused.
      if (!l || *l < 0) {
        return core::Fail(core::InvalidError("params.limit",
                                             "must be a non-negative number of bytes per second"));
      }
      patch.speed_limit = *l;
      return patch_action(std::move(patch));
    }
    case core::BulkAction::kNone:
    default:
      break;
  }
  return core::Fail(
      core::InvalidError("action", "unknown action {}", core::Quote(core::ToString(req.action))));
}

core::Result<core::BulkActionResult> internal::TaskControl::Bulk(
    const core::Context& ctx, const core::BulkActionRequest& request) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  // The plan is made before the ids are resolved, so a bad action or parameter is reported without
  // asking the store.
  auto action = MakeBulkAction(request);
  if (!action) return core::Fail(action.error());
  std::vector<core::TaskID> ids = request.ids;
  // Explicit ids win: a filter sent along with them is ignored.
  if (ids.empty()) {
    if (!request.filter)
      return core::Fail(core::InvalidError("ids", "ids or a filter is required"));
    core::TaskFilter f = *request.filter;
    // The filter's own page is replaced, so the action covers its matches from the first one on
    // and not just the page a client was showing.
    f.offset = 0;
    f.limit = kMaxBulkTasks;
    auto [lctx, cancel] = core::WithTimeout(ctx, kBulkStoreTimeout);
    auto found = store_->Tasks().ListTaskIDs(lctx, f);
    cancel();
    if (!found) return core::Fail(found.error());
    ids = std::move(*found);
  }
  // The count is checked before duplicates are removed, so 100,001 ids are refused even when some
  // repeat.
  if (ids.size() > static_cast<size_t>(kMaxBulkTasks)) {
    return core::Fail(core::InvalidError("ids", "at most {} tasks per bulk action", kMaxBulkTasks));
  }
  // Ids made by NewID sort by creation: the oldest tasks are handled first.
  std::sort(ids.begin(), ids.end());
  // Equal ids are neighbors after the sort, which std::unique relies on. Each task is then handled
  // and counted once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The copies the actions made are free by the end, and the writer's cache holds the pages of
  // every task written: both are handed back rather than kept, the ids first.
  ScopeExit release([this, &ids] {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<core::TaskID>().swap(ids);
    store_->ReleaseWriterCache();
    platform::ReleaseFreeMemory();
  });
  core::BulkActionResult out;
  // Pausing as one batch stops all runs first and then waits for them against one deadline, where
  // a loop over single tasks could wait the full time for each.
  if (request.action == core::BulkAction::kPause) {
    auto errs = PauseMany(ids);
    for (const auto& id : ids) {
      if (auto it = errs.find(id); it != errs.end()) {
        // Error messages pass through redaction before they enter the result, here as in tell
        // below.
        out.failed[id] = security::RedactString(it->second.Message());
      } else {
        // Affected counts the ids without an error, so a task that was paused before is included.
        ++out.affected;
      }
    }
    return out;
  }
  auto tell = [&out](const core::TaskID& id, const core::Result<void>& r) {
    if (!r) {
      out.failed[id] = security::RedactString(r.error().Message());
    } else {
      ++out.affected;
    }
  };
  if (action->patch) {
    // UpdateMany reports each outcome through tell, which fills the same counters as the loop
    // below.
    editor_.UpdateMany(ctx, ids, *action->patch, tell);
    return out;
  }
  for (const auto& id : ids) {
    // Once the context ends, the remaining ids are still recorded as "canceled", so each id is
    // accounted for. Tasks already handled keep their result.
    if (ctx.IsDone()) {
      out.failed[id] = "canceled";
      continue;
    }
    tell(id, action->one(ctx, id));
  }
  return out;
}

}  // namespace dovrik::engine
