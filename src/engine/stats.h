// The transfer statistics the engine keeps between its loops: per-day counters by date, category
// and domain waiting to be added to the store, today's and the total byte counters, and five
// minutes of speed samples. The engine's stats loop pushes a sample each second and flushes the
// day counters with the task records.
//
// Thread-safety: every method may be called from any thread, the counters also under the
// engine's mu_. mu_ here is taken alone or innermost under the engine's locks; the store is never
// called under it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/system_info.h"

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {

// The local date of t, YYYY-MM-DD, in the machine's time zone.
std::string LocalDate(core::Time t);

class Statistics {
 public:
  // store: where the day counters go and the history is read; outlives the statistics.
  explicit Statistics(store::Store* store) : store_(store) {}
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // The stored counters of date (today when recovering) and the stored total; counters of
  // another day than the one already counted only raise the total.
  void SetBaseline(const std::string& date, int64_t down, int64_t up, int64_t total);
  // Counted under the local date of at; a new date starts today's counters at zero.
  void AddDown(int64_t bytes, const std::string& category, const std::string& domain,
               core::Time at);
  void AddUp(int64_t bytes, const std::string& category, const std::string& domain, core::Time at);
  void AddCompleted(const std::string& category, const std::string& domain, core::Time at);
  void AddFailed(const std::string& category, const std::string& domain, core::Time at);
  void PushSample(const core::SpeedSample& sample);
  // The speed samples, oldest first.
  std::vector<core::SpeedSample> Samples();
  // Fills today's counters (when today is still the local date of now) and the total into s.
  void FillTotals(core::Time now, core::GlobalStats& s);

  // Adds the pending day counters to the store; those that fail are kept for the next time, as
  // far as the bound of pending keys allows. The first store error.
  core::Result<void> FlushDays(const core::Context& ctx);
  // The day statistics of the last days (pending counters written first), under a 30-second
  // limit of its own.
  core::Result<std::vector<core::DayStats>> History(int days);
  // The newest recorded network failures, at most limit, under a 30-second limit of its own.
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int limit);

 private:
  friend struct EngineTesting;

  struct DayKey {
    std::string date;  // local date, YYYY-MM-DD
    std::string category;
    std::string domain;
    auto operator<=>(const DayKey&) const = default;
  };
  struct DayDelta {
    int64_t down = 0;
    int64_t up = 0;
    int64_t completed = 0;
    int64_t failed = 0;
  };
  // Beyond this many pending keys, new category and domain pairs count under the date alone.
  static constexpr size_t kMaxKeys = 4096;
  static constexpr size_t kSamples = 300;

  DayDelta& BucketLocked(core::Time at, const std::string& category, const std::string& domain)
      REQUIRES(mu_);

  store::Store* const store_;

  core::Mutex mu_;
  std::array<core::SpeedSample, kSamples> samples_{
};
  size_t head_ = 0;
  size_t n_ = 0;
  std::map<DayKey, DayDelta> acc_;
  std::string today_;  // local date of the today counters, YYYY-MM-DD
  int64_t today_down_ = 0;
  int64_t today_up_ = 0;
  int64_t total_down_ = 0;
};

}  // namespace dovrik::engine
