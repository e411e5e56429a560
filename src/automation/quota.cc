// Data quotas: bytes per local day and month; at a cap the downloads are held (or paused one by
// one) or slowed, and released when the period ends or the settings stop matching.
#include <fmt/format.h>

#include "automation/internal/messages.h"
#include "automation/internal/persist.h"
#include "automation/internal/timing.h"
#include "core/errors.h"

namespace dovrik::automation {
namespace {

// Compares the downloaded bytes with the daily and monthly caps and holds, pauses or slows the
// downloads while a cap is reached. RunQuota works at most every five seconds unless forced: it
// reads the usage, releases an effect that no longer fits, then enforces the one that does. The
// active effect is a QuotaState, kept in quota_ under mu_ and also saved, so that RestoreQuota can
// put it back after a restart and ReleaseQuota knows what to undo. Engine calls are made without
// holding the lock.
constexpr core::Duration kQuotaEvery = std::chrono::seconds(5);
// How long the sum of the month's earlier days is reused before the history is read again.
constexpr core::Duration kHistoryFresh = std::chrono::minutes(10);

}  // namespace

// Zero padding fixes the positions, as in "2024-03-05": the first 7 characters are the month, and
// the day starts at index 8. The callers cut the text there.
std::string LocalDateText(core::Time t, const platform::Zone& zone) {
  core::CivilTime c = core::CivilOf(zone.At(t));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Puts the saved state back first, so the next RunQuota sees an active quota and does not enforce
// and announce it again. Tasks paused one by one are not paused anew; their ids stay in the state
// for ReleaseQuota.
void Timing::RestoreQuota() {
  QuotaState stored;
  if (!s_.LoadJSON(kKeyQuota, stored) || !stored.active) return;
  {
    std::lock_guard lock(mu_);
    quota_.state = stored;
  }
  // The engine keeps neither the override nor the hold across a restart.
  if (stored.action == "limit" && stored.limit > 0)
    s_.manager->Status().SetSpeedOverride("quota", stored.limit);
  if (stored.held) s_.SetHold(core::WaitReason::kQuota, true);
}

bool Timing::QuotaDue() {
  auto snap = s_.snapshot();
  const core::QuotaSettings& cfg = snap->settings.automation.quotas;
  const core::Time now = s_.clock->Now();
  std::lock_guard lock(mu_);
  // An active state counts as due even with both caps removed, because RunQuota still has to
  // release it.
  if (cfg.daily_limit_bytes <= 0 && cfg.monthly_limit_bytes <= 0 && !quota_.state.active) {
    return false;
  }
  const auto& last = quota_.last_check;
  // A clock set back before the last check makes the check due at once instead of blocking it
  // until the old time returns.
  return !last || now >= *last + kQuotaEvery || now < *last;
}

// Returns today's bytes and the month's. Without with_month the second value is just today's again
// and must not be taken as a monthly total.
std::pair<int64_t, int64_t> Timing::usage(core::Time now, bool with_month) {
  const int64_t today = s_.manager->Status().Stats().downloaded_today;
  if (!with_month) return {today, today};
  const std::string day = LocalDateText(now, s_.loc);
  const std::string month = day.substr(0, 7);
  int64_t earlier;
  {
    std::lock_guard lock(mu_);
    // The cached sum leaves out today, so it is valid for one date only: after midnight
    // yesterday's bytes belong in it. It also expires after ten minutes or when the clock goes
    // back.
    bool fresh =
        quota_.month_day == day && now >= quota_.month_at && now < quota_.month_at + kHistoryFresh;
    // Taken even when stale, as the fallback if the history cannot be read.
    earlier = quota_.month_prev;
    if (fresh) return {today, today + earlier};
  }
  // On "2024-03-05" this is 5, and six days are requested, enough to reach back to the 1st.
  int day_of_month = std::stoi(day.substr(8, 2));
  auto history = s_.manager->Status().History(day_of_month + 1);
  if (!history) {
    s_.log.Warn("automation: cannot read the statistics history",
                {TextAttr("error", history.error().Message())});
    return {today, today + earlier};
  }
  int64_t sum = 0;
  for (const core::DayStats& d : *history) {
    // Today is skipped because its bytes come from the live statistics and would count twice. On
    // the 5th this adds up the 1st to the 4th.
    if (d.date.starts_with(month) && d.date != day) sum += d.downloaded;
  }
  std::lock_guard lock(mu_);
  quota_.month_prev = sum;
  quota_.month_day = day;
  quota_.month_at = now;
  return {today, today + sum};
}

// Returns when to run again, or nothing when no cap is set and no effect is active.
std::optional<core::Time> Timing::RunQuota(const core::Context&, core::Time now, bool force) {
  auto snap = s_.snapshot();
  const core::QuotaSettings& cfg = snap->settings.automation.quotas;
  const bool capped = cfg.daily_limit_bytes > 0 || cfg.monthly_limit_bytes > 0;
  QuotaState state;
  {
    std::lock_guard lock(mu_);
    state = quota_.state;
    const auto& last = quota_.last_check;
    if (!force && last && now >= *last && now < *last + kQuotaEvery) {
      if (capped || state.active) return *last + kQuotaEvery;
      return std::nullopt;
    }
    quota_.last_check = now;
  }
  if (!capped && !state.active) return std::nullopt;

  std::string period, name;
  int64_t cap = 0;
  if (capped) {
    auto [today, month] = usage(now, cfg.monthly_limit_bytes > 0);
    const std::string day = LocalDateText(now, s_.loc);
    // The monthly cap is tested first, so when both are reached the effect carries the month's
    // period and does not look finished at the next midnight.
    if (cfg.monthly_limit_bytes > 0 && month >= cfg.monthly_limit_bytes) {
      period = "month:" + day.substr(0, 7), cap = cfg.monthly_limit_bytes, name = "monthly";
    } else if (cfg.daily_limit_bytes > 0 && today >= cfg.daily_limit_bytes) {
      period = "day:" + day, cap = cfg.daily_limit_bytes, name = "daily";
    }
  }
  // Whatever is not "limit" is treated as "pause".
  const std::string action = cfg.action == "limit" ? "limit" : "pause";
  // A changed action or speed is released too. The state is then empty, so the block below
  // enforces the new effect in the same run: a limit moved from 500000 to 300000 is lifted and set
  // again.
  if (state.active && (period.empty() || action != state.action ||
                       (action == "limit" && cfg.limit_speed != state.limit))) {
    ReleaseQuota(state);
    state = QuotaState{};
  }
  if (!period.empty()) {
    if (state.active) {
      // Another period reached with the same effect: no new notification, no engine call.
      if (state.period != period) {
        state.period = period;
        s_.SaveJSON(kKeyQuota, std::optional(state));
      }
    } else {
      state = EnforceQuota(now, period, cap, name, action, cfg.limit_speed);
    }
  }
  {
    std::lock_guard lock(mu_);
    quota_.state = state;
  }
  core::CivilTime c = core::CivilOf(s_.loc.At(now));
  // On the 31st this passes day 32 and relies on ResolveLocal to carry it into the next month.
  core::Time midnight = ResolveLocal(c.year, int(c.month), int(c.day) + 1, 0, 0, 0, s_.loc);
  // At 23:59:58 the next run is at midnight, two seconds away, so a new day is noticed at once.
  return std::min(now + kQuotaEvery, midnight);
}

// Applies the effect and returns a state describing how to undo it; storing that in quota_ is left
// to RunQuota.
QuotaState Timing::EnforceQuota(core::Time now, const std::string& period, int64_t cap,
                                const std::string& name, const std::string& action, int64_t speed) {
  QuotaState state{.active = true, .period = period, .action = action, .since = now};
  const std::string language = s_.lang();
  const std::string label = tr(language, name);
  std::string message;
  if (action == "limit") {
    state.limit = speed;
    s_.manager->Status().SetSpeedOverride("quota", speed);
    message = tr(language, "quota.limited", label, FormatBytes(language, cap),
                 FormatBytes(language, speed) + "/s");
  } else {
    if (s_.SetHold(core::WaitReason::kQuota, true)) {
      state.held = true;
    } else {
      // Without a hold the tasks are paused, and their ids must be collected before PauseAll:
      // afterwards they would look the same as tasks the user had paused.
      state.paused = TaskIDs(RunnableStatuses());
      if (auto r = s_.manager->Tasks().PauseAll(); !r) {
        s_.log.Warn("automation: quota cannot pause downloads",
                    {TextAttr("error", r.error().Message())});
      }
    }
    message = tr(language, "quota.paused", label, FormatBytes(language, cap));
  }
  s_.SaveJSON(kKeyQuota, std::optional(state));
  s_.notify("warning", tr(language, "quota.title"), message, "");
  s_.log.Info("automation: data quota reached",
              {TextAttr("period", period), TextAttr("action", action),
               core::Attr("held", core::Value(state.held)),
               core::Attr("paused", core::Value(static_cast<int64_t>(state.paused.size())))});
  return state;
}

// Undoes what the state records: the override is lifted with -1, the hold is removed, or the
// listed tasks are resumed.
void Timing::ReleaseQuota(const QuotaState& state) {
  if (state.action == "limit") s_.manager->Status().SetSpeedOverride("quota", -1);
  if (state.held) s_.SetHold(core::WaitReason::kQuota, false);
  int64_t resumed = 0;
  for (const core::TaskID& id : state.paused) {
    auto task = s_.manager->Tasks().GetTask(id);
    // Tasks the user resumed, removed or finished meanwhile are left alone.
    if (!task || task->status != core::Status::kPaused) continue;
    ++resumed;
    // The task may change between the lookup and this call, so an invalid-state error is not
    // logged.
    if (auto r = s_.manager->Tasks().ResumeTask(id);
        !r && !core::Is(r.error(), core::ErrInvalidState)) {
      s_.log.Warn("automation: cannot resume a task paused by the quota",
                  {TextAttr("task", id), TextAttr("error", r.error().Message())});
    }
  }
  s_.SaveJSON<QuotaState>(kKeyQuota, std::nullopt);
  s_.log.Info("automation: data quota released",
              {TextAttr("period", state.period), core::Attr("resumed", core::Value(resumed))});
}

// Asks for the month's usage even without a monthly cap. usage() takes mu_ itself, so the lock
// comes after it. The exceeded flag reflects the last RunQuota and can trail the byte counts by a
// few seconds.
QuotaUsage Timing::QuotaUsageAt(core::Time now) {
  auto snap = s_.snapshot();
  const core::QuotaSettings& cfg = snap->settings.automation.quotas;
  auto [today, month] = usage(now, true);
  QuotaUsage out{.daily = today,
                 .daily_limit = cfg.daily_limit_bytes,
                 .monthly = month,
                 .monthly_limit = cfg.monthly_limit_bytes};
  std::lock_guard lock(mu_);
  out.exceeded = quota_.state.active;
  out.action = quota_.state.action;
  out.period = quota_.state.period;
  return out;
}

}  // namespace dovrik::automation
