// Slow-server detection: once a second every running transfer that has had 8 MiB or 20 seconds to
// show its speed is compared with network.slowServerBps. A transfer held back by the user's own
// limits is never reported; the warning is advice and changes nothing else.
#include <algorithm>

#include "bandwidth/manager.h"
#include "bandwidth/rules.h"
#include "config/manager.h"
#include "core/kind.h"
#include "core/text.h"
#include "engine/internal/queue_book.h"
#include "engine/internal/stats_ticker.h"
#include "engine/slow_server.h"
#include "engine/warnings.h"

namespace dovrik::engine {
namespace {

// 8 << 20 is 8388608 bytes. Reaching either this or the time below is enough for a verdict.
constexpr int64_t kJudgeBytes = 8 << 20;
constexpr core::Duration kJudgeTime = std::chrono::seconds(20);
constexpr std::string_view kSlowServer = "slow_server";

}  // namespace

bool SourceMatches(std::string_view pattern, std::string_view source) {
  std::string p = core::AsciiLower(core::TrimSpace(pattern));
  std::string s = core::AsciiLower(core::TrimSpace(source));
  if (s.empty()) return false;
  // Equality is tried first, so a source equal to a malformed pattern such as "[" is still
  // covered.
  return s == p || bandwidth::GlobMatch(p, s);
}

// Tries the task's own limit, then the queue, global, per-host and per-source limits, and stops at
// the first that would hold the transfer below the margin. Limits of zero or less count as none.
bool internal::StatsTicker::LimitExplainsLocked(const Entry& entry, const RunCtl& run,
                                                const core::Settings& settings,
                                                int64_t threshold) const {
  // A quarter above the threshold, as a transfer under a limit close to it may well average less:
  // 32768 gives 40960.
  int64_t margin = threshold + threshold / 4;
  const core::Task& t = *entry.t;
  if (t.options.speed_limit > 0 && t.options.speed_limit < margin) return true;

  std::vector<const Entry*> active;
  // Only active transfers that aren't in processing are taken to compete for a shared limit. The
  // caller has checked the judged one for the same, so it counts itself.
  for (const auto& [id, other] : table_.running()) {
    if (other->t->status == core::Status::kActive && !other->run->processing) {
      active.push_back(other.get());
    }
  }
  auto share = [&](int64_t limit, auto&& covers) {
    int64_t n = std::count_if(active.begin(), active.end(), covers);
    // An even split is assumed. A queue limit of 60000 leaves 60000 for one transfer, above 40960,
    // and explains nothing; for two it leaves 30000 and does. The max avoids a division by zero.
    return limit / std::max<int64_t>(1, n) < margin;
  };
  if (const core::Queue* q = book_.FindLocked(t.queue_id); q != nullptr && q->speed_limit > 0) {
    if (share(q->speed_limit,
              [&](const Entry* o) REQUIRES(live_lock) { return o->t->queue_id == t.queue_id; })) {
      return true;
    }
  }
  // The bandwidth manager's limit in force wins over the configured one, which serves only when
  // there is no manager.
  int64_t global = bw_ ? bw_->EffectiveLimit() : settings.bandwidth.global_limit;
  if (global > 0 && share(global, [](const Entry*) { return true; })) return true;
  for (const auto& [pattern, limit] : settings.bandwidth.per_host) {
    if (limit <= 0 || !core::MatchHost(pattern, run.host)) continue;
    // The limit is split among all transfers whose host matches the pattern, not just those on the
    // same host.
    if (share(limit, [&](const Entry* o)
                         REQUIRES(live_lock) { return core::MatchHost(pattern, o->run->host); })) {
      return true;
    }
  }
  for (const auto& [pattern, limit] : settings.bandwidth.per_source) {
    if (limit <= 0 || !SourceMatches(pattern, t.source)) continue;
    if (share(limit, [&](const Entry* o)
                         REQUIRES(live_lock) { return SourceMatches(pattern, o->t->source); })) {
      return true;
    }
  }
  return false;
}

bool internal::StatsTicker::SlowServerLocked(Entry& entry, RunCtl& run,
                                             const core::Settings& settings) {
  int64_t threshold = settings.network.slow_server_bps;
  core::Task& t = *entry.t;
  // The warning already on the task is what makes this happen once: later checks stop here.
  if (threshold <= 0 || !run.meter || t.kind == core::Kind::kTorrent ||
      std::find(t.warnings.begin(), t.warnings.end(), kSlowServer) != t.warnings.end()) {
    return false;
  }
  int64_t total = run.meter->Total();
  core::Duration active = run.meter->ActiveTime();
  // Also keeps the division below from a zero time.
  if (total <= 0 || active <= core::Duration::zero()) return false;
  // Waits only while both are short: 9 MiB in 5 seconds is judged at once, on its size.
  if (total < kJudgeBytes && active < kJudgeTime) return false;
  double secs = std::chrono::duration<double>(active).count();
  // The average over the active time, not the current rate: 204800 bytes in 20 seconds give 10240.
  auto avg = static_cast<int64_t>(static_cast<double>(total) / secs);
  if (avg >= threshold) return false;
  // Kept on the run for good. The average still includes the time spent under the limit, so
  // lifting it later must not bring a warning.
  if (LimitExplainsLocked(entry, run, settings, threshold)) run.limited = true;
  if (run.limited) return false;
  // A full list gets no warning, and returning false also spares the event and the log line.
  if (t.warnings.size() >= kMaxWarnings) return false;
  t.warnings.emplace_back(kSlowServer);
  return true;
}

void internal::StatsTicker::CheckSlowServers() {
  auto settings = cfg_.Current();
  int64_t threshold = settings->network.slow_server_bps;
  if (threshold <= 0) return;
  std::vector<core::Event> events;
  {
    core::MutexLock lock(table_.mu());
    core::Time now = clock_.Now();
    for (auto& [id, entry] : table_.running()) {
      RunCtl* run = entry->run.get();
      // A run that is processing, closed or not active is no longer a plain transfer to be judged.
      if (run == nullptr || run->processing || run->closed.load() ||
          entry->t->status != core::Status::kActive) {
        continue;
      }
      if (!SlowServerLocked(*entry, *run, *settings)) continue;
      entry->Touch(now);
      // The event carries the task as it stands under the lock, with the new warning; publishing
      // and logging wait until the lock is released.
      core::Event ev;
      ev.type = core::kEventTaskUpdated;
      ev.task_id = entry->id;
      ev.task = Public(*entry->t, false);
      events.push_back(std::move(ev));
    }
  }
  for (auto& ev : events) {
    // Copied out first, because the event is moved into the bus before the log line needs the id.
    core::TaskID id = ev.task_id;
    bus_.Publish(std::move(ev));
    logs_.Add(id, "warn", "the server is slow", {{"thresholdBps", std::to_string(threshold)}});
  }
}

}  // namespace dovrik::engine
