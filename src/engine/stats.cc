// Transfer statistics: per-day counters by date, category and domain, today's and the total byte
// counters, five minutes of speed samples, and the loop that publishes the global picture every
// second, sends trailing progress events, checks for slow servers and flushes dirty records.
#include <ctime>

#include <fmt/format.h>

#include "bandwidth/manager.h"
#include "engine/engine.h"
#include "engine/stats.h"
#include "engine/steady.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr core::Duration kReadTimeout = std::chrono::seconds(30);

}  // namespace

std::string LocalDate(core::Time t) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void Engine::StatsState::SetBaseline(const std::string& date, int64_t down, int64_t up,
                                     int64_t total) {
  std::lock_guard lock(mu);
  if (today.empty() || today == date) {
    today = date;
    today_down += down;
    today_up += up;
  }
  total_down += total;
}

Engine::StatsState::DayDelta& Engine::StatsState::BucketLocked(core::Time at,
                                                               const std::string& category,
                                                               const std::string& domain) {
  std::string d = LocalDate(at);
  if (d != today) {
    today = d;
    today_down = 0;
    today_up = 0;
  }
  DayKey key{d, category, domain};
  if (auto it = acc.find(key); it != acc.end()) return it->second;
  if (acc.size() >= kMaxKeys) key = DayKey{d, "", ""};
  return acc[key];
}

void Engine::StatsState::AddDown(int64_t bytes, const std::string& category,
                                 const std::string& domain, core::Time at) {
  std::lock_guard lock(mu);
  BucketLocked(at, category, domain).down += bytes;
  today_down += bytes;
  total_down += bytes;
}

void Engine::StatsState::AddUp(int64_t bytes, const std::string& category,
                               const std::string& domain, core::Time at) {
  std::lock_guard lock(mu);
  BucketLocked(at, category, domain).up += bytes;
  today_up += bytes;
}

void Engine::StatsState::AddCompleted(const std::string& category, const std::string& domain,
                                      core::Time at) {
  std::lock_guard lock(mu);
  ++BucketLocked(at, category, domain).completed;
}

void Engine::StatsState::AddFailed(const std::string& category, const std::string& domain,
                                   core::Time at) {
  std::lock_guard lock(mu);
  ++BucketLocked(at, category, domain).failed;
}

void Engine::StatsState::PushSample(const core::SpeedSample& sample) {
  std::lock_guard lock(mu);
  samples[head] = sample;
  head = (head + 1) % kSamples;
  if (n < kSamples) ++n;
}

std::vector<core::SpeedSample> Engine::StatsState::History() {
  std::lock_guard lock(mu);
  std::vector<core::SpeedSample> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(samples[(head + kSamples - n + i) % kSamples]);
  return out;
}

void Engine::StatsLoop(core::Context ctx) {
  auto last_flush = clock_->Steady();
  auto next = last_flush + Steady(tick_);
  while (clock_->SleepUntil(ctx, next)) {
    next += Steady(tick_);
    RefreshTermCounts(ctx);
    core::GlobalStats stats = ComputeStats();
    stats_.PushSample(core::SpeedSample{
        .t = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count(),
        .down = stats.download_speed,
        .up = stats.upload_speed});
    core::Event ev;
    ev.type = core::kEventStats;
    ev.stats = std::move(stats);
    bus_->Publish(std::move(ev));
    TrailingProgress();
    CheckSlowServers();
    auto now = clock_->Steady();
    if (now - last_flush >= Steady(flush_every_)) {
      (void)Flush(ctx);
      last_flush = now;
    }
  }
}

void Engine::TrailingProgress() {
  std::vector<core::Event> events;
  {
    std::lock_guard lock(mu_);
    core::Time now = Now();
    for (auto& [id, en] : running_) {
      if (!en->prog_dirty) continue;
      if (auto ev = ProgressEventLocked(*en, now, false)) events.push_back(std::move(*ev));
    }
  }
  for (auto& ev : events) bus_->Publish(std::move(ev));
}

