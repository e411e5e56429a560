// Off-peak windows (the policy queues run only inside them, each edge applied once) and the
// metered policy (a speed override while the connection is metered).
#include <algorithm>

#include "automation/internal/persist.h"
#include "automation/internal/timing.h"
#include "core/errors.h"

namespace dovrik::automation {
namespace {

// Without empty texts and repeats, in byte order.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void Timing::RestoreOffPeak() {
  OffPeakState stored;
  if (!s_.LoadJSON(kKeyOffPeak, stored)) return;
  {
    std::lock_guard lock(mu_);
    offpeak_ = stored;
  }
  // The engine forgets holds at a restart; the queues' stopped flags survive on their own.
  if (stored.applied == "stop") {
    for (const std::string& id : stored.queues) s_.SetQueueHold(id, true);
  }
}

std::optional<core::Time> Timing::RunOffPeak(core::Time now) {
  auto snap = s_.snapshot();
  const core::OffPeakSettings& cfg = snap->settings.automation.off_peak;
  OffPeakState state;
  {
    std::lock_guard lock(mu_);
    state = offpeak_;
  }
  std::vector<std::string> queues = UniqueStrings(cfg.queue_ids);
  if (!cfg.enabled || queues.empty()) {
    if (state.applied == "stop") SetQueues(state.queues, true);
    if (!state.applied.empty()) StoreOffPeak("", core::Time{}, {});
    return std::nullopt;
  }
  std::vector<int64_t> days(cfg.days.begin(), cfg.days.end());
  OffPeakPosition at = OffPeakAt(cfg.start, cfg.end, days, s_.loc, now);
  const std::string wanted = at.inside ? "start" : "stop";
  const core::Time since = at.since.value_or(core::Time{});
  if (state.applied == "stop") {
    std::vector<std::string> released;
    for (const std::string& id : state.queues) {
      if (!Contains(queues, id)) released.push_back(id);
    }
    if (!released.empty()) SetQueues(released, true);
  }
  bool fresh = wanted != state.applied || since != state.since;
  if (fresh) {
    SetQueues(queues, at.inside);
  } else {
    std::vector<std::string> added;
    for (const std::string& id : queues) {
      if (!Contains(state.queues, id)) added.push_back(id);
    }
    if (!added.empty()) SetQueues(added, at.inside);
  }
  if (fresh || queues != state.queues) StoreOffPeak(wanted, since, queues);
  return at.next;
}

void Timing::StoreOffPeak(std::string applied, core::Time since, std::vector<std::string> queues) {
  OffPeakState state{.applied = std::move(applied), .since = since, .queues = std::move(queues)};
  {
    std::lock_guard lock(mu_);
    offpeak_ = state;
  }
  if (state.applied.empty()) {
    s_.SaveJSON<OffPeakState>(kKeyOffPeak, std::nullopt);
  } else {
    s_.SaveJSON(kKeyOffPeak, std::optional(state));
  }
}

void Timing::SetQueues(const std::vector<std::string>& ids, bool start) {
  for (const std::string& id : ids) {
    core::Result<void> r;
    if (start) {
      r = s_.manager->Queues().StartQueue(id);
      s_.SetQueueHold(id, false);
    } else {
      s_.SetQueueHold(id, true);
      r = s_.manager->Queues().StopQueue(id);
    }
    if (!r && core::Is(r.error(), core::ErrQueueNotFound)) {
      s_.log.Debug("automation: off-peak queue does not exist", {TextAttr("queue", id)});
    } else if (!r) {
      s_.log.Warn("automation: off-peak transition failed",
                  {TextAttr("queue", id), core::Attr("start", core::Value(start)),
                   TextAttr("error", r.error().Message())});
    } else {
      s_.log.Info("automation: off-peak transition",
                  {TextAttr("queue", id), core::Attr("start", core::Value(start))});
    }
  }
}

OffPeakStatus Timing::OffPeakStatusAt(core::Time now) const {
  auto snap = s_.snapshot();
  const core::OffPeakSettings& cfg = snap->settings.automation.off_peak;
  if (!cfg.enabled || cfg.queue_ids.empty()) return {};
  std::vector<int64_t> days(cfg.days.begin(), cfg.days.end());
  OffPeakPosition at = OffPeakAt(cfg.start, cfg.end, days, s_.loc, now);
  OffPeakStatus out{.enabled = true, .inside = at.inside};
  if (at.next) out.next = s_.loc.At(*at.next);
  return out;
}

void Timing::ApplyMetered() {
  auto snap = s_.snapshot();
  const core::MeteredSettings& cfg = snap->settings.network.metered;
  int64_t wanted, previous;
  {
    std::lock_guard lock(mu_);
    int64_t limit = cfg.speed_limit > 0 ? cfg.speed_limit : 0;
    if (cfg.mode == "off") {
      wanted = 0;
    } else if (cfg.mode == "on") {
      wanted = limit;
    } else {
      wanted = metered_.detected ? limit : 0;
    }
    previous = metered_.applied;
    metered_.applied = wanted;
  }
  if (wanted == previous) return;
  if (wanted == 0) {
    s_.manager->Status().SetSpeedOverride("metered", -1);
    s_.log.Info("automation: metered connection speed limit removed");
  } else {
    s_.manager->Status().SetSpeedOverride("metered", wanted);
    s_.log.Info("automation: metered connection speed limit applied",
                {core::Attr("limit", core::Value(wanted))});
  }
}

bool Timing::NoteMetered(bool detected) {
  std::lock_guard lock(mu_);
  bool changed = metered_.detected != detected;
  metered_.detected = detected;
  return changed;
}

MeteredStatus Timing::MeteredStatusNow() {
  std::lock_guard lock(mu_);
  return {.metered = metered_.detected, .speed_limit = metered_.applied};
}

}  // namespace dovrik::automation
