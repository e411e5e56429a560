// Transfer statistics: per-day counters by date, category and domain, today's and the total byte
// counters and five minutes of speed samples (taken by the stats ticker).
#include <ctime>

#include <fmt/format.h>

#include "bandwidth/manager.h"
#include "core/events.h"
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
  // localtime_r fills the caller's own struct, so calls from several threads don't share a result
  // buffer.
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 arrives as 124, 2 and 5 and becomes
  // 2024-03-05.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void Statistics::SetBaseline(const std::string& date, int64_t down, int64_t up,
                                     int64_t total) {
  core::MutexLock lock(mu_);
  // An empty today_ means nothing has been counted yet. The stored values are added, not assigned,
  // so bytes counted before the baseline arrives survive: 10 already counted and 100 stored give
  // 110.
  if (today_.empty() || today_ == date) {
    today_ = date;
    today_down_ += down;
    today_up_ += up;
  }
  total_down_ += total;
}

// The reference points into acc_, so it may be used only while mu_ stays held: FlushDays swaps the
// map away. Callers must come here before raising today_down_ or today_up_, because a change of
// date zeroes both.
Statistics::DayDelta& Statistics::BucketLocked(core::Time at, const std::string& category,
                                               const std::string& domain) {
  std::string d = LocalDate(at);
  if (d != today_) {
    today_ = d;
    today_down_ = 0;
    today_up_ = 0;
  }
  DayKey key{d, category, domain};
  // Looked up before the bound is checked, so a key already pending keeps its own counters even
  // when the map is full.
  if (auto it = acc_.find(key); it != acc_.end()) return it->second;
  // The date-only key may itself be new, so the map can grow past kMaxKeys by one entry per date.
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
  // head_ is the next slot to write; once the ring is full it's also the oldest sample. After 301
  // pushes it is 1.
  head_ = (head_ + 1) % kSamples;
  if (n_ < kSamples) ++n_;
}

std::vector<core::SpeedSample> Statistics::Samples() {
  core::MutexLock lock(mu_);
  std::vector<core::SpeedSample> out;
  out.reserve(n_);
  // Adding kSamples before subtracting n_ keeps the unsigned index from wrapping below zero. With
  // head_ 3 and n_ 3 the first index is 300 % 300 = 0; with a full ring and head_ 1 it is 1.
  for (size_t i = 0; i < n_; ++i) out.push_back(samples_[(head_ + kSamples - n_ + i) % kSamples]);
  return out;
}

void Statistics::FillTotals(core::Time now, core::GlobalStats& s) {
  core::MutexLock lock(mu_);
  // After midnight and before the first count of the new day, today_ still names yesterday; the
  // fields of s are then left as they were.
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
    // The swap empties acc_ in one step, so counting goes on in a fresh map while the store is
    // written without mu_.
    taken.swap(acc_);
  }
  core::Error first;
  for (const auto& [key, d] : taken) {
    if (d.down == 0 && d.up == 0 && d.completed == 0 && d.failed == 0) continue;
    auto r = store_->Stats().AddDayStats(ctx, key.date, d.down, d.up, d.completed, d.failed,
                                         key.category, key.domain);
    if (r) continue;
    // Only the first error is kept; the loop goes on, so one failed key doesn't hold back the
    // rest.
    if (!first) first = r.error();
    core::MutexLock lock(mu_);
    auto it = acc_.find(key);
    if (it == acc_.end() && acc_.size() >= kMaxKeys) continue;  // lost
    // The same key may have been counted again during the write, so the failed amounts are added
    // to it and don't replace it.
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
  // One deadline covers both the flush and the read. A failed flush doesn't stop the read; the
  // history then lacks the counters that weren't written.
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

}  // namespace dovrik::engine