core::Result<void> Engine::FlushDays(const core::Context& ctx) {
  std::map<StatsState::DayKey, StatsState::DayDelta> taken;
  {
    std::lock_guard lock(stats_.mu);
    taken.swap(stats_.acc);
  }
  core::Error first;
  for (const auto& [key, d] : taken) {
    if (d.down == 0 && d.up == 0 && d.completed == 0 && d.failed == 0) continue;
    auto r = store_->Stats().AddDayStats(ctx, key.date, d.down, d.up, d.completed, d.failed,
                                         key.category, key.domain);
    if (r) continue;
    if (!first) first = r.error();
    std::lock_guard lock(stats_.mu);
    auto it = stats_.acc.find(key);
    if (it == stats_.acc.end() && stats_.acc.size() >= StatsState::kMaxKeys) continue;  // lost
    auto& back = stats_.acc[key];
    back.down += d.down;
    back.up += d.up;
    back.completed += d.completed;
    back.failed += d.failed;
  }
  if (first) return core::Fail(first);
  return {};
}

void Engine::RefreshTermCounts(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!term_dirty_) return;
    term_dirty_ = false;
  }
  core::Result<std::vector<core::Queue>> queues = core::Fail(core::Error::New("unset"));
  {
    std::lock_guard persist(persist_mu_);
    queues = store_->Queues().ListQueues(ctx);
  }
  if (!queues) {
    std::lock_guard lock(mu_);
    term_dirty_ = true;
    return;
  }
  int64_t completed = 0, failed = 0;
  for (const auto& q : *queues) {
    if (auto it = q.counts.find(core::Status::kCompleted); it != q.counts.end()) completed += it->second;
    if (auto it = q.counts.find(core::Status::kFailed); it != q.counts.end()) failed += it->second;
  }
  std::lock_guard lock(mu_);
  for (const auto& [id, en] : tasks_) {
    auto view = en->stored.load();
    if (view->status == core::Status::kCompleted) --completed;
    if (view->status == core::Status::kFailed) --failed;
  }
  term_counts_[core::Status::kCompleted] = completed;
  term_counts_[core::Status::kFailed] = failed;
}

core::GlobalStats Engine::ComputeStats() {
  core::GlobalStats s;
  core::Time now = Now();
  {
    std::lock_guard lock(mu_);
    if (counted_at_ != live_changes_) {
      // Some live entry changed since the last count: only then are they all counted again.
      counted_ = core::GlobalStats();
      core::GlobalStats& c = counted_;
      for (const auto& [id, en] : tasks_) {
        ++c.total;
        switch (en->t->status) {
          case core::Status::kPaused: ++c.paused; break;
          case core::Status::kQueued: ++c.queued; break;
          case core::Status::kActive:
          case core::Status::kProcessing: ++c.active; break;
          case core::Status::kFailed: ++c.failed; break;
          case core::Status::kSeeding: ++c.seeding; break;
          case core::Status::kWaiting:
          case core::Status::kScheduled: ++c.waiting; break;
          case core::Status::kCompleted: ++c.completed; break;
        }
      }
      counted_at_ = live_changes_;
    }
    s = counted_;
    for (const auto& [id, en] : running_) {
      const RunCtl* run = en->run.get();
      if (!run->closed.load() && run->meter) s.download_speed += run->meter->Rate();
      s.upload_speed += run->up_speed;
      s.connections += en->t->connections;
    }
    auto term = [&](core::Status st) {
      auto it = term_counts_.find(st);
      return it == term_counts_.end() ? 0 : std::max<int64_t>(0, it->second);
    };
    s.completed += term(core::Status::kCompleted);
    s.failed += term(core::Status::kFailed);
    s.total += term(core::Status::kCompleted) + term(core::Status::kFailed);
    s.online = online_;
    s.metered = metered_;
  }
  {
    std::lock_guard lock(stats_.mu);
    if (stats_.today == LocalDate(now)) {
      s.downloaded_today = stats_.today_down;
      s.uploaded_today = stats_.today_up;
    }
    s.downloaded_total = stats_.total_down;
  }
  if (bw_) s.effective_limit = bw_->EffectiveLimit();
  return s;
}

core::GlobalStats Engine::Stats() {
  core::GlobalStats s = ComputeStats();
  s.history = stats_.History();
  return s;
}

core::Result<std::vector<core::DayStats>> Engine::History(int days) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kReadTimeout));
  (void)FlushDays(ctx);
  auto r = store_->Stats().History(ctx, days);
  cancel();
  return r;
}

core::Result<std::vector<core::NetworkErrorRecord>> Engine::NetworkErrors(int limit) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kReadTimeout));
  auto r = store_->Stats().NetworkErrors(ctx, limit);
  cancel();
  return r;
}

}  // namespace dovrik::engine
