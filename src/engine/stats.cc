// Transfer statistics: per-day counters by date, category and domain, today's and the total byte
// counters, five minutes of speed samples, and the loop that publishes the global picture every
// second, sends trailing progress events, checks for slow servers and flushes dirty records.
#include <ctime>

#include <fmt/format.h>

#include "bandwidth/manager.h"
#include "engine/engine.h"
#include "engine/internal/runs.h"
#include "engine/internal/state.h"
#include "engine/internal/status_board.h"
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

void Statistics::SetBaseline(const std::string& date, int64_t down, int64_t up,
                                     int64_t total) {
  core::MutexLock lock(mu_);
  if (today_.empty() || today_ == date) {
    today_ = date;
    today_down_ += down;
    today_up_ += up;
  }
  total_down_ += total;
}

Statistics::DayDelta& Statistics::BucketLocked(core::Time at, const std::string& category,
                                               const std::string& domain) {
  std::string d = LocalDate(at);
  if (d != today_) {
    today_ = d;
    today_down_ = 0;
    today_up_ = 0;
  }
  DayKey key{d, category, domain};
  if (auto it = acc_.find(key); it != acc_.end()) return it->second;
  if (acc_.size() >= kMaxKeys) key = DayKey{d, "", ""};
  return acc_[key];
}

void Statistics::AddDown(int64_t bytes, const std::string& category,
                                 const std::string& domain, core::Time at) {
  core::MutexLock lock(mu_);
  BucketLocked(at, category, domain).down += bytes;
  today_down_ += bytes;
  total_down_ += bytes;
}

void Statistics::AddUp(int64_t bytes, const std::string& category,
                               const std::string& domain, core::Time at) {
  core::MutexLock lock(mu_);
  BucketLocked(at, category, domain).up += bytes;
  today_up_ += bytes;
}

void Statistics::AddCompleted(const std::string& category, const std::string& domain,
                                      core::Time at) {
  core::MutexLock lock(mu_);
  ++BucketLocked(at, category, domain).completed;
}

void Statistics::AddFailed(const std::string& category, const std::string& domain,
                                   core::Time at) {
  core::MutexLock lock(mu_);
  ++BucketLocked(at, category, domain).failed;
}

void Statistics::PushSample(const core::SpeedSample& sample) {
  core::MutexLock lock(mu_);
  samples_[head_] = sample;
  head_ = (head_ + 1) % kSamples;
  if (n_ < kSamples) ++n_;
}

std::vector<core::SpeedSample> Statistics::Samples() {
  core::MutexLock lock(mu_);
  std::vector<core::SpeedSample> out;
  out.reserve(n_);
  for (size_t i = 0; i < n_; ++i) out.push_back(samples_[(head_ + kSamples - n_ + i) % kSamples]);
  return out;
}

void Statistics::FillTotals(core::Time now, core::GlobalStats& s) {
  core::MutexLock lock(mu_);
  if (today_ == LocalDate(now)) {
    s.downloaded_today = today_down_;
    s.uploaded_today = today_up_;
  }
  s.downloaded_total = total_down_;
}

core::Result<void> Statistics::FlushDays(const core::Context& ctx) {
  std::map<DayKey, DayDelta> taken;
  {
    core::MutexLock lock(mu_);
    taken.swap(acc_);
  }
  core::Error first;
  for (const auto& [key, d] : taken) {
    if (d.down == 0 && d.up == 0 && d.completed == 0 && d.failed == 0) continue;
    auto r = store_->Stats().AddDayStats(ctx, key.date, d.down, d.up, d.completed, d.failed,
                                         key.category, key.domain);
    if (r) continue;
    if (!first) first = r.error();
    core::MutexLock lock(mu_);
    auto it = acc_.find(key);
    if (it == acc_.end() && acc_.size() >= kMaxKeys) continue;  // lost
    auto& back = acc_[key];
    back.down += d.down;
    back.up += d.up;
    back.completed += d.completed;
    back.failed += d.failed;
  }
  if (first) return core::Fail(first);
  return {};
}

core::Result<std::vector<core::DayStats>> Statistics::History(int days) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kReadTimeout));
  (void)FlushDays(ctx);
  auto r = store_->Stats().History(ctx, days);
  cancel();
  return r;
}

