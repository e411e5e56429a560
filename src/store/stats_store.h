// The statistics part of a Store: daily statistics by local date and the recent network errors.
// Reached as store.Stats(); safe from any thread, as the store is.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/system_info.h"
#include "store/internal/part.h"

namespace dovrik::store {

// Network error records kept, by id.
inline constexpr int64_t kMaxNetworkErrors = 5000;

class StatsStore : public internal::Part {
 public:
  using Part::Part;

  // Daily statistics keyed by local date (YYYY-MM-DD); each call adds to the day, and downloaded
  // bytes also to the category and domain given (when not empty). Counters must not be negative.
  [[nodiscard]] core::Result<void> AddDayStats(const core::Context& ctx, std::string_view date,
                                               int64_t downloaded, int64_t uploaded,
                                               int64_t completed, int64_t failed,
                                               std::string_view category, std::string_view domain);
  // One entry per local calendar day, oldest first, ending today; days <= 0 means 30, at most
  // 3660. Each day keeps its 50 domains with the most bytes.
  [[nodiscard]] core::Result<std::vector<core::DayStats>> History(const core::Context& ctx,
                                                                  int days);
  [[nodiscard]] core::Result<int64_t> TotalDownloaded(const core::Context& ctx);
  [[nodiscard]] core::Result<int64_t> TotalUploaded(const core::Context& ctx);
  // Records a failure (message redacted and capped, the record's id ignored); the newest
  // kMaxNetworkErrors records by id remain.
  [[nodiscard]] core::Result<void> AddNetworkError(const core::Context& ctx,
                                                   const core::NetworkErrorRecord& record);
  // Newest first; limit <= 0 means 100, at most kMaxNetworkErrors.
  [[nodiscard]] core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(
      const core::Context& ctx, int limit);

 private:
  core::Result<int64_t> SumDays(const core::Context& ctx, std::string_view sql);
};

}  // namespace dovrik::store
