// Holds: engine-wide (quota, schedule) and per-queue reasons that keep tasks waiting without
// pausing them. Memory only; automation sets them again after every start.
#include "core/errors.h"
#include "core/text.h"
#include "engine/internal/queue_book.h"

namespace dovrik::engine {
namespace {

// Keeps task-level reasons such as kRetry out of the hold maps.
bool IsHoldReason(core::WaitReason r) {
  return r == core::WaitReason::kQuota || r == core::WaitReason::kSchedule;
}

core::Value ReasonValue(core::WaitReason r) {
  return core::Value(std::string(core::ToString(r)));
}

}  // namespace

// Setting a hold that is present, or clearing one that is absent, changes nothing: present equals
// active, so there is no log line and no Kick.
core::Result<void> internal::QueueBook::SetHold(core::WaitReason reason, bool active) {
  if (!IsHoldReason(reason)) {
    return core::Fail(core::InvalidError("reason", "a hold reason is quota or schedule"));
  }
  bool changed;
  {
    core::MutexLock lock(table_.mu());
    bool present = holds_.contains(reason);
    if (active) {
      holds_[reason] = true;
    } else {
      holds_.erase(reason);
    }
    changed = present != active;
  }
  if (changed) {
    log_.Info("hold changed", {core::Attr("reason", ReasonValue(reason)),
                               core::Attr("active", core::Value(active))});
    calls_.Kick();
  }
  return {};
}

// A queue keeps one reason at a time: a new one replaces the old, and clearing works only with the
// reason that is set. With kQuota held, setting kSchedule overwrites it, and clearing kQuota
// afterwards leaves kSchedule in place.
core::Result<void> internal::QueueBook::SetQueueHold(std::string_view queue_id,
                                                     core::WaitReason reason, bool active) {
  std::string id(core::TrimSpace(queue_id));
  if (id.empty()) return core::Fail(core::InvalidError("queueId", "a queue is required"));
  if (!IsHoldReason(reason)) {
    return core::Fail(core::InvalidError("reason", "a hold reason is quota or schedule"));
  }
  bool changed = false;
  {
    core::MutexLock lock(table_.mu());
    auto it = queue_holds_.find(id);
    if (active && (it == queue_holds_.end() || it->second != reason)) {
      queue_holds_[id] = reason;
      changed = true;
    } else if (!active && it != queue_holds_.end() && it->second == reason) {
      queue_holds_.erase(it);
      changed = true;
    }
  }
  if (changed) {
    log_.Info("queue hold changed",
              {core::Attr("queue", core::Value(id)), core::Attr("reason", ReasonValue(reason)),
               core::Attr("active", core::Value(active))});
    calls_.Kick();
  }
  return {};
}

// Drops the queue's hold whatever its reason, unlike SetQueueHold, and leaves engine-wide holds
// alone. The reason is copied out under the lock so that the log line and Kick can follow after
// it.
void internal::QueueBook::ReleaseQueueHold(const std::string& queue_id) {
  std::optional<core::WaitReason> was;
  {
    core::MutexLock lock(table_.mu());
    auto it = queue_holds_.find(queue_id);
    if (it != queue_holds_.end()) {
      was = it->second;
      queue_holds_.erase(it);
    }
  }
  if (was) {
    log_.Info(
        "queue hold released: the queue was started",
        {core::Attr("queue", core::Value(queue_id)), core::Attr("reason", ReasonValue(*was))});
    calls_.Kick();
  }
}

// The caller holds table_.mu(). Engine-wide holds win over the queue's own, and quota over
// schedule: with a schedule hold on the engine and quota on the queue, the answer is kSchedule.
core::WaitReason internal::QueueBook::HoldLocked(const core::Task& task) const {
  if (holds_.contains(core::WaitReason::kQuota)) return core::WaitReason::kQuota;
  if (holds_.contains(core::WaitReason::kSchedule)) return core::WaitReason::kSchedule;
  auto it = queue_holds_.find(task.queue_id);
  return it != queue_holds_.end() ? it->second : core::WaitReason::kNone;
}

}  // namespace dovrik::engine