core::Result<std::vector<core::NetworkErrorRecord>> Statistics::NetworkErrors(int limit) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kReadTimeout));
  auto r = store_->Stats().NetworkErrors(ctx, limit);
  cancel();
  return r;
}

void internal::EngineState::StatsLoop(core::Context ctx,
                                      std::chrono::steady_clock::time_point started) {
  auto last_flush = started;
  auto next = started + Steady(tick_);
  while (clock_->SleepUntil(ctx, next)) {
    next += Steady(tick_);
    RefreshTermCounts(ctx);
    core::GlobalStats stats = ComputeStats();
    stats_.PushSample(core::SpeedSample{
        .t =
            std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count(),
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
    stats_passes_.fetch_add(1);
  }
}

core::Result<void> internal::EngineState::Flush(const core::Context& ctx, bool closing) {
  auto r = persist_->Flush(
      ctx, closing, [this](const std::shared_ptr<Entry>& entry) { runs_->RetireUnlocked(entry); });
  auto days = stats_.FlushDays(ctx);
  if (!r) return r;
  return days;
}

void internal::EngineState::TrailingProgress() {
  std::vector<core::Event> events;
  {
    core::MutexLock lock(table_.mu());
    core::Time now = Now();
    for (auto& [id, entry] : table_.running()) {
      if (!entry->prog_dirty) continue;
      if (auto ev = runs_->ProgressEventLocked(*entry, now, false)) {
        events.push_back(std::move(*ev));
      }
    }
  }
  for (auto& ev : events) bus_->Publish(std::move(ev));
}

void internal::EngineState::RefreshTermCounts(const core::Context& ctx) {
  {
    core::MutexLock lock(table_.mu());
    if (!term_dirty_) return;
    term_dirty_ = false;
  }
  core::Result<std::vector<core::Queue>> queues = core::Fail(core::Error::New("unset"));
  {
    core::MutexLock persist(writer_.persist_mu());
    queues = store_->Queues().ListQueues(ctx);
  }
  if (!queues) {
    core::MutexLock lock(table_.mu());
    term_dirty_ = true;
    return;
  }
  int64_t completed = 0, failed = 0;
  for (const auto& q : *queues) {
    if (auto it = q.counts.find(core::Status::kCompleted); it != q.counts.end())
      completed += it->second;
    if (auto it = q.counts.find(core::Status::kFailed); it != q.counts.end()) failed += it->second;
  }
  core::MutexLock lock(table_.mu());
  for (const auto& [id, entry] : table_.tasks()) {
    auto view = entry->stored.load();
    if (view->status == core::Status::kCompleted) --completed;
    if (view->status == core::Status::kFailed) --failed;
  }
  term_counts_[core::Status::kCompleted] = completed;
  term_counts_[core::Status::kFailed] = failed;
}

core::GlobalStats internal::EngineState::ComputeStats() {
  core::GlobalStats s;
  core::Time now = Now();
  {
    core::MutexLock lock(table_.mu());
    if (counted_at_ != table_.ChangesLocked()) {
      // Some live entry changed since the last count: only then are they all counted again.
      counted_ = core::GlobalStats();
      core::GlobalStats& c = counted_;
      for (const auto& [id, entry] : table_.tasks()) {
        ++c.total;
        switch (entry->t->status) {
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
      counted_at_ = table_.ChangesLocked();
    }
    s = counted_;
    for (const auto& [id, entry] : table_.running()) {
      const RunCtl* run = entry->run.get();
      if (!run->closed.load() && run->meter) s.download_speed += run->meter->Rate();
      s.upload_speed += run->up_speed;
      s.connections += entry->t->connections;
    }
    auto term = [&](core::Status st) REQUIRES(table_.mu()) {
      auto it = term_counts_.find(st);
      return it == term_counts_.end() ? 0 : std::max<int64_t>(0, it->second);
    };
    s.completed += term(core::Status::kCompleted);
    s.failed += term(core::Status::kFailed);
    s.total += term(core::Status::kCompleted) + term(core::Status::kFailed);
    s.online = online_;
    s.metered = metered_;
  }
  stats_.FillTotals(now, s);
  if (bw_) s.effective_limit = bw_->EffectiveLimit();
  return s;
}

core::GlobalStats internal::StatusBoard::Stats() {
  core::GlobalStats s = e_.ComputeStats();
  s.history = e_.stats_.Samples();
  return s;
}

}  // namespace dovrik::engine
